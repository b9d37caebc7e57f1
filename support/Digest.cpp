/*
 * Computes SHA-256 and XXH64 digests of input that arrives in pieces. Each `update` adds to the
 * byte total and passes its piece to `feed`, which hands whole blocks to `compress` or `consume`
 * and leaves less than one block pending. The running state thus covers whole blocks only; the
 * ending, in `Sha256::finish` or `Xxh64::value`, works in the pending bytes and the total. Both
 * `finish` members read the result out before calling `reset`, which wipes state, pending count
 * and total together.
 */
#include "support/Digest.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Utilities {

namespace {

// Moves the lowest byte of `w` to the low end of `out` on each turn, so 0x11223344 becomes
// 0x44332211.
template <typename Word>
Word swapBytes(Word w) {
  Word out = 0;
  for (size_t i = 0; i < sizeof(Word); ++i) {
    out = static_cast<Word>((out << 8) | (w & 0xff));
    w >>= 8;
  }
  return out;
}

// Words as stored in the input, whatever the machine's order; memcpy because the input has
// no alignment.
template <typename Word>
Word readLittle(const uint8_t* p) {
  Word w = 0;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = swapBytes(w);
  return w;
}
template <typename Word>
Word readBig(const uint8_t* p) {
  Word w = 0;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = swapBytes(w);
  return w;
}
template <typename Word>
void writeBig(Word w, uint8_t* p) {
  // Filled from the last byte back, by shifts alone, so the result is the same on any machine. The
  // test comes before the decrement because an unsigned `i` can't go below 0.
  for (size_t i = sizeof(Word); i-- > 0;) {
    p[i] = static_cast<uint8_t>(w & 0xff);
    w >>= 8;
  }
}

// Hands `process` every whole block of what was pending plus the new bytes, as runs of blocks
// (pointer and count) read from the input in place, and keeps the rest pending. Runs, so that
// a digest keeps its state in locals across them rather than in the object, which the input
// may alias.
template <size_t Block, typename Process>
void feed(std::array<uint8_t, Block>& pending, size_t& pendingSize, const void* data, size_t n,
          Process process) {
  if (n == 0) return;  // data may then be null, which memcpy must not be given
  const auto* in = static_cast<const uint8_t*>(data);
  if (pendingSize > 0) {
    // Tops up the pending block first, as its bytes come before the new ones. With a block of 64,
    // 60 pending and 10 new, 4 complete the block and the other 6 end up pending.
    const size_t take = std::min(n, Block - pendingSize);
    std::memcpy(pending.data() + pendingSize, in, take);
    pendingSize += take;
    in += take;
    n -= take;
    // Still short of a block, so the whole piece was taken and nothing is left to hand on.
    if (pendingSize < Block) return;
    process(pending.data(), 1);
    pendingSize = 0;
  }
  // The count may be 0 here; both callers' loops then do nothing.
  process(in, n / Block);
  in += n / Block * Block;
  n %= Block;
  if (n > 0) std::memcpy(pending.data(), in, n);
  pendingSize = n;
}

constexpr std::array<uint32_t, 64> Sha256Rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t Prime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t Prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t Prime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t Prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t Prime5 = 0x27D4EB2F165667C5ULL;

constexpr uint64_t xxRound(uint64_t acc, uint64_t lane) {
  return std::rotl(acc + lane * Prime2, 31) * Prime1;
}

}  // namespace

std::string toHex(const uint8_t* bytes, size_t n) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = Digits[bytes[i] >> 4];
    out[2 * i + 1] = Digits[bytes[i] & 0xf];
  }
  return out;
}

void Sha256::reset() {
  state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  pendingSize_ = 0;
  total_ = 0;
}

void Sha256::compress(const uint8_t* blocks, size_t count) {
  std::array<uint32_t, 8> state = state_;
  for (; count > 0; --count, blocks += Block) {
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) w[i] = readBig<uint32_t>(blocks + 4 * i);
    // Each further word is made from four earlier ones, so the 16 input words must be in place
    // first. Sums wrap modulo 2^32, as the algorithm requires.
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, h] = state;
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                          ((e & f) ^ (~e & g)) + Sha256Rounds[i] + w[i];
      const uint32_t t2 =
          (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and `e` needs `d` from before the shift.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::array<uint32_t, 8> added = {a, b, c, d, e, f, g, h};
    for (size_t i = 0; i < 8; ++i) state[i] += added[i];
  }
  state_ = state;
}

