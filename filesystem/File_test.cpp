/*
 * Checks Block and File through their public calls, against real files in a directory that the
 * TempDirTest fixture makes for each test. Misuse is checked by the exact text of the exception,
 * which thrownText turns into a string that can be compared. The file tests create input with the
 * fixture's writeFile and look at results with its readFile, so the bytes on disk are seen
 * independently of File. Many of them depend on call order: a read that reaches the end drops the
 * input stream, and another open is needed before reading again.
 */
#include "filesystem/File.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "filesystem/TempDirTest.h"

namespace {

using FileSystem::Block;
using FileSystem::File;

// The text of the std::runtime_error that `action` throws, or "<none>".
std::string thrownText(const std::function<void()>& action) {
  // Only std::runtime_error is turned into text; an exception of another type passes through and
  // fails the calling test instead of being compared.
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<none>";
}

TEST(Block, SizeIndexAndEquality) {
  Block b(3);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b[i], 0) << i;
  // Index 3 is the first one past a block of 3. The same call is repeated through a const
  // reference because the const and non-const operators are separate overloads.
  EXPECT_EQ(thrownText([&] { b[3]; }), "index out of range in Block");
  const Block& cb = b;
  EXPECT_EQ(thrownText([&] { cb[3]; }), "index out of range in Block");
  EXPECT_EQ(Block().size(), 0u);
  EXPECT_EQ(thrownText([] { Block()[0]; }), "index out of range in Block");

  // The zero byte in the middle shows that contents are taken by range and not up to a terminator:
  // both blocks must hold 3 bytes.
  const char bytes[] = {'a', '\0', 'c'};
  Block range(bytes, bytes + 3);
  Block built;
  for (char c : bytes) built.push_back(c);
  EXPECT_TRUE(range == built);
  EXPECT_FALSE(range != built);
  built[1] = 'b';
  EXPECT_EQ(built[1], 'b');
  EXPECT_TRUE(range != built);
  EXPECT_TRUE(Block(3) != Block(2));
  // A range whose end lies before its start gives an empty block; taken as an unsigned size, the
  // distance of -3 would be enormous.
  EXPECT_EQ(Block(bytes + 3, bytes).size(), 0u);
}

class FileTest : public FileSystem::testing::TempDirTest {};

