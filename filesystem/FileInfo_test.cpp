/*
 * Checks the snapshot that FileInfo takes of a directory entry, using real files whose mode, size
 * and write time the tests set beforehand. Since everything but the date text is fixed at
 * construction, each test prepares the file first and builds the object afterwards. Local-time
 * output depends on the process's time zone, so a scoped helper sets that for each case and
 * restores it.
 */
#include "filesystem/FileInfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "filesystem/TempDirTest.h"

namespace {

using FileSystem::FileInfo;

// Sets TZ for the test's scope and puts the earlier value back.
class FixedTimeZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. tzset is needed since localtime_r need not look at TZ by itself.
  explicit FixedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      hadZone_ = true;
      saved_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~FixedTimeZone() {
    if (hadZone_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the zone a second time, at the end of its own life.
  FixedTimeZone(const FixedTimeZone&) = delete;
  FixedTimeZone& operator=(const FixedTimeZone&) = delete;

 private:
  // Tells an unset TZ from one set to an empty string, so that the destructor can restore either
  // state.
  bool hadZone_ = false;
  std::string saved_;
};

class FileInfoTest : public FileSystem::testing::TempDirTest {
 protected:
  // Changes the write time and leaves the access time alone through UTIME_OMIT. A failed ASSERT
  // leaves only this helper; the calling test records the failure and goes on.
  void setWriteTime(const std::string& name, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0) << name;
  }
};

TEST_F(FileInfoTest, OfAFile) {
  writeFile("report.txt", "hello");
  const FileInfo info(path("report.txt"));
  ASSERT_TRUE(info.good());
  EXPECT_EQ(info.name(), "report.txt");
  EXPECT_EQ(info.size(), 5u);
  EXPECT_FALSE(info.isDirectory());
  // Normal is set only for a regular file that has no other attribute bit.
  EXPECT_TRUE(info.isNormal());
  EXPECT_FALSE(info.isReadOnly());
  EXPECT_FALSE(info.isHidden());
  // No Linux flag: always false. (Compressed and encrypted depend on the file system.)
  EXPECT_FALSE(info.isArchive());
  EXPECT_FALSE(info.isSystem());
  EXPECT_FALSE(info.isTemporary());
  EXPECT_FALSE(info.isOffline());

  // A second snapshot of the same file, reached through a backslash. Equality looks at the name
  // alone, while the time and size comparisons must find no difference either way.
  const FileInfo again(dir() + "\\report.txt");
  ASSERT_TRUE(again.good());
  EXPECT_TRUE(info == again);
  EXPECT_FALSE(info < again || info > again);
  EXPECT_FALSE(info.earlier(again) || info.later(again));
  EXPECT_FALSE(info.smaller(again) || info.larger(again));
}

TEST_F(FileInfoTest, OfADirectoryAndOfMissingNames) {
  std::filesystem::create_directory(path("sub"));
  const FileInfo sub(path("sub"));
  ASSERT_TRUE(sub.good());
  EXPECT_TRUE(sub.isDirectory());
  EXPECT_FALSE(sub.isNormal());
  EXPECT_EQ(sub.name(), "sub");

  EXPECT_FALSE(FileInfo(path("missing")).good());
  EXPECT_FALSE(FileInfo(path("missing/deeper")).good());
  // With a wildcard the directory is searched, and no match leaves the object not good, just like
  // a missing name.
  EXPECT_FALSE(FileInfo(path("*.none")).good());
  EXPECT_FALSE(FileInfo(path("sub/")).good());  // names no entry, as a search would
}

TEST_F(FileInfoTest, WildcardUsesTheFirstMatch) {
  writeFile("only.log", "12");
  writeFile("other.txt", "1");
  // Only one name fits the pattern, so the result does not depend on the order in which the system
  // lists entries.
  const FileInfo info(path("*.log"));
  ASSERT_TRUE(info.good());
  EXPECT_EQ(info.name(), "only.log");
  EXPECT_EQ(info.size(), 2u);

  // The reader delivers "." ahead of the system's own listing. Its leading dot does not make it
  // hidden, as "." and ".." are excepted.
  const FileInfo dots(path("*"));  // "." comes first
  ASSERT_TRUE(dots.good());
  EXPECT_EQ(dots.name(), ".");
  EXPECT_TRUE(dots.isDirectory());
  EXPECT_FALSE(dots.isHidden());
}

TEST_F(FileInfoTest, ReadOnlyAndHidden) {
  writeFile("locked", "x");
  // Mode 0444 lacks the owner's write bit. The attribute is read from the mode and not from an
  // access attempt, so the result is the same for a privileged user.
  ASSERT_EQ(::chmod(path("locked").c_str(), 0444), 0);
  const FileInfo locked(path("locked"));
  EXPECT_TRUE(locked.isReadOnly());
  EXPECT_FALSE(locked.isNormal());

  writeFile(".profile", "x");
  const FileInfo hidden(path(".profile"));
  EXPECT_TRUE(hidden.isHidden());
  EXPECT_FALSE(hidden.isNormal());
}

TEST_F(FileInfoTest, SizeBeyondFourGibibytes) {
  writeFile("small", "x");
  const std::string big = path("sparse");
  writeFile("sparse", "");
  // The 64-bit operand keeps the shift from overflowing an int. The value is 5368709120; cut to 32
  // bits it would be 1073741824, which still exceeds the small file's one byte, so the exact
  // comparison below is what would expose a cut.
  const uint64_t fiveGiB = uint64_t{5} << 30;
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(fiveGiB)), 0);  // sparse: no data
  const FileInfo info(big);
  ASSERT_TRUE(info.good());
  EXPECT_EQ(info.size(), fiveGiB);
  const FileInfo small(path("small"));
  EXPECT_TRUE(info.larger(small));
  EXPECT_TRUE(small.smaller(info));
  EXPECT_FALSE(info.smaller(small));
}

