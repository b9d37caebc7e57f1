/*
 * Checks on real directories that names taken beneath an opened root cannot leave it or pass
 * through a symbolic link, and that a long write survives interruption. The fixture builds a fresh
 * tree with links in it for each test and opens its root; the tests then act through that handle
 * and look at the result by ordinary paths, so a link that was followed shows up as a change
 * outside the root.
 */
#include "filesystem/ContainedFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "filesystem/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using FileSystem::ContainedDir;
using FileSystem::Descriptor;

// A root with a directory tree and the links a hostile party would plant in it, and a
// directory outside it that they lead to.
class Contained : public FileSystem::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(path("root/sub/deep"));
    fs::create_directories(path("outside"));
    writeFile("outside/target.txt", "outside");
    writeFile("root/file.txt", "inside");
    fs::create_directory_symlink(path("outside"), path("root/out"));
    // Leads back to the root itself, so it never leaves it; it is there to show that a link is
    // refused even when its target is inside.
    fs::create_directory_symlink("..", path("root/sub/up"));
    fs::create_directory_symlink("deep", path("root/sub/deeplink"));  // inside, still a link
    fs::create_symlink(path("outside/target.txt"), path("root/sub/victim.txt"));
    // Nothing in the fixture makes outside/new.txt, so if it exists later, something was created
    // through this link.
    fs::create_symlink(path("outside/new.txt"), path("root/dangling"));
    root = ContainedDir::open(path("root"));
    ASSERT_TRUE(root.isOpen());
  }

  // True when `d` is the directory at `p`.
  static bool isAt(const ContainedDir& d, const std::string& p) {
    // Device and inode together identify a directory however its path is spelled. A directory that
    // failed to open has descriptor -1, so fstat fails and the answer is false.
    struct stat a {
    }, b{};
    return ::fstat(d.fd(), &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }

  ContainedDir root;
};

TEST_F(Contained, SubdirectoriesAreFoundBeneathWithoutLinks) {
  struct Case {
    std::string relative;
    std::string opens;  // the directory it reaches, under the test's directory; "" for none
  } cases[] = {
      {"", "root"},
      {".", "root"},
      {"sub", "root/sub"},
      {"sub/deep", "root/sub/deep"},
      {"sub/./deep/", "root/sub/deep"},
      {"out", ""},
      {"out/.", ""},
      {"sub/up", ""},
      {"sub/up/sub", ""},
      {"sub/deeplink", ""},
      {"sub/../sub", ""},
      {"..", ""},
      {"../outside", ""},
      {path("outside"), ""},
      {"missing", ""},
      {"file.txt", ""},
  };
  // Both ways of resolving run the same table, since the fallback must accept and refuse exactly
  // what the kernel does.
  for (const auto how : {ContainedDir::Resolve::Kernel, ContainedDir::Resolve::Walk}) {
    for (const auto& c : cases) {
      const ContainedDir d = root.subdirectory(c.relative, how);
      const std::string what = c.relative + (how == ContainedDir::Resolve::Walk ? " (walk)" : "");
      if (c.opens.empty()) {
        EXPECT_FALSE(d.isOpen()) << what;
      } else {
        EXPECT_TRUE(isAt(d, path(c.opens))) << what;
      }
    }
  }
}

TEST_F(Contained, NewFilesNeverReuseANameOrFollowALink) {
  const ContainedDir sub = root.subdirectory("sub");
  Descriptor made = sub.createNew("new.part");
  ASSERT_TRUE(made.valid());
  ASSERT_TRUE(FileSystem::writeAll(made, "abc", 3));
  EXPECT_EQ(readFile("root/sub/new.part"), "abc");
  // An ordinary file, a link to an existing file and a directory each count as a taken name, so
  // all three give EEXIST.
  for (const std::string name : {"new.part", "victim.txt", "deep"}) {
    EXPECT_FALSE(sub.createNew(name).valid()) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_FALSE(root.createNew("dangling").valid());
  EXPECT_FALSE(fs::exists(path("outside/new.txt"))) << "a dangling link was followed";
  // These are turned down as not being a single component, before any system call is made.
  for (const std::string name : {"", ".", "..", "sub/x"}) {
    EXPECT_FALSE(root.createNew(name).valid()) << name;
  }
  EXPECT_EQ(readFile("outside/target.txt"), "outside");
}

TEST_F(Contained, RenameReplacesALinkNotItsTarget) {
  const ContainedDir sub = root.subdirectory("sub");
  Descriptor made = sub.createNew("a.part");
  ASSERT_TRUE(FileSystem::writeAll(made, "new", 3));
  made.reset();
  ASSERT_TRUE(sub.rename("a.part", "victim.txt"));
  EXPECT_FALSE(fs::is_symlink(path("root/sub/victim.txt")));
  EXPECT_EQ(readFile("root/sub/victim.txt"), "new");
  EXPECT_EQ(readFile("outside/target.txt"), "outside");
  EXPECT_FALSE(fs::exists(path("root/sub/a.part")));

  // The slash in the new name gets it refused up front, so victim.txt stays in place for the
  // checks below.
  EXPECT_FALSE(sub.rename("victim.txt", "../victim.txt"));
  EXPECT_TRUE(sub.isDirectory("deep"));
  EXPECT_FALSE(sub.isDirectory("deeplink"));
  EXPECT_FALSE(sub.isDirectory("victim.txt"));
  EXPECT_TRUE(sub.remove("victim.txt"));
  EXPECT_FALSE(sub.remove("victim.txt"));
  EXPECT_FALSE(sub.remove("deep"));
  EXPECT_TRUE(fs::is_directory(path("root/sub/deep")));
}

// Does nothing, but has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the write.
void onSignal(int) {}

// Signals arriving while a write waits cut it short or fail it with EINTR; every byte still
// arrives, in order.
TEST_F(Contained, WriteAllGoesOnAfterSignals) {
  struct sigaction action {};
  action.sa_handler = onSignal;  // without SA_RESTART, so the write is interrupted
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);
  // 4 MiB is far more than a pipe holds by default, so the writer has to wait for the reader again
  // and again.
  std::string bytes(4 << 20, '\0');
  // The i / 4096 term makes successive blocks differ: byte 0 is 0 and byte 4096 is 1, where i * 7
  // alone would repeat every 256 bytes and hide a lost or doubled block.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    wrote = FileSystem::writeAll(writeEnd, bytes.data(), bytes.size());
    // Closing the write end is what gives the reader its end of file; without it the loop below
    // would wait forever.
    writeEnd.reset();
  });
  std::string got;
  char piece[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), piece, sizeof piece)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "read: " << errno;
      break;
    }
    got.append(piece, static_cast<size_t>(n));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  readEnd.reset();  // a writer still going fails instead of waiting
  // Joined before the old signal action is put back, as a late SIGUSR1 could otherwise meet the
  // default action and end the process.
  writer.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(got == bytes) << got.size();

  // Every write to /dev/full fails with ENOSPC, which shows that a real error ends the loop and
  // reaches the caller in errno.
  Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_FALSE(FileSystem::writeAll(full, "x", 1));
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