TEST_F(FileTest, MisuseThrowsItsTextInCheckOrder) {
  // The state a File is brought into before the operation runs. The switch below has one branch
  // for each value.
  enum Mode { none, inText, inBinary, outText, outBinary, inTextAtEnd, closed };
  struct Case {
    Mode mode;
    const char* operation;
    std::function<void(File&)> action;
    std::string expected;
  };
  // readBuffer captures this array by reference and asks for 4 bytes, so the array must stay in
  // scope during the loop and hold at least 4.
  char buf[4] = {};
  const auto readLine = [](File& f) { f.readLine(false); };
  const auto readAll = [](File& f) { f.readAll(false); };
  const auto readBlock = [](File& f) { f.readBlock(4); };
  const auto readBuffer = [&buf](File& f) { f.readBuffer(4, buf); };
  const auto writeLine = [](File& f) { f.writeLine("x", true); };
  const auto writeBlock = [](File& f) { f.writeBlock(Block(2)); };
  const auto writeBuffer = [](File& f) { f.writeBuffer(2, "xy"); };
  // Rows where two things are wrong at once fix the order of the checks. writeBlock on inText has
  // neither an output stream nor binary mode, and the missing stream is what gets reported;
  // readBuffer on outText does the same for input. The mode texts appear only when the stream for
  // that direction is open.
  const Case cases[] = {
      {none, "readLine", readLine, "input stream not open"},
      {none, "readBlock", readBlock, "input stream not open"},
      {none, "readBuffer", readBuffer, "input stream not open"},
      {none, "writeLine", writeLine, "output stream not open"},
      {none, "writeBlock", writeBlock, "output stream not open"},
      {none, "writeBuffer", writeBuffer, "output stream not open"},
      {inText, "readBlock", readBlock, "reading binary from text file"},
      {inText, "readBuffer", readBuffer, "reading binary from text file"},
      {inText, "writeLine", writeLine, "output stream not open"},
      {inText, "writeBlock", writeBlock, "output stream not open"},
      {inBinary, "readLine", readLine, "getting text line from binary file"},
      {inBinary, "readAll", readAll, "getting text line from binary file"},
      {inBinary, "writeBuffer", writeBuffer, "output stream not open"},
      {outText, "readLine", readLine, "input stream not open"},  // no direction check
      {outText, "readBuffer", readBuffer, "input stream not open"},
      {outText, "writeBlock", writeBlock, "writing binary to text file"},
      {outText, "writeBuffer", writeBuffer, "writing binary to text file"},
      {outBinary, "writeLine", writeLine, "writing text line to binary file"},
      {outBinary, "readBlock", readBlock, "input stream not open"},
      {inTextAtEnd, "readLine", readLine, "input stream not open"},
      {closed, "readLine", readLine, "input stream not open"},
      {closed, "writeLine", writeLine, "output stream not open"},
  };
  for (const auto& c : cases) {
    // Written again for each case, because the output modes truncate the file and would leave
    // nothing for a later input case to read.
    writeFile("f", "ab\ncd");
    File f(path("f"));
    bool opened = true;
    switch (c.mode) {
      case none:
        break;
      case inText:
        opened = f.open(File::in, File::text);
        break;
      case inBinary:
        opened = f.open(File::in, File::binary);
        break;
      case outText:
        opened = f.open(File::out, File::text);
        break;
      case outBinary:
        opened = f.open(File::out, File::binary);
        break;
      case inTextAtEnd:
        opened = f.open(File::in, File::text);
        // Reading to the end drops the input stream, so the following readLine must report it as
        // not open although close was never called.
        f.readAll(false);
        break;
      case closed:
        opened = f.open(File::out, File::text);
        f.close();
        break;
    }
    ASSERT_TRUE(opened) << "mode " << c.mode;
    EXPECT_EQ(thrownText([&] { c.action(f); }), c.expected)
        << "mode " << c.mode << ", " << c.operation;
  }
}

TEST_F(FileTest, NewFileHasNoStream) {
  File f(path("never-made"));
  EXPECT_FALSE(f.isGood());
  // Unlike readLine, readAll gives empty text without a stream instead of throwing. The flush and
  // clear that follow must also do nothing harmful, since an escaping exception would fail the
  // test.
  EXPECT_EQ(f.readAll(false), "");
  f.flush();
  f.clear();
  EXPECT_FALSE(File::exists(path("never-made")));  // construction touches no file
}

TEST_F(FileTest, OpenFailuresLeaveNoStream) {
  File missing(path("missing"));
  EXPECT_FALSE(missing.open(File::in, File::text));
  EXPECT_FALSE(missing.isGood());
  EXPECT_EQ(thrownText([&] { missing.readLine(false); }), "input stream not open");

  // The directory "no" is never created, so opening for output cannot create the file: missing
  // parents are not made on the way.
  File noParent(path("no/parent"));
  EXPECT_FALSE(noParent.open(File::out, File::binary));
  EXPECT_EQ(thrownText([&] { noParent.writeBuffer(1, "x"); }), "output stream not open");

  // POSIX lets a directory be opened read-only at system level, so the refusal for input does not
  // simply follow from the system call.
  File directory(dir());
  EXPECT_FALSE(directory.open(File::in, File::text));
  EXPECT_FALSE(directory.open(File::out, File::text));
}

TEST_F(FileTest, ReadLineWithAndWithoutNewline) {
  writeFile("t", "ab\ncd");
  File f(path("t"));
  ASSERT_TRUE(f.open(File::in, File::text));
  EXPECT_TRUE(f.isGood());
  EXPECT_EQ(f.readLine(false), "ab");
  // The last line has no newline, so this read runs into the end of the file. Its text is still
  // returned, but the stream is gone afterwards.
  EXPECT_EQ(f.readLine(false), "cd");
  EXPECT_FALSE(f.isGood());
  EXPECT_EQ(thrownText([&] { f.readLine(false); }), "input stream not open");
  f.clear();
  EXPECT_FALSE(f.isGood());  // the file's own flag waits for the next open

  ASSERT_TRUE(f.open(File::in, File::text));
  // Reopening starts again at the first byte. With true the newline is kept where the file has
  // one; none is invented for "cd".
  EXPECT_EQ(f.readLine(true), "ab\n");
  EXPECT_EQ(f.readLine(true), "cd");

  writeFile("crlf", "x\r\ny");
  File crlf(path("crlf"));
  ASSERT_TRUE(crlf.open(File::in, File::text));
  EXPECT_EQ(crlf.readLine(false), "x\r");  // a carriage return is an ordinary character
}

