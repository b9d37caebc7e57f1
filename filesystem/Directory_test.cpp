#include "filesystem/Directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "filesystem/TempDirTest.h"

namespace {

using FileSystem::Directory;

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
  EXPECT_TRUE(Directory::create(path("missing/child")));
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
  EXPECT_TRUE(Directory::create(""));
}

TEST_F(DirectoryTest, BackslashesSeparate) {
  ASSERT_FALSE(Directory::create(path("p")));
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
  const std::string canonical = std::filesystem::canonical(dir()).string();
  EXPECT_EQ(Directory::current(), canonical);
  EXPECT_FALSE(Directory::setCurrent(path("missing")));
  EXPECT_EQ(Directory::current(), canonical);  // unchanged by the failed change
}

TEST_F(DirectoryTest, CurrentIsNotCutToAFixedBuffer) {
  std::string deep = dir();
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(60, static_cast<char>('a' + i));
    ASSERT_FALSE(Directory::create(deep)) << deep;
  }
  ASSERT_TRUE(Directory::setCurrent(deep));
  const std::string cur = Directory::current();
  EXPECT_GT(cur.size(), 360u);
  EXPECT_EQ(cur, std::filesystem::canonical(deep).string());
}

}  // namespace
