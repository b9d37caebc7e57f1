// Bytes straight into the file-frame decoder, without a connection: fed all at once, a byte at a
// time and in pieces of a size the input's first byte picks, it must stop at the same steps with
// the same headers, blocks, faults and positions, take exactly the bytes it says it took, never
// take a byte once it stopped, and never hand out more of a block than its header announced.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "comm/FileFraming.h"

namespace {

namespace FileFraming = MsgPassingCommunication::FileFraming;
using FileFraming::Step;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_decoder: %s\n", what);
  std::abort();
}

// The steps a decoder stopped at, a block's pieces joined into one entry.
std::vector<std::string> trace(std::string_view input, size_t piece) {
  FileFraming::Bounds bounds;
  bounds.block = 64;
  bounds.header = 256;
  bounds.attributes = 8;
  FileFraming::Decoder d(bounds);
  std::vector<std::string> steps;
  size_t block = 0;  // of the block under way
  bool inBlock = false;
  while (!input.empty()) {
    std::string_view bytes = input.substr(0, piece);
    input.remove_prefix(bytes.size());
    while (!bytes.empty()) {
      const size_t before = bytes.size();
      const std::uint64_t at = d.position();
      const Step step = d.next(bytes);
      if (d.position() - at != before - bytes.size()) fail("took other bytes than it told");
      if (step == Step::More && !bytes.empty()) fail("asked for more with bytes left");
      if (step == Step::Header) {
        steps.push_back("header " + std::to_string(d.length()) + " " + d.headerText());
        block = 0;
        inBlock = false;
      } else if (step == Step::Block) {
        block += d.piece().size();
        if (d.piece().empty() || block > d.length()) fail("a block past its length");
        if (!inBlock) steps.emplace_back("block ");
        steps.back().append(d.piece());
        inBlock = true;
      } else if (step == Step::End || step == Step::Broken) {
        const size_t left = bytes.size();
        if (d.next(bytes) != step || bytes.size() != left) fail("a step past the end");
        steps.push_back("stop " + std::to_string(static_cast<int>(d.fault())) + " at " +
                        std::to_string(d.position()));
        return steps;
      }
    }
  }
  steps.push_back("more at " + std::to_string(d.position()));
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 17 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> whole = trace(input, input.size());
  if (trace(input, 1) != whole) fail("a byte at a time differs");
  if (trace(input, piece) != whole) fail("in pieces differs");
  return 0;
}