// Each piece that does not already end in white space gets one space after it, the last one
// included. "a\n\nb" without newlines becomes "a " plus nothing for the empty line plus "b ". With
// newlines kept, "a\n" already ends in white space and stays as it is, while "one" becomes "one ".
TEST_F(FileTest, ReadAllCases) {
  struct Case {
    std::string content;
    bool keepNewlines;
    std::string expected;
  } cases[] = {
      {"a\nb\n", false, "a b "}, {"a\nb\n", true, "a\nb\n"},
      {"a\n\nb", false, "a b "}, {"a \nb\t\n", false, "a b\t"},
      {"", false, ""},           {"one", true, "one "},
  };
  for (const auto& c : cases) {
    writeFile("t", c.content);
    File f(path("t"));
    ASSERT_TRUE(f.open(File::in, File::text));
    EXPECT_EQ(f.readAll(c.keepNewlines), c.expected) << c.content << " keep=" << c.keepNewlines;
    EXPECT_FALSE(f.isGood());
  }
}

TEST_F(FileTest, WriteLineFlushesEveryLine) {
  File f(path("out.txt"));
  ASSERT_TRUE(f.open(File::out, File::text));
  f.writeLine("first", true);
  EXPECT_EQ(readFile("out.txt"), "first\n");  // visible before close
  f.writeLine("second", false);
  // The false above left "second" without its newline; this empty line with true supplies it.
  f.writeLine("", true);
  EXPECT_EQ(readFile("out.txt"), "first\nsecond\n");
  f.close();
  EXPECT_FALSE(f.isGood());

  ASSERT_TRUE(f.open(File::in, File::text));  // the same File reopened
  EXPECT_EQ(f.readAll(true), "first\nsecond\n");
}

TEST_F(FileTest, OpenForOutputTruncates) {
  writeFile("t", "old content");
  File f(path("t"));
  ASSERT_TRUE(f.open(File::out, File::text));
  // Nothing is written between open and close, so the old content must have been removed by the
  // open itself.
  f.close();
  EXPECT_EQ(readFile("t"), "");
}

TEST_F(FileTest, ReadBlockStopsAtTheEnd) {
  writeFile("b", "0123456789");
  File f(path("b"));
  ASSERT_TRUE(f.open(File::in, File::binary));
  const char* digits = "0123456789";
  // A request beyond the end gives a block cut to the 10 bytes present, without padding to 1024.
  EXPECT_EQ(f.readBlock(1024), Block(digits, digits + 10));
  EXPECT_EQ(thrownText([&] { f.readBlock(1024); }), "input stream not open");

  ASSERT_TRUE(f.open(File::in, File::binary));
  EXPECT_EQ(f.readBlock(4).size(), 4u);
  EXPECT_EQ(f.readBlock(4).size(), 4u);
  // Two reads of 4 leave 2 of the 10 bytes, so the third block holds just "89".
  EXPECT_EQ(f.readBlock(4), Block(digits + 8, digits + 10));
  // The stream is checked before the size: even a request for nothing throws once the end was
  // reached.
  EXPECT_EQ(thrownText([&] { f.readBlock(0); }), "input stream not open");
}

