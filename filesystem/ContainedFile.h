#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "support/Export.h"

namespace FileSystem {

// An open file descriptor with one owner, closed when the owner goes; moved, never copied.
class MSGPASS_API Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A directory that names are taken in without leaving it and without following a symbolic
// link anywhere in them, so a link someone planted inside cannot lead out. Names are relative
// and "/"-separated. Failures leave errno saying why; only std::bad_alloc is thrown. Each call
// is a few system calls that wait on the disk; const calls may come from several threads.
class MSGPASS_API ContainedDir {
 public:
  // How `subdirectory` resolves a name: the kernel's openat2 where it has it, else a walk
  // that opens one component at a time. Walk is there to test the fallback.
  enum class Resolve { Kernel, Walk };

  ContainedDir() = default;
  // The directory `path` itself; links on the way to it are followed, as it is the owner's.
  static ContainedDir open(const std::string& path);
  bool isOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // The directory `relative` names beneath this one; "" or "." is this one again. No
  // component may be a link or "..", and none is created.
  ContainedDir subdirectory(const std::string& relative, Resolve how = Resolve::Kernel) const;
  // A new file `name` (one component) opened for writing, readable and writable as umask
  // allows; fails if anything, a dangling link included, has that name already.
  Descriptor createNew(const std::string& name) const;
  // Renames `from` to `to` in this directory, replacing what `to` names; a link there is
  // itself replaced, never its target.
  bool rename(const std::string& from, const std::string& to) const;
  // Removes the file (or link) `name`, not a directory.
  bool remove(const std::string& name) const;
  // True when `name` is a directory; a link to one is not.
  bool isDirectory(const std::string& name) const;

 private:
  explicit ContainedDir(Descriptor fd) : fd_(std::move(fd)) {}

  Descriptor fd_;
};

// Writes all `n` bytes to `file`, going on after signals and short writes, so it waits on the
// disk (or a pipe's reader). False on an error, errno saying why.
MSGPASS_API bool writeAll(const Descriptor& file, const char* data, size_t n);

}  // namespace FileSystem
