/*
 * Runs the Path functions over tables of inputs and expected texts. All but the fullPath test are
 * pure string checks and touch no file system. The fullPath test needs a known current directory,
 * so it uses the TempDirTest fixture, which restores the previous one afterwards.
 */
#include "filesystem/Path.h"

#include <gtest/gtest.h>

#include <string>

#include "filesystem/Directory.h"
#include "filesystem/TempDirTest.h"

namespace {

using FileSystem::Directory;
using FileSystem::Path;

TEST(Path, JoinCases) {
  struct Case {
    std::string path, name, expected;
  } cases[] = {
      {"D:/data", "f.txt", "D:/data/f.txt"},
      {"D:\\data\\", "f.txt", "D:\\data\\f.txt"},
      {"D:\\data", "f.txt", "D:\\data\\f.txt"},
      {"data", "f.txt", "data/f.txt"},
      {"data/", "f.txt", "data/f.txt"},
      {"a\\b/c", "f", "a\\b/c/f"},  // any "/" wins
      {"", "f.txt", "f.txt"},       // no directory: stays relative, never the root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Path::join(c.path, c.name), c.expected) << c.path << " + " << c.name;
  }
}

// Without the extension the name ends at its first dot, so "report.final.txt" becomes "report" and
// ".profile", whose first dot is at the start, becomes empty.
TEST(Path, FileNameCases) {
  struct Case {
    std::string input;
    bool withExtension;
    std::string expected;
  } cases[] = {
      {"D:/dir/report.final.txt", true, "report.final.txt"},
      {"D:/dir/report.final.txt", false, "report"},
      {"report.txt", false, "report"},
      {"report.txt", true, "report.txt"},
      {"a/b\\c.txt", true, "b\\c.txt"},  // a "/" is preferred to any "\\"
      {"a\\b\\c.txt", false, "c"},
      {"my.dir/file", false, "file"},  // a dot in the directory does not count
      {"dir/", true, ""},
      {".profile", false, ""},
      {"noext", false, "noext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Path::fileName(c.input, c.withExtension), c.expected)
        << c.input << " withExtension=" << c.withExtension;
  }
}

// In "a/b\\c" the cut falls after the "/", although the "\\" comes later; fileName cuts at the
// same place, so the two results together give back the input.
TEST(Path, DirectoryPartCases) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"D:/dir/f.txt", "D:/dir/"},
      {"f.txt", "."},
      {"a\\b\\c", "a\\b\\"},
      {"/f", "/"},
      {"a/b\\c", "a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Path::directoryPart(c.input), c.expected) << c.input;
}

// Here the later separator of either kind counts, unlike in fileName and directoryPart: "x/a.B\\c"
// has its dot before the "\\" and so has no extension.
TEST(Path, ExtensionCases) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"D:/dir/Photo.JPG", "jpg"},
      {"D:/my.dir/file", ""},
      {"archive.tar.gz", "gz"},
      {"nodot", ""},
      {"D:\\my.dir\\file", ""},
      {"name.", ""},
      // The dot lies between a "\\" and a later "/": it is not in the last component.
      {"x\\a.B/c", ""},
      {"x/a.B\\c", ""},
      {"a/b\\c.TXT", "txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(Path::extension(c.input), c.expected) << c.input;
}

TEST(Path, CaseConversionTouchesOnlyAsciiLetters) {
  // "@", "[", "`" and "{" sit directly beside the letter ranges in ASCII, so a bound that is off
  // by one would change them. The bytes above 127 must pass through in both directions.
  const std::string text = "MiXeD 09 _@[`{ \xC4\xE4\xFF";
  EXPECT_EQ(Path::toLower(text), "mixed 09 _@[`{ \xC4\xE4\xFF");
  EXPECT_EQ(Path::toUpper(text), "MIXED 09 _@[`{ \xC4\xE4\xFF");
}

class PathFullPath : public FileSystem::testing::TempDirTest {};

TEST_F(PathFullPath, ResolvesAgainstCurrentDirectory) {
  ASSERT_TRUE(Directory::setCurrent(dir()));
  // Read back instead of using dir(), because the system may report the directory with symbolic
  // links resolved, and fullPath starts from that reported form.
  const std::string cur = Directory::current();
  ASSERT_FALSE(cur.empty());
  const std::string parent = cur.substr(0, cur.rfind('/'));
  // A component of 400 characters exceeds the 255-byte limit usual for file names, so these cases
  // pass only while the path is handled as text and not looked up.
  const std::string longName(400, 'n');
  // In "a/b/../../.." the first two ".." remove b and a, and the third removes the last component
  // of the current directory, leaving the parent.
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"f.txt", cur + "/f.txt"},
      {"..", parent},
      {"../SendFile", parent + "/SendFile"},  // need not exist
      {".", cur},
      {"./f", cur + "/f"},
      {"a/../b", cur + "/b"},
      {"a/b/../../..", parent},
      {"a\\b\\c.txt", cur + "/a/b/c.txt"},
      {"..\\SaveFile\\", parent + "/SaveFile/"},
      {"sub/", cur + "/sub/"},
      {"a//b", cur + "/a/b"},
      {"/abs/./x/../y", "/abs/y"},
      {"\\abs\\y", "/abs/y"},
      {"/", "/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {longName + "/" + longName, cur + "/" + longName + "/" + longName},  // no length limit
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Path::fullPath(c.input), c.expected) << c.input;
}

}  // namespace
