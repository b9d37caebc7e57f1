/*
 * Drives the directory operations against real entries on disk, with std::filesystem as an
 * independent witness in several tests. Tests on the plain fixture make, remove and enter
 * directories; those on the listing fixture start from one fixed set of files, directories and
 * links. Expected listings are compared after sorting, while the stateful search is checked call
 * by call. The flags of create and remove are inverted, so EXPECT_FALSE around them means success.
 */
#include "filesystem/Directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/TempDirTest.h"

namespace {

using FileSystem::Directory;
using FileSystem::DirectorySearch;
using Names = std::vector<std::string>;

// The system may deliver entries in any order, so both sides of a comparison need one fixed order.
// This one is by byte value: "*star.md" comes before ".hidden", and upper case before lower case.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

class DirectoryTest : public FileSystem::testing::TempDirTest {};

TEST_F(DirectoryTest, CreateExistsRemoveWithInvertedFlags) {
  const std::string sub = path("new");
  EXPECT_FALSE(Directory::exists(sub));
  EXPECT_FALSE(Directory::create(sub));  // false: created
  EXPECT_TRUE(Directory::exists(sub));
  EXPECT_TRUE(Directory::create(sub));   // true: already there
  EXPECT_FALSE(Directory::remove(sub));  // false: removed
  EXPECT_FALSE(Directory::exists(sub));
  EXPECT_TRUE(Directory::remove(sub));  // true: nothing to remove
}

TEST_F(DirectoryTest, CreateMakesOneLevelOnly) {
  // The parent does not exist, so nothing may be created; the next line makes sure the parent was
  // not made on the way.
  EXPECT_TRUE(Directory::create(path("missing/child")));
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
  EXPECT_TRUE(Directory::create(""));
}

TEST_F(DirectoryTest, BackslashesSeparate) {
  ASSERT_FALSE(Directory::create(path("p")));
  // The parent p has to exist already, as create makes only the last component. Were the backslash
  // taken as an ordinary character, this would make one oddly named entry beside the temporary
  // directory, and the "p/q" check below would fail.
  EXPECT_FALSE(Directory::create(dir() + "\\p\\q"));
  EXPECT_TRUE(std::filesystem::is_directory(path("p/q")));
  EXPECT_TRUE(Directory::exists(dir() + "\\p\\q"));
  EXPECT_FALSE(Directory::remove(dir() + "\\p\\q"));
  EXPECT_FALSE(std::filesystem::exists(path("p/q")));
}

TEST_F(DirectoryTest, ExistsIsFalseForFileAndMissing) {
  writeFile("f.txt", "x");
  EXPECT_FALSE(Directory::exists(path("f.txt")));
  EXPECT_FALSE(Directory::exists(path("nothing")));
  EXPECT_TRUE(Directory::exists(dir()));
}

TEST_F(DirectoryTest, RemoveRefusesNonEmptyDirectory) {
  ASSERT_FALSE(Directory::create(path("full")));
  writeFile("full/f", "x");
  EXPECT_TRUE(Directory::remove(path("full")));
  EXPECT_TRUE(Directory::exists(path("full")));
}

TEST_F(DirectoryTest, SetCurrentAndCurrent) {
  ASSERT_TRUE(Directory::setCurrent(dir()));
  // The system reports the current directory with links resolved, so the expected value is
  // resolved too; dir() itself may lead through a link.
  const std::string canonical = std::filesystem::canonical(dir()).string();
  EXPECT_EQ(Directory::current(), canonical);
  EXPECT_FALSE(Directory::setCurrent(path("missing")));
  EXPECT_EQ(Directory::current(), canonical);  // unchanged by the failed change
}

TEST_F(DirectoryTest, CurrentIsNotCutToAFixedBuffer) {
  std::string deep = dir();
  // Each level adds a slash and 60 letters, so six levels add 366 characters. That exceeds the 360
  // tested below however short the temporary directory's own path is.
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(60, static_cast<char>('a' + i));
    // Every level is created before the next is appended, because create does not make missing
    // parents.
    ASSERT_FALSE(Directory::create(deep)) << deep;
  }
  ASSERT_TRUE(Directory::setCurrent(deep));
  const std::string cur = Directory::current();
  EXPECT_GT(cur.size(), 360u);
  EXPECT_EQ(cur, std::filesystem::canonical(deep).string());
}

