#pragma once

#include <string>
#include <vector>

#include "filesystem/EntryReader.h"
#include "support/Export.h"

namespace FileSystem {

// Operations on directories; all stateless. Paths take "/" or "\\" as separators.
// Any thread may call them; they wait on the disk and report failure by their results,
// throwing nothing but std::bad_alloc. The current directory is the process's, which every
// thread's relative paths resolve against: change it while no other thread uses one.
class MSGPASS_API Directory {
 public:
  // The process's current directory, of any length; empty when it cannot be read.
  static std::string current();
  // True when the current directory was changed.
  static bool setCurrent(const std::string& path);
  // True when `path` names an existing directory; a file gives false.
  static bool exists(const std::string& path);
  // Makes the last component only (mode 0777 before the umask). Inverted flag: false when
  // the directory was created, true when it was not (it exists, or its parent is missing).
  static bool create(const std::string& path);
  // Removes an empty directory. Inverted flag like create: false when removed.
  static bool remove(const std::string& path);
  // Names of the entries of `path` matching `pattern` ("*" any run, "?" any one character,
  // case-sensitive) that are not directories / that are directories, in the order the
  // system delivers them. "." and ".." are directories. Empty when nothing matches or
  // `path` cannot be read.
  static std::vector<std::string> listFiles(const std::string& path, const std::string& pattern);
  static std::vector<std::string> listDirectories(const std::string& path,
                                                  const std::string& pattern);
};

// Walks the entries that match join(path, pattern); the pattern is its last component.
// One search at a time: firstFile or firstDirectory ends any search still open. It holds the
// directory open until it runs out, close() is called or the object is destroyed.
// Names are bare entry names. A search that could not start has no entries.
// One thread at a time; the first and next calls wait on the disk and throw nothing but
// std::bad_alloc.
class MSGPASS_API DirectorySearch {
 public:
  DirectorySearch() = default;
  ~DirectorySearch() = default;
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;

  // The first matching entry that is not a directory, or empty.
  std::string firstFile(const std::string& path, const std::string& pattern);
  // The next such entry, or empty (also on every call after the search ran out).
  std::string nextFile();
  std::string firstDirectory(const std::string& path, const std::string& pattern);
  std::string nextDirectory();
  void close();

 private:
  std::string start(const std::string& path, const std::string& pattern, bool wantDirectory);
  std::string next(bool wantDirectory);

  detail::EntryReader reader_;
};

}  // namespace FileSystem