TEST_F(FileTest, ReadBufferCountsOnlyBytesRead) {
  writeFile("b", "xyz");
  File f(path("b"));
  ASSERT_TRUE(f.open(File::in, File::binary));
  char buf[4] = {};
  // A zero count reads nothing and must leave the stream open, as the next read still gets "xy".
  EXPECT_EQ(f.readBuffer(0, buf), 0u);
  EXPECT_EQ(f.readBuffer(2, buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "xy");
  // One byte of the three remains, so only buf[0] is new; the returned count tells how much of the
  // buffer is valid.
  EXPECT_EQ(f.readBuffer(4, buf), 1u);
  EXPECT_EQ(buf[0], 'z');

  ASSERT_TRUE(f.open(File::in, File::binary));
  EXPECT_EQ(f.readBuffer(4, buf), 3u);
}

TEST_F(FileTest, BinaryWritesKeepEveryByteAndDoNotFlush) {
  // The length is given explicitly because the literal holds a zero byte; without it the string
  // would stop after "a".
  const std::string bytes("a\0\n\r\xff", 5);
  File f(path("bin"));
  ASSERT_TRUE(f.open(File::out, File::binary));
  f.writeBlock(Block(bytes.data(), bytes.data() + bytes.size()));
  f.writeBuffer(bytes.size(), bytes.data());
  // A null pointer is accepted when the count is zero, and the 10 bytes expected below show that
  // it adds nothing.
  f.writeBuffer(0, nullptr);
  EXPECT_EQ(readFile("bin"), "");  // still in the stream's buffer
  f.flush();
  EXPECT_EQ(readFile("bin"), bytes + bytes);
  f.writeBlock(Block(1));
  f.close();
  EXPECT_EQ(readFile("bin"), bytes + bytes + std::string(1, '\0'));

  ASSERT_TRUE(f.open(File::in, File::binary));
  char buf[16] = {};
  // 5 + 5 + 1 bytes were written, so a request for 16 returns 11.
  EXPECT_EQ(f.readBuffer(sizeof buf, buf), 11u);
  EXPECT_EQ(std::string(buf, 11), bytes + bytes + std::string(1, '\0'));
}

TEST_F(FileTest, DestructionWritesWhatWasBuffered) {
  {
    // The inner scope ends the File's life without flush or close, so only its destructor can
    // bring the bytes to disk before the check.
    File f(path("d"));
    ASSERT_TRUE(f.open(File::out, File::binary));
    f.writeBuffer(3, "abc");
  }
  EXPECT_EQ(readFile("d"), "abc");
}

TEST_F(FileTest, ExistsAndRemove) {
  writeFile("f", "x");
  EXPECT_TRUE(File::exists(path("f")));
  EXPECT_TRUE(File::exists(dir()));  // a directory counts
  // On POSIX a backslash is an ordinary character in a file name, so this finds the file only if
  // File converts the separator first.
  EXPECT_TRUE(File::exists(dir() + "\\f"));
  EXPECT_FALSE(File::exists(path("missing")));

  EXPECT_TRUE(File::remove(dir() + "\\f"));
  EXPECT_FALSE(File::exists(path("f")));
  EXPECT_FALSE(File::remove(path("f")));
  std::filesystem::create_directory(path("d"));
  // The directory is empty, and std::filesystem::remove would delete it; File has to refuse by
  // itself.
  EXPECT_FALSE(File::remove(path("d")));  // directories are not deleted
  EXPECT_TRUE(std::filesystem::is_directory(path("d")));
}

TEST_F(FileTest, CopyWithAndWithoutFailIfExists) {
  writeFile("src", "new");
  writeFile("dst", "old");
  // The third argument true makes an existing target an error, and the target must keep its old
  // content.
  EXPECT_FALSE(File::copy(path("src"), path("dst"), true));
  EXPECT_EQ(readFile("dst"), "old");
  EXPECT_TRUE(File::copy(path("src"), path("dst"), false));
  EXPECT_EQ(readFile("dst"), "new");
  EXPECT_TRUE(File::copy(path("src"), dir() + "\\fresh", true));
  EXPECT_EQ(readFile("fresh"), "new");

  EXPECT_FALSE(File::copy(path("missing"), path("m2"), false));
  EXPECT_FALSE(File::exists(path("m2")));
  std::filesystem::create_directory(path("d"));
  EXPECT_FALSE(File::copy(path("d"), path("d2"), false));
  EXPECT_FALSE(File::copy(path("src"), path("no/parent"), false));
  // Opening the target for output would truncate the source here, so the copy must be refused
  // before any write; the next check shows the content survived.
  EXPECT_FALSE(File::copy(path("src"), path("src"), false));
  EXPECT_EQ(readFile("src"), "new");
}

}  // namespace
