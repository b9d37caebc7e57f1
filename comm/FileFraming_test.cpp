#include "comm/FileFraming.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using MsgPassingCommunication::Message;
namespace FileFraming = MsgPassingCommunication::FileFraming;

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

}  // namespace
