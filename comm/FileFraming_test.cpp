#include "comm/FileFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using MsgPassingCommunication::Message;
namespace FileFraming = MsgPassingCommunication::FileFraming;
using namespace std::string_view_literals;

// Only a decimal length within the bound frames a block, after the blanks any value may start
// with; anything else, which a lax reading would take as some length, is a broken frame. A
// header without a length ends the file, as the closing header does.
TEST(FileFraming, BlockLengthIsPlainDecimalWithinItsBound) {
  struct Case {
    const char* text;  // the header text; nullptr: no content-length at all
    bool ok;
    size_t length;
  } cases[] = {
      {"0", true, 0},
      {"1024", true, 1024},
      {"007", true, 7},
      {"1000000", true, 1'000'000},  // the bound itself
      {"1000001", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"12abc", false, 0},
      {"1 2", false, 0},
      {"0x10", false, 0},
      {"99999999999999999999999", false, 0},  // would wrap around in 64 bits
      {"", false, 0},
      {" 5", true, 5},
      {"\t 12 ", true, 12},  // the line's trailing blank is trimmed off before
      {" ", false, 0},
      {" -1", false, 0},
      {" +5", false, 0},
      {nullptr, true, 0},
  };
  for (const Case& c : cases) {
    Message header;
    header.file("f.bin");
    if (c.text != nullptr) header.attribute("content-length", c.text);
    const Message parsed = Message::fromString(header.toString());  // as a receiver reads it
    size_t length = 12345;
    EXPECT_EQ(FileFraming::blockLength(parsed, 1'000'000, length), c.ok)
        << (c.text ? c.text : "(none)");
    if (c.ok) {
      EXPECT_EQ(length, c.length) << c.text;
    }
  }
  size_t length = 0;
  EXPECT_FALSE(FileFraming::blockLength(Message::fromString("content-length:9\n\n"), 5, length))
      << "a digit above a bound under ten";
}

// What a decoder made of a stream: its steps, with each block's bytes joined, as text.
std::vector<std::string> decoded(const std::string& stream, const std::vector<size_t>& cuts,
                                 const FileFraming::Bounds& bounds) {
  FileFraming::Decoder d(bounds);
  std::vector<std::string> steps;
  std::string block;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (const size_t to : ends) {
    std::string_view bytes(stream.data() + from, to - from);
    from = to;
    while (!bytes.empty()) {
      const FileFraming::Step step = d.next(bytes);
      if (step == FileFraming::Step::Block) {
        block.append(d.piece());
        if (d.wantsHeader()) steps.push_back("block " + std::exchange(block, {}));
      } else if (step == FileFraming::Step::Header) {
        steps.push_back("header " + std::to_string(d.length()) + " " + d.header().value("tag"));
      } else if (step == FileFraming::Step::End || step == FileFraming::Step::Broken) {
        steps.push_back((step == FileFraming::Step::End
                             ? "end at "
                             : "broken " + std::to_string(static_cast<int>(d.fault())) + " at ") +
                        std::to_string(d.position()));
        EXPECT_EQ(d.next(bytes), step) << "it stays where it stopped";
        return steps;
      }
    }
  }
  return steps;
}

std::string frame(const std::string& file, const std::string& tag, const std::string& length,
                  const std::string& block = "", char terminator = '\0') {
  Message m;
  m.file(file);
  m.attribute("tag", tag);
  m.attribute("content-length", length);
  return m.toString() + terminator + block;
}

// Fed all at once, a byte at a time, or cut in two anywhere, the decoder stops at the same
// steps, and a broken frame at the byte that breaks it; each case holds where that is.
TEST(FileFraming, DecoderGivesTheSameStepsWhereverTheBytesAreCut) {
  FileFraming::Bounds bounds;
  bounds.block = 16;
  bounds.header = 80;
  bounds.attributes = 4;
  const std::string one = frame("f", "1", "4", "abcd");
  const std::string blocks =
      one + frame("f", "1", "4", "efgh") + frame("f", "2", "2", "ij") + frame("f", "3", "0");
  const std::string tooMany = "sendingFile:f\na:1\nb:2\nc:3\nd:4\n\n";
  const struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> steps;
  } cases[] = {
      {"blocks, a repeated header and a changed one",
       blocks,
       {"header 4 1", "block abcd", "header 4 1", "block efgh", "header 2 2", "block ij",
        "header 0 3", "end at " + std::to_string(blocks.size())}},
      {"a header without a length ends the file",
       "sendingFile:f\n\n" + std::string(1, '\0'),
       {"header 0 ", "end at 16"}},
      {"another terminator byte",
       frame("f", "1", "4", "abcd", 'x'),
       {"header 4 1", "broken 2 at " + std::to_string(one.size() - 4)}},
      {"a signed length",
       one + frame("f", "1", "-4"),
       {"header 4 1", "block abcd", "broken 1 at " + std::to_string(2 * one.size() - 4)}},
      {"a length past the bound on a block",
       frame("f", "1", "17"),
       {"broken 1 at " + std::to_string(frame("f", "1", "17").size() - 1)}},
      {"a header naming another file",
       one + frame("g", "1", "4", "efgh"),
       {"header 4 1", "block abcd", "broken 3 at " + std::to_string(2 * one.size() - 5)}},
      {"too many attribute lines",
       tooMany + '\0',
       {"broken 4 at " + std::to_string(tooMany.size())}},
      {"a header that never ends",
       "sendingFile:f\ntag:" + std::string(200, 'x'),
       {"broken 5 at 80"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.stream, {}, bounds), c.steps) << c.what;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.stream.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(decoded(c.stream, bytes, bounds), c.steps) << c.what << ", a byte at a time";
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      EXPECT_EQ(decoded(c.stream, {cut}, bounds), c.steps) << c.what << ", cut at " << cut;
    }
  }
}

// Past a first header read elsewhere, the decoder starts at its terminator; a first header
// whose length is broken breaks the frame before any byte.
TEST(FileFraming, DecoderPastAFirstHeaderReadElsewhere) {
  const std::string first = frame("f", "1", "2");
  const Message header = Message::fromString(first.substr(0, first.size() - 1));
  FileFraming::Decoder d({}, header, first.substr(0, first.size() - 1));
  EXPECT_EQ(d.wanted(), 1u);
  std::string_view rest = "\0xy"sv;
  EXPECT_EQ(d.next(rest), FileFraming::Step::Block);  // the terminator, then the block
  EXPECT_EQ(d.piece(), "xy");
  EXPECT_TRUE(d.wantsHeader());
  FileFraming::Decoder bad({}, Message::fromString("sendingFile:f\ncontent-length:x\n\n"), "");
  EXPECT_EQ(bad.fault(), FileFraming::Fault::Length);
  EXPECT_EQ(bad.position(), 0u);
}

}  // namespace
