#include "filesystem/ContainedFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

namespace FileSystem {

namespace {

constexpr int DirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Set once the kernel (or a filter in front of it) turned openat2 down.
std::atomic<bool> noOpenat2{false};

// One component, as rename, remove and create take them.
bool isComponent(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// The kernel's own check: no link, nothing outside. -1 with ENOSYS where it is missing.
int openBeneath(int root, const std::string& relative) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = DirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
#else
  (void)root;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

// One directory at a time, none of them a link. `relative` holds no "..".
int walkBeneath(int root, const std::string& relative) {
  Descriptor at(::openat(root, ".", DirFlags));
  std::string_view rest = relative;
  while (at.valid() && !rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    at = Descriptor(::openat(at.get(), part.c_str(), DirFlags | O_NOFOLLOW));
  }
  return at.release();
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Descriptor::reset() {
  // Not retried on EINTR: Linux has released the descriptor either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ContainedDir ContainedDir::open(const std::string& path) {
  return ContainedDir(Descriptor(::open(path.c_str(), DirFlags)));
}

ContainedDir ContainedDir::subdirectory(const std::string& relative, Resolve how) const {
  // Refused alike by both ways of resolving, so the fallback keeps the same rule.
  if (!relative.empty() && relative.front() == '/') {
    errno = EXDEV;
    return ContainedDir();
  }
  std::string_view rest = relative;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      errno = EXDEV;
      return ContainedDir();
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (how == Resolve::Kernel && !noOpenat2.load(std::memory_order_relaxed)) {
    const int fd = openBeneath(fd_.get(), relative.empty() ? "." : relative);
    // EPERM: a seccomp filter that does not know the call.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return ContainedDir(Descriptor(fd));
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  return ContainedDir(Descriptor(walkBeneath(fd_.get(), relative)));
}

Descriptor ContainedDir::createNew(const std::string& name) const {
  if (!isComponent(name)) return Descriptor();
  for (;;) {
    const int fd = ::openat(fd_.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) return Descriptor(fd);
  }
}

bool ContainedDir::rename(const std::string& from, const std::string& to) const {
  if (!isComponent(from) || !isComponent(to)) return false;
  return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0;
}

bool ContainedDir::remove(const std::string& name) const {
  if (!isComponent(name)) return false;
  return ::unlinkat(fd_.get(), name.c_str(), 0) == 0;
}

bool ContainedDir::isDirectory(const std::string& name) const {
  struct stat st {};
  return isComponent(name) && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

bool writeAll(const Descriptor& file, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::write(file.get(), data, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    data += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace FileSystem
