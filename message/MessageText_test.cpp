/*
 * Checks the scanning functions on their own and then against `Message::fromString`, which must
 * read the same text to the same attributes.
 */
#include "message/MessageText.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message/Message.h"

namespace MessageText = MsgPassingCommunication::MessageText;
using MsgPassingCommunication::Message;

TEST(MessageText, EndIsFoundWhereverTheScanStopped) {
  struct Case {
    std::string text;
    size_t scanned;
    size_t end;
  };
  // With "a:1\n\n" and 4 bytes scanned, the search has to restart at index 3, or the pair of
  // newlines at 3 and 4 would be missed.
  const Case cases[] = {
      {"\n", 0, 1},                     // no attributes
      {"\nrest", 0, 1},                 //
      {"a:1\n\n", 0, 5},                //
      {"a:1\n\n", 4, 5},                // the end began on the last byte looked at
      {"a:1\n\nb:2\n\n", 0, 5},         // only the first
      {"a:1\n", 0, std::string::npos},  // not yet
      {"", 0, std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageText::end(c.text, c.scanned), c.end) << c.text;
}

TEST(MessageText, AttributesAreReadAsMessagesReadThem) {
  // Blanks around the line go, those beside the colon stay: " a : 1 \t" gives key "a " and value "
  // 1".
  const std::string text = " a : 1 \t\nno colon\n:no key\r\nb:x:y\n\vc:\n";
  std::vector<std::pair<std::string, std::string>> seen;
  MessageText::forEachAttribute(
      text, [&seen](std::string_view k, std::string_view v) { seen.emplace_back(k, v); });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a ", " 1"}, {"b", "x:y"}, {"c", ""}};
  EXPECT_EQ(seen, expected);
  const Message m = Message::fromString(text);
  // Equal sizes plus a match for each expected key rule out extra attributes in the message.
  ASSERT_EQ(m.attributes().size(), expected.size());
  for (const auto& [k, v] : expected) EXPECT_EQ(m.value(k), v);
}