// In a TZ string the sign counts westward: "XYZ-2" is two hours ahead of UTC and "XYZ+5" five
// hours behind. The same instant, 07:05:30 UTC, thus reads 09:05:30 and 02:05:30.
TEST_F(FileInfoTest, DateInLocalTime) {
  struct Case {
    const char* zone;
    time_t utc;
    std::string dateAndTime, dateOnly, timeOnly;
  } cases[] = {
      {"UTC0", 1520406330, "03/07/2018 07:05:30", "03/07/2018", "07:05:30"},
      // UTC+2: 7 March 2018 at 9:05:30 in the morning, local time.
      {"XYZ-2", 1520406330, "03/07/2018 09:05:30", "03/07/2018", "09:05:30"},
      // 23:30 UTC on the 6th is already the 7th two hours east.
      {"XYZ-2", 1520379000, "03/07/2018 01:30:00", "03/07/2018", "01:30:00"},
      {"XYZ+5", 1520406330, "03/07/2018 02:05:30", "03/07/2018", "02:05:30"},
  };
  writeFile("f", "x");
  for (const auto& c : cases) {
    setWriteTime("f", c.utc, 0);
    // Must outlive the date calls below: the snapshot keeps UTC ticks, and the zone is applied
    // only when date() formats them.
    const FixedTimeZone zone(c.zone);
    const FileInfo info(path("f"));
    ASSERT_TRUE(info.good());
    EXPECT_EQ(info.date(FileInfo::dateAndTime), c.dateAndTime) << c.zone << " " << c.utc;
    EXPECT_EQ(info.date(FileInfo::dateOnly), c.dateOnly) << c.zone << " " << c.utc;
    EXPECT_EQ(info.date(FileInfo::timeOnly), c.timeOnly) << c.zone << " " << c.utc;
    EXPECT_EQ(info.date(static_cast<FileInfo::DateFormat>(7)), c.dateAndTime) << c.zone;
  }
}

TEST_F(FileInfoTest, TimesCompareToOneHundredNanoseconds) {
  writeFile("first", "x");
  writeFile("second", "x");
  // Times are kept in units of 100 nanoseconds, so these two become the same second plus 1 and
  // plus 2 units, the smallest difference a snapshot can hold. The file system has to store times
  // that finely.
  setWriteTime("first", 1520406330, 100);
  setWriteTime("second", 1520406330, 200);
  const FileInfo first(path("first"));
  const FileInfo second(path("second"));
  EXPECT_TRUE(first.earlier(second));
  EXPECT_TRUE(second.later(first));
  EXPECT_FALSE(first.later(second));
  EXPECT_FALSE(second.earlier(first));
}

TEST_F(FileInfoTest, NamesCompareByteByByte) {
  writeFile("B", "x");
  writeFile("a", "x");
  // The byte is 228 as an unsigned value but negative as a signed char, which would put it before
  // "B" (66) and "a" (97). The string comparison uses unsigned values, giving the order B, a,
  // \xe4.
  writeFile("\xe4", "x");  // a byte above 127 sorts after every ASCII name
  const FileInfo upper(path("B"));
  const FileInfo lower(path("a"));
  const FileInfo high(path("\xe4"));
  EXPECT_TRUE(upper < lower);
  EXPECT_TRUE(lower > upper);
  EXPECT_FALSE(upper == lower);
  EXPECT_TRUE(lower < high);
  EXPECT_TRUE(high > upper);
}

}  // namespace
