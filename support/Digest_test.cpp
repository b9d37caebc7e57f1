#include "support/Digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using Utilities::Sha256;
using Utilities::toHex;
using Utilities::Xxh64;

namespace {

// 1013 bytes that are not all alike: 31 whole stripes of 32, then a tail of 8 + 8 + 4 + 1, so
// every step of the XXH64 ending is taken.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

// Published digests where there are some; the others were checked with sha256sum and xxhsum.
struct Known {
  std::string name;
  std::string input;
  std::string sha256;
  std::string xxh64;
};

const std::vector<Known>& knownDigests() {
  static const std::vector<Known> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "ef46db3751d8e999"},
      {"a", "a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
       "d24ec4f1a98c6e5b"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "44bc2cf5ad770999"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "f06103773e8585df"},
      {"fox", "The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", "0b242d361fda71bc"},
      {"pattern", pattern(1013), "6dbc8b62f25ee07453532beaacb82b4cece79b08ec731222874ff73b2c1c6915",
       "2502041accdf9b15"},
      {"million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", "dc483aaa9b4fdc40"},
  };
  return cases;
}

template <typename Digest>
std::string digestOf(const std::string& input) {
  Digest d;
  d.update(input.data(), input.size());
  return d.hex();
}

// The input fed in pieces of `step` bytes, the last one shorter.
template <typename Digest>
std::string digestInSteps(const std::string& input, size_t step) {
  Digest d;
  for (size_t at = 0; at < input.size(); at += step)
    d.update(input.data() + at, std::min(step, input.size() - at));
  return d.hex();
}

// The input fed in two pieces, cut at `cut`.
template <typename Digest>
std::string digestCutAt(const std::string& input, size_t cut) {
  Digest d;
  d.update(input.data(), cut);
  d.update(input.data() + cut, input.size() - cut);
  return d.hex();
}

}  // namespace

TEST(Digest, KnownInputsGiveTheirPublishedDigests) {
  for (const Known& k : knownDigests()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(digestOf<Sha256>(k.input), k.sha256);
    EXPECT_EQ(digestOf<Xxh64>(k.input), k.xxh64);
  }
}

TEST(Digest, HexIsTheBytesInOrder) {
  const std::array<uint8_t, 4> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(toHex(bytes), "000fa0ff");
  EXPECT_EQ(toHex(nullptr, 0), "");
  Xxh64 x;
  x.update("abc", 3);
  const Xxh64::Bytes value = x.finish();  // the value most significant byte first
  EXPECT_EQ(value[0], 0x44);
  EXPECT_EQ(value[7], 0x99);
}

// Inputs whose lengths lie at and around the block edges (32 for XXH64, 64 for SHA-256, and
// where SHA-256's length no longer fits in the last block), fed whole, a byte at a time, in
// steps that do and do not divide the blocks, and cut in two at every point.
template <typename Digest>
void checkPiecesDoNotMatter() {
  for (const size_t n :
       {1, 3, 4, 7, 8, 31, 32, 33, 55, 56, 63, 64, 65, 95, 96, 127, 128, 129, 200, 1013}) {
    const std::string input = pattern(n);
    const std::string whole = digestOf<Digest>(input);
    for (const size_t step : {1, 3, 7, 8, 31, 32, 33, 63, 64, 65, 100}) {
      EXPECT_EQ(digestInSteps<Digest>(input, step), whole) << "length " << n << ", step " << step;
    }
    for (size_t cut = 0; cut <= n; ++cut)
      EXPECT_EQ(digestCutAt<Digest>(input, cut), whole) << "length " << n << ", cut " << cut;
  }
}

TEST(Digest, HowTheInputIsCutDoesNotMatter) {
  checkPiecesDoNotMatter<Sha256>();
  checkPiecesDoNotMatter<Xxh64>();
}

// Empty pieces change nothing, and after `finish` the same object digests the next input as a
// new one would: a receiver keeps one digest for every file of a connection.
template <typename Digest>
void checkFinishStartsAfresh() {
  Digest d;
  d.update("ab", 2);
  d.update(nullptr, 0);
  d.update("c", 1);
  const std::string first = d.hex();
  EXPECT_EQ(first, digestOf<Digest>("abc"));
  d.update("abc", 3);
  EXPECT_EQ(d.hex(), first);
  EXPECT_EQ(d.hex(), digestOf<Digest>(""));
  const std::string longer = pattern(1013);
  d.update(longer.data(), 100);  // leaves bytes pending in both digests
  d.finish();
  d.update(longer.data(), longer.size());
  EXPECT_EQ(d.hex(), digestOf<Digest>(longer));
}

TEST(Digest, FinishStartsAfresh) {
  checkFinishStartsAfresh<Sha256>();
  checkFinishStartsAfresh<Xxh64>();
}

// One changed bit anywhere changes both digests.
TEST(Digest, OneChangedBitChangesTheDigest) {
  const std::string input = pattern(200);
  const std::string sha = digestOf<Sha256>(input);
  const std::string xxh = digestOf<Xxh64>(input);
  for (const size_t at : {0, 31, 32, 63, 64, 150, 199}) {
    std::string changed = input;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    EXPECT_NE(digestOf<Sha256>(changed), sha) << at;
    EXPECT_NE(digestOf<Xxh64>(changed), xxh) << at;
  }
}
