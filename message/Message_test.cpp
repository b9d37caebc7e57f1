/*
 * Pins down how a message behaves as a value and how its text form reads and writes. The first
 * group of tests covers the accessors, copying and `show`; the `MessageText` group covers
 * `toString`, `fromString`, `carriable` and the two line helpers. Expected texts are written out
 * literally, so a change to the form fails here even if writing and reading still agree with each
 * other.
 */
#include "message/Message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::Message;

TEST(Message, NewMessageGivesDefaultsAndStaysEmpty) {
  Message m;
  EXPECT_TRUE(m.keys().empty());
  EXPECT_EQ(m.to().toString(), ":0");
  EXPECT_EQ(m.from().toString(), ":0");
  EXPECT_EQ(m.name(), "");
  EXPECT_EQ(m.command(), "");
  EXPECT_EQ(m.file(), "");
  EXPECT_EQ(m.contentLength(), 0u);
  EXPECT_EQ(m.value("anything"), "");
  EXPECT_TRUE(m.attributes().empty());  // no getter inserted a key
}

TEST(Message, TypedAccessorsStoreTextForms) {
  Message m(Endpoint("A", 8081), Endpoint("B", 8082));
  EXPECT_EQ(m.value("to"), "A:8081");
  EXPECT_EQ(m.value("from"), "B:8082");
  EXPECT_EQ(m.to().address, "A");
  EXPECT_EQ(m.to().port, 8081u);
  m.contentLength(1024);
  EXPECT_EQ(m.value("content-length"), "1024");
  m.name("ready");
  m.command("testReq");
  m.file("f.txt");
  EXPECT_EQ(m.value("name"), "ready");
  EXPECT_EQ(m.value("command"), "testReq");
  EXPECT_EQ(m.value("sendingFile"), "f.txt");
}

// Conversion skips leading blanks and stops at the first character that is not a digit, so " 42"
// gives 42 and "12abc" gives 12, while text with no number gives 0 rather than an error.
TEST(Message, ContentLengthReadsLeadingNumber) {
  struct Case {
    std::string stored;
    size_t read;
  } cases[] = {{"12abc", 12}, {"abc", 0}, {"", 0}, {" 42", 42}, {"0", 0}};
  for (const auto& c : cases) {
    Message m;
    m.attribute("content-length", c.stored);
    EXPECT_EQ(m.contentLength(), c.read) << c.stored;
  }
}

TEST(Message, GenericOperations) {
  Message m;
  m.attribute("k", "1");
  m.attribute("k", "2");
  // Setting a key twice replaces its value and leaves a single entry.
  EXPECT_EQ(m.keys(), Message::Keys{"k"});
  EXPECT_EQ(m.value("k"), "2");
  EXPECT_FALSE(m.remove("missing"));
  EXPECT_TRUE(m.remove("k"));
  EXPECT_FALSE(m.containsKey("k"));
  m.attribute("a", "");
  m.attribute("b", "");
  m.clear();
  EXPECT_TRUE(m.keys().empty());
}

TEST(Message, CopiesAreIndependentAndMovedFromIsEmpty) {
  Message m;
  m.name("orig");
  Message copy = m;
  copy.name("changed");
  EXPECT_EQ(m.name(), "orig");
  Message moved = std::move(copy);
  EXPECT_EQ(moved.name(), "changed");
  EXPECT_TRUE(copy.keys().empty());  // NOLINT(bugprone-use-after-move): moving takes the map
}

TEST(Message, Show) {
  Message m;
  m.name("ready");
  std::ostringstream out;
  // `show` must hand back the very stream it was given, so that calls can be chained.
  EXPECT_EQ(&m.show(out), &out);
  EXPECT_EQ(out.str(), "\nname:ready\n");
  std::ostringstream empty;
  Message().show(empty);
  // An empty message has the text form "\n"; `show` removes that newline and writes its own in
  // front, which leaves exactly one.
  EXPECT_EQ(empty.str(), "\n");
}

TEST(MessageText, ToString) {
  EXPECT_EQ(Message().toString(), "\n");
  Message m;
  m.name("ready");
  m.command("ready");
  const std::string text = m.toString();
  // The attributes sit in an unordered map, so either order of the two lines is correct.
  EXPECT_TRUE(text == "name:ready\ncommand:ready\n\n" || text == "command:ready\nname:ready\n\n")
      << text;
  Message k;
  k.attribute("key", "");
  EXPECT_EQ(k.toString(), "key:\n\n");
}