void Sha256::update(const void* data, size_t n) {
  total_ += n;
  feed(pending_, pendingSize_, data, n,
       [this](const uint8_t* blocks, size_t count) { compress(blocks, count); });
}

// The bit length is taken before the padding goes through `update`, which adds the padding's own
// bytes to `total_`.
Sha256::Bytes Sha256::finish() {
  // A one bit, zeros, and the length in bits in the last 8 bytes of a block.
  const uint64_t bits = total_ * 8;
  // Room for the longest padding: the 0x80 byte, 63 zeros and the 8 length bytes, 72 in all.
  std::array<uint8_t, Block + 8> tail{};
  tail[0] = 0x80;
  // Makes pending bytes and padding end on a block edge. With 55 pending it gives 0 zeros and one
  // block (55 + 1 + 8 = 64); with 56 it gives 63 and two blocks (56 + 1 + 63 + 8 = 128).
  const size_t zeros = (Block + Block - 8 - 1 - pendingSize_) % Block;
  writeBig(bits, tail.data() + 1 + zeros);
  update(tail.data(), 1 + zeros + 8);
  Bytes out{};
  for (size_t i = 0; i < 8; ++i) writeBig(state_[i], out.data() + 4 * i);
  reset();
  return out;
}

void Xxh64::reset() {
  lanes_ = {Prime1 + Prime2, Prime2, 0, 0 - Prime1};
  pendingSize_ = 0;
  total_ = 0;
}

void Xxh64::consume(const uint8_t* stripes, size_t count) {
  auto [v1, v2, v3, v4] = lanes_;
  for (; count > 0; --count, stripes += Stripe) {
    v1 = xxRound(v1, readLittle<uint64_t>(stripes));
    v2 = xxRound(v2, readLittle<uint64_t>(stripes + 8));
    v3 = xxRound(v3, readLittle<uint64_t>(stripes + 16));
    v4 = xxRound(v4, readLittle<uint64_t>(stripes + 24));
  }
  lanes_ = {v1, v2, v3, v4};
}

void Xxh64::update(const void* data, size_t n) {
  total_ += n;
  feed(pending_, pendingSize_, data, n,
       [this](const uint8_t* stripes, size_t count) { consume(stripes, count); });
}

// Changes no member, so the state stays as it was until `finish` resets it.
uint64_t Xxh64::value() const {
  uint64_t acc = Prime5;
  // Below 32 bytes no stripe has reached the lanes, so they are left out and the start value stays
  // `Prime5`.
  if (total_ >= Stripe) {
    acc = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
          std::rotl(lanes_[3], 18);
    for (const uint64_t lane : lanes_) acc = (acc ^ xxRound(0, lane)) * Prime1 + Prime4;
  }
  acc += total_;
  const uint8_t* p = pending_.data();
  size_t left = pendingSize_;
  // The pending tail goes in by eights, then at most one four, then single bytes: 15 bytes are
  // taken as 8 + 4 + 1 + 1 + 1.
  for (; left >= 8; p += 8, left -= 8)
    acc = std::rotl(acc ^ xxRound(0, readLittle<uint64_t>(p)), 27) * Prime1 + Prime4;
  if (left >= 4) {
    // Widened before multiplying, so that the product keeps 64 bits.
    acc = std::rotl(acc ^ (uint64_t{readLittle<uint32_t>(p)} * Prime1), 23) * Prime2 + Prime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) acc = std::rotl(acc ^ (uint64_t{*p} * Prime5), 11) * Prime1;
  // The closing shifts and multiplications spread every input bit over the whole value.
  acc ^= acc >> 33;
  acc *= Prime2;
  acc ^= acc >> 29;
  acc *= Prime3;
  acc ^= acc >> 32;
  return acc;
}

Xxh64::Bytes Xxh64::finish() {
  Bytes out{};
  writeBig(value(), out.data());
  reset();
  return out;
}

}  // namespace Utilities
