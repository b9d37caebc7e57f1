#include "comm/FileSaver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "filesystem/Path.h"
#include "support/Logger.h"
#include "support/StringHelpers.h"
#include "support/SystemError.h"

namespace MsgPassingCommunication {

namespace {

constexpr size_t LongestComponent = 255;
// A part name taken already (being written, or lost to a cleaner) is passed over.
constexpr int PartNameTries = 100;

std::atomic<std::uint64_t> partNumber{0};

// Drawn once per process: a restarted receiver gets the process id it had (1, in a container)
// but not this, so it never meets its own leftovers under the names it makes.
const std::string& processToken() {
  static const std::string token = [] {
    std::uint64_t value = 0;
    try {
      std::random_device device;
      value = (std::uint64_t{device()} << 32) ^ device();
    } catch (const std::exception&) {
      // No entropy to be had: the clock still tells a restart from the run before it.
      value =
          static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
          (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return std::string(text);
  }();
  return token;
}

// SavingPrefix, hex digits, "-", decimal digits: the part names this build makes, and those
// of earlier builds (process id for the hex part).
bool isPartName(std::string_view name) {
  const size_t prefix = std::strlen(SavingPrefix);
  if (name.size() > prefix + 64 || name.substr(0, prefix) != SavingPrefix) return false;
  name.remove_prefix(prefix);
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto dec = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + dash, hex) &&
         std::all_of(name.begin() + dash + 1, name.end(), dec);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `dir` is the file open as `fd`.
bool stillNamed(int dir, const std::string& name, int fd) {
  struct stat byName {};
  struct stat byFd {};
  return ::fstatat(dir, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &byFd) == 0 && sameFile(byName, byFd);
}

// Locks a new part file as being written; false when a cleaner has it (and removes it).
// Where the file system has no locks, the file is written unlocked, and no cleaner removes it.
bool lockPart(const FileSystem::Descriptor& file) {
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
  return true;
}

// The part of `fileSpec`, a full path, that lies strictly inside the directory `dir`, also a
// full path; empty when it lies elsewhere. Decided on whole components, so ".../SaveFileX" is
// not inside ".../SaveFile".
std::string insidePart(const std::string& fileSpec, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return {};
  const std::string prefix = dir == "/" ? dir : dir + "/";
  if (fileSpec.size() <= prefix.size() || fileSpec.compare(0, prefix.size(), prefix) != 0 ||
      fileSpec.back() == '/') {
    return {};
  }
  return fileSpec.substr(prefix.size());
}

// What the name says before it is resolved: relative, not empty, printable, components that
// the system can hold.
bool acceptableName(const std::string& fileName) {
  if (fileName.empty() || fileName.front() == '/' || fileName.front() == '\\') return false;
  size_t component = 0;
  for (const char ch : fileName) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
    component = c == '/' || c == '\\' ? 0 : component + 1;
    if (component > LongestComponent) return false;
  }
  return true;
}

}  // namespace

std::string savedName(const std::string& fileName, const std::string& saveDir) {
  if (!acceptableName(fileName)) return {};
  std::string relative = insidePart(FileSystem::Path::fullPath(saveDir + "/" + fileName),
                                    FileSystem::Path::fullPath(saveDir));
  if (relative.empty()) return {};
  const size_t slash = relative.rfind('/');
  const std::string_view last =
      std::string_view(relative).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last.substr(0, std::strlen(SavingPrefix)) == SavingPrefix) return {};
  return relative;
}

FileSaver::FileSaver(const std::string& saveDir, const std::string& fileName, ReceiveLimits& limits,
                     const std::string& who)
    : limits_(limits), who_(who), fileName_(fileName) {
  const std::string relative = savedName(fileName, saveDir);
  if (relative.empty()) return;
  const size_t slash = relative.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "" : relative.substr(0, slash);
  finalName_ = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  // Even an empty file costs a directory entry and an inode. Checked first, so a flood of files
  // past the limit costs no disk work.
  if (!limits_.saved.tryTake(LeastSavedCharge)) {
    state_ = State::Dropped;
    log("this Comm has saved its limit of " + std::to_string(limits_.options.maxSavedBytes) +
            " bytes",
        FileDropReason::SavedTooMuch);
    return;
  }
  charged_ = LeastSavedCharge;
  dir_ = FileSystem::ContainedDir::open(saveDir).subdirectory(dirPart);
  if (dir_.isOpen() && !dir_.isDirectory(finalName_)) {
    for (int i = 0; i < PartNameTries && !file_.valid(); ++i) {
      partName_ = SavingPrefix + processToken() + "-" + std::to_string(++partNumber);
      file_ = dir_.createNew(partName_);
      if (!file_.valid()) {
        if (errno != EEXIST) break;
        continue;
      }
      // A Comm starting on this directory may have taken it for a leftover before the lock.
      if (!lockPart(file_) || !stillNamed(dir_.fd(), partName_, file_.get())) file_.reset();
    }
  }
  if (!file_.valid()) {
    limits_.saved.give(LeastSavedCharge);
    charged_ = 0;
    return;
  }
  state_ = State::Open;
}

FileSaver::~FileSaver() {
  if (state_ == State::Open) drop("it was left unfinished");
}

bool FileSaver::charge(std::uint64_t bytes) {
  if (bytes <= charged_) return true;
  const std::uint64_t more = bytes - charged_;
  if (more > std::numeric_limits<size_t>::max() || !limits_.saved.tryTake(more)) {
    fail("this Comm has saved its limit of " + std::to_string(limits_.options.maxSavedBytes) +
             " bytes",
         FileDropReason::SavedTooMuch);
    return false;
  }
  charged_ = bytes;
  return true;
}

bool FileSaver::count(size_t n) {
  if (!saving()) return false;
  size_ += n;
  const std::uint64_t most = limits_.options.maxFileBytes;
  if (most != 0 && size_ > most) {
    fail("it is larger than the limit of " + std::to_string(most) + " bytes for one file",
         FileDropReason::TooLarge);
    return false;
  }
  return charge(std::max(size_, LeastSavedCharge));
}

bool FileSaver::digest() {
  digesting_ = true;
  hash_ = Utilities::Xxh64();
  if (size_ == 0) return true;
  // Read back under its part name, and only if that is still this file.
  FileSystem::Descriptor in(
      ::openat(dir_.fd(), partName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat mine {};
  struct stat read {};
  if (!in.valid() || ::fstat(file_.get(), &mine) != 0 || ::fstat(in.get(), &read) != 0 ||
      mine.st_ino != read.st_ino || mine.st_dev != read.st_dev) {
    fail("reading it back for its digest failed", FileDropReason::WriteFailed);
    return false;
  }
  std::vector<char> piece(std::size_t{256} * 1024);
  std::uint64_t left = size_;
  while (left > 0) {
    const ssize_t n = ::read(in.get(), piece.data(), std::min<std::uint64_t>(left, piece.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("reading it back for its digest failed", FileDropReason::WriteFailed);
      return false;
    }
    hash_.update(piece.data(), static_cast<size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool FileSaver::write(const char* data, size_t n) {
  if (!saving()) return false;
  if (digesting_) hash_.update(data, n);
  if (!FileSystem::writeAll(file_, data, n)) {
    fail("writing it failed: " + Utilities::systemError(errno), FileDropReason::WriteFailed);
    return false;
  }
  return true;
}

bool FileSaver::rewind(std::uint64_t bytes) {
  if (!saving()) return false;
  const auto at = static_cast<off_t>(bytes);
  if (::ftruncate(file_.get(), at) != 0 || ::lseek(file_.get(), at, SEEK_SET) != at) {
    fail("cutting it back failed: " + Utilities::systemError(errno), FileDropReason::WriteFailed);
    return false;
  }
  size_ = bytes;
  return true;
}

bool FileSaver::keep() {
  if (state_ != State::Open) return false;
  if (failed_.load()) {
    drop(why_, reason_);
    return false;
  }
  // Renamed while open, so its lock keeps cleaners off it until its part name is gone.
  if (!dir_.rename(partName_, finalName_)) {
    drop("it could not be put in place: " + Utilities::systemError(errno),
         FileDropReason::WriteFailed);
    return false;
  }
  file_.reset();
  state_ = State::Kept;
  return true;
}

void FileSaver::drop(const std::string& why, FileDropReason reason) {
  if (state_ != State::Open) return;
  dir_.remove(partName_);
  file_.reset();
  limits_.saved.give(static_cast<size_t>(charged_));
  charged_ = 0;
  state_ = State::Dropped;
  log(why, reason);
}

size_t removeLeftParts(const std::string& saveDir) {
  const FileSystem::ContainedDir dir = FileSystem::ContainedDir::open(saveDir);
  if (!dir.isOpen()) return 0;
  const int listed = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return 0;
  }
  std::vector<std::string> names;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's alone
  while (const dirent* entry = ::readdir(entries)) {
    if (isPartName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  size_t removed = 0;
  for (const std::string& name : names) {
    // Not a link, nor anything but a plain file; O_NONBLOCK so a FIFO does not wait.
    const FileSystem::Descriptor file(
        ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int locked = 0;
    do {
      locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Held: a FileSaver is writing it. Unlockable: nobody could say, so it stays.
    if (locked != 0 || !stillNamed(dir.fd(), name, file.get())) continue;
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

void FileSaver::fail(const std::string& why, FileDropReason reason) {
  if (!failed_.exchange(true)) {
    why_ = why;
    reason_ = reason;
  }
}

void FileSaver::log(const std::string& why, FileDropReason reason) const {
  Utilities::DebugLog::write("\n  -- " + who_ + " cut the file \"" +
                             Utilities::printable(fileName_) + "\": " + why);
  tellFileDropped(limits_, who_, FileDropped{fileName_, why, reason});
}

void tellFileDropped(const ReceiveLimits& limits, const std::string& who,
                     const FileDropped& dropped) {
  if (!limits.fileDropped) return;
  // Called from a FileSaver's destructor too, and on a connection's thread: what it throws
  // stays here.
  try {
    limits.fileDropped(dropped);
  } catch (const std::exception& e) {
    Utilities::DebugLog::write("\n  -- " + who + " file-dropped handler threw: " + e.what());
  } catch (...) {
    Utilities::DebugLog::write("\n  -- " + who + " file-dropped handler threw");
  }
}

}  // namespace MsgPassingCommunication