// Whole maps are compared, so an attribute that should have been skipped fails a case just as a
// missing one does. The cases cover "\r\n" line ends, a last line without a newline, repeated
// keys, and lines with no colon or no key.
TEST(MessageText, FromStringCases) {
  using A = Message::Attributes;
  struct Case {
    std::string text;
    A attrs;
  } cases[] = {
      {"", A{}},
      {"\n", A{}},
      {"a:1\nb:2\n\n", A{{"a", "1"}, {"b", "2"}}},
      {"a:1\r\nb:2\r\n\r\n", A{{"a", "1"}, {"b", "2"}}},
      {"a:1\nb:2", A{{"a", "1"}, {"b", "2"}}},
      {"a:1\na:2\n\n", A{{"a", "2"}}},
      {"no colon\n:empty key\nok:1\n\n", A{{"ok", "1"}}},
      {"to:A:8081\n\n", A{{"to", "A:8081"}}},
      {"key:\n\n", A{{"key", ""}}},
      {" a : 1 \n", A{{"a ", " 1"}}},
      {"a:1\n\nb:2\n\n", A{{"a", "1"}, {"b", "2"}}},  // the whole text is read
      {"\n\n\nx:y", A{{"x", "y"}}},
      {"\t:lead\n \t k:v\f\n", A{{"k", "v"}}},  // blanks go before the colon is looked for
      {"k:\r\n:\n", A{{"k", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message::fromString(c.text).attributes(), c.attrs) << "text: " << c.text;
  }
}

TEST(MessageText, FromStringReadsOnlyItsView) {
  // The view starts at offset 4, after "x:0\n", and stops before "c:3", so x or c in the result
  // would mean that bytes outside the view were read.
  const std::string buffer = "x:0\na:1\nb:2\n\nc:3\n";
  const std::string_view middle(buffer.data() + 4, 10);  // "a:1\nb:2\n\n"
  EXPECT_EQ(Message::fromString(middle).attributes(),
            (Message::Attributes{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(Message::fromString(std::string_view(buffer.data() + 4, 2)).attributes(),
            (Message::Attributes{{"a", ""}}));  // a line cut short by the view's end
}

TEST(MessageText, RoundTripKeepsEveryWellFormedAttribute) {
  Message m(Endpoint("localhost", 8082), Endpoint("localhost", 8081));
  m.command("testReq");
  // Written out, this attribute is the line "value:with:colons:x", which reads back as key "value"
  // with "with:colons:x" as its value.
  m.attribute("value:with:colons", "x");  // the key is cut at its first colon
  m.attribute("inner blanks", "a b  c");
  m.attribute("empty", "");
  m.attribute("tabs", "\tv");  // leading white space of a value stays
  Message back = Message::fromString(m.toString());
  // Looked up key by key, because the attribute with colons in its key comes back under another
  // key and the whole maps would differ.
  for (const auto& key : {"to", "from", "command", "inner blanks", "empty", "tabs"}) {
    EXPECT_EQ(back.value(key), m.value(key)) << key;
  }
  EXPECT_EQ(back.value("value"), "with:colons:x");
}

// A colon spoils only a key: the line is split at its first colon, so later ones stay in the
// value. A newline spoils either part, because it ends the line.
TEST(MessageText, CarriableOnlyWhatTheTextFormKeepsApart) {
  struct Case {
    std::string key, value;
    bool carriable;
  };
  const Case cases[] = {{"k", "v", true},         {"k", "", true},
                        {"k", "a: b\tc\r", true}, {"k", "line\nbreak", false},
                        {"k:", "v", false},       {"a\nb", "v", false},
                        {"", "v", false}};
  for (const Case& c : cases) {
    Message m;
    // A good attribute beside the one under test, so `carriable` has to look at the whole map and
    // not stop at the first entry that passes.
    m.command("c");
    m.attribute(c.key, c.value);
    EXPECT_EQ(m.carriable(), c.carriable) << "key \"" << c.key << "\" value \"" << c.value << "\"";
  }
}

// "to:A:8081" shows that the split is at the first colon, which keeps an endpoint's own colon in
// the value.
TEST(MessageText, LineHelpers) {
  EXPECT_EQ(MsgPassingCommunication::getKey("to:A:8081"), "to");
  EXPECT_EQ(MsgPassingCommunication::getValue("to:A:8081"), "A:8081");
  EXPECT_EQ(MsgPassingCommunication::getKey("none"), "");
  EXPECT_EQ(MsgPassingCommunication::getValue("none"), "");
}

}  // namespace
