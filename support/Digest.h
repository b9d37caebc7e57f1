#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/Export.h"

namespace Utilities {

// Whole-file digests, computed as the bytes stream past, with one interface: `update` with
// each piece in order, then `finish` for the digest of everything given since the start or
// the last `finish`, which also starts the digest afresh for the next input. How the input is
// cut into pieces never changes the result. One thread at a time, as for any object; only the
// hex texts throw, and only std::bad_alloc.

// Lower-case hex of the bytes, two digits each, in order.
MSGPASS_API std::string toHex(const uint8_t* bytes, size_t n);
template <size_t N>
std::string toHex(const std::array<uint8_t, N>& bytes) {
  return toHex(bytes.data(), N);
}

// SHA-256: the digest to trust when a changed file must not go unnoticed even if someone made
// the change on purpose. Slower than Xxh64 by an order of magnitude.
class MSGPASS_API Sha256 {
 public:
  static constexpr size_t Size = 32;
  using Bytes = std::array<uint8_t, Size>;

  Sha256() { reset(); }
  void update(const void* data, size_t n);
  Bytes finish();
  std::string hex() { return toHex(finish()); }

 private:
  static constexpr size_t Block = 64;
  void reset();
  void compress(const uint8_t* blocks, size_t count);

  std::array<uint32_t, 8> state_{};
  std::array<uint8_t, Block> pending_{};
  size_t pendingSize_ = 0;
  uint64_t total_ = 0;
};

// XXH64 with seed 0: catches bytes damaged or lost on the way, at memory speed, but anyone can
// make two inputs with the same digest. The bytes are the 64-bit value, most significant first,
// so its hex is the usual way of writing that value.
class MSGPASS_API Xxh64 {
 public:
  static constexpr size_t Size = 8;
  using Bytes = std::array<uint8_t, Size>;

  Xxh64() { reset(); }
  void update(const void* data, size_t n);
  Bytes finish();
  std::string hex() { return toHex(finish()); }

 private:
  static constexpr size_t Stripe = 32;
  void reset();
  void consume(const uint8_t* stripes, size_t count);
  uint64_t value() const;

  std::array<uint64_t, 4> lanes_{};
  std::array<uint8_t, Stripe> pending_{};
  size_t pendingSize_ = 0;
  uint64_t total_ = 0;
};

}  // namespace Utilities