// Entries: files a.txt, b.txt, Upper.TXT, c.log, .hidden, abcabd, noext and a dangling
// link; directories sub1, sub2, other, the link dirlink (to sub1), "." and "..".
class DirectoryListing : public FileSystem::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: the entries below are made through its path() and
    // writeFile().
    TempDirTest::SetUp();
    for (const char* f :
         {"a.txt", "b.txt", "Upper.TXT", "c.log", ".hidden", "abcabd", "noext", "*star.md"}) {
      writeFile(f, "x");
    }
    for (const char* d : {"sub1", "sub2", "other"}) ASSERT_FALSE(Directory::create(path(d)));
    // Lies one level down, so a listing of the top directory must not show it; only a pattern or
    // path that goes into sub1 does.
    writeFile("sub1/inner.txt", "x");
    std::filesystem::create_directory_symlink(path("sub1"), path("dirlink"));
    // The target "gone" is never made. EntryReader's stat on the link therefore fails, and the
    // link is expected among the files.
    std::filesystem::create_symlink(path("gone"), path("dangling"));
  }
};

// Matching covers the whole name. With "*abd" on "abcabd" the star first takes nothing, "ab"
// matches and "d" fails against "c"; the star then grows to "abc" and the rest matches. A star may
// also take nothing at the end, which is why ".*" lists ".", while the empty pattern matches no
// entry.
TEST_F(DirectoryListing, PatternCases) {
  struct Case {
    std::string pattern;
    // Both lists are written in the order that sorted() gives.
    Names files, dirs;
  } cases[] = {
      {"*",
       {"*star.md", ".hidden", "Upper.TXT", "a.txt", "abcabd", "b.txt", "c.log", "dangling",
        "noext"},
       {".", "..", "dirlink", "other", "sub1", "sub2"}},
      {"*.txt", {"a.txt", "b.txt"}, {}},  // case-sensitive: Upper.TXT is not listed
      {"*.TXT", {"Upper.TXT"}, {}},
      {"?.txt", {"a.txt", "b.txt"}, {}},
      {"??.txt", {}, {}},
      {"sub?", {}, {"sub1", "sub2"}},
      {".*", {".hidden"}, {".", ".."}},
      {"*abd", {"abcabd"}, {}},  // the star has to give back what it took
      {"a*b*d", {"abcabd"}, {}},
      {"*.*", {"*star.md", ".hidden", "Upper.TXT", "a.txt", "b.txt", "c.log"}, {".", ".."}},
      {"*.md", {"*star.md"}, {}},  // a star in the name does not stop the wildcard
      {"*s*.md", {"*star.md"}, {}},
      {"a.txt", {"a.txt"}, {}},
      {"*.none", {}, {}},
      {"sub1/*.txt", {"inner.txt"}, {}},  // the pattern is the last component
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(Directory::listFiles(dir(), c.pattern)), c.files) << c.pattern;
    EXPECT_EQ(sorted(Directory::listDirectories(dir(), c.pattern)), c.dirs) << c.pattern;
  }
}

TEST_F(DirectoryListing, BackslashPathAndTrailingSeparator) {
  EXPECT_EQ(Directory::listFiles(dir() + "\\sub1", "*"), Names{"inner.txt"});
  EXPECT_EQ(Directory::listFiles(dir() + "/sub1/", "*"), Names{"inner.txt"});
  EXPECT_EQ(sorted(Directory::listDirectories(dir() + "\\sub1\\", "*")), (Names{".", ".."}));
}

TEST_F(DirectoryListing, MissingDirectoryOrFileGivesNothing) {
  EXPECT_TRUE(Directory::listFiles(path("missing"), "*").empty());
  EXPECT_TRUE(Directory::listDirectories(path("missing"), "*").empty());
  EXPECT_TRUE(Directory::listFiles(path("a.txt"), "*").empty());
}

TEST_F(DirectoryListing, SearchPastTheEndStaysEmpty) {
  DirectorySearch search;
  // A reader that was never opened holds no stream, so it delivers nothing, not even the dots.
  EXPECT_EQ(search.nextFile(), "");  // nothing started
  EXPECT_EQ(search.firstFile(dir(), "c.*"), "c.log");
  // Running out releases the directory, and repeated calls must neither fail nor start over.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(search.nextFile(), "") << i;
  EXPECT_EQ(search.nextDirectory(), "");

  EXPECT_EQ(search.firstDirectory(path("missing"), "*"), "");
  EXPECT_EQ(search.nextDirectory(), "");
}

TEST_F(DirectoryListing, NewFirstCallRestartsTheSearch) {
  DirectorySearch search;
  EXPECT_EQ(search.firstDirectory(dir(), "sub1"), "sub1");
  // The directory search is still open here. The new call has to replace its pattern and stream;
  // "a.*" then finds a.txt but not abcabd, which has no dot.
  EXPECT_EQ(search.firstFile(dir(), "a.*"), "a.txt");
  EXPECT_EQ(search.nextFile(), "");
  search.close();
  EXPECT_EQ(search.nextFile(), "");
  // A closed search object can be started again, on another directory as well.
  EXPECT_EQ(search.firstFile(path("sub1"), "*"), "inner.txt");
}

}  // namespace
