#include "comm/FileSaver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>

#include "filesystem/Path.h"
#include "support/Logger.h"
#include "support/StringHelpers.h"

namespace MsgPassingCommunication {

namespace {

constexpr size_t LongestComponent = 255;
// A part name taken already (left by an earlier process, or being written) is passed over.
constexpr int PartNameTries = 100;

std::atomic<std::uint64_t> partNumber{0};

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

std::string errorText(int error) {
  return std::generic_category().message(error);  // unlike strerror, safe on any thread
}

}  // namespace

std::string savedName(const std::string& fileName, const std::string& saveDir) {
  if (!acceptableName(fileName)) return {};
  const std::string relative = insidePart(FileSystem::Path::fullPath(saveDir + "/" + fileName),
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
        " bytes");
    return;
  }
  charged_ = LeastSavedCharge;
  dir_ = FileSystem::ContainedDir::open(saveDir).subdirectory(dirPart);
  if (dir_.isOpen() && !dir_.isDirectory(finalName_)) {
    for (int i = 0; i < PartNameTries && !file_.valid(); ++i) {
      partName_ = SavingPrefix + std::to_string(::getpid()) + "-" + std::to_string(++partNumber);
      file_ = dir_.createNew(partName_);
      if (!file_.valid() && errno != EEXIST) break;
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
         " bytes");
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
    fail("it is larger than the limit of " + std::to_string(most) + " bytes for one file");
    return false;
  }
  return charge(std::max(size_, LeastSavedCharge));
}

bool FileSaver::write(const char* data, size_t n) {
  if (!saving()) return false;
  if (!FileSystem::writeAll(file_, data, n)) {
    fail("writing it failed: " + errorText(errno));
    return false;
  }
  return true;
}

bool FileSaver::keep() {
  if (state_ != State::Open) return false;
  if (failed_.load()) {
    drop(why_);
    return false;
  }
  file_.reset();
  if (!dir_.rename(partName_, finalName_)) {
    drop("it could not be put in place: " + errorText(errno));
    return false;
  }
  state_ = State::Kept;
  return true;
}

void FileSaver::drop(const std::string& why) {
  if (state_ != State::Open) return;
  file_.reset();
  dir_.remove(partName_);
  limits_.saved.give(static_cast<size_t>(charged_));
  charged_ = 0;
  state_ = State::Dropped;
  log(why);
}

void FileSaver::fail(const std::string& why) {
  if (!failed_.exchange(true)) why_ = why;
}

void FileSaver::log(const std::string& why) const {
  Utilities::DebugLog::write("\n  -- " + who_ + " cut the file \"" +
                             Utilities::printable(fileName_) + "\": " + why);
  if (!limits_.fileDropped) return;
  // Called from the destructor too, and on a connection's thread: what it throws stays here.
  try {
    limits_.fileDropped(FileDropped{fileName_, why});
  } catch (const std::exception& e) {
    Utilities::DebugLog::write("\n  -- " + who_ + " file-dropped handler threw: " + e.what());
  } catch (...) {
    Utilities::DebugLog::write("\n  -- " + who_ + " file-dropped handler threw");
  }
}

}  // namespace MsgPassingCommunication
