#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/Export.h"

namespace FileSystem::detail {

// "*" matches any run of bytes and "?" any one byte, over the whole name. Case matters,
// as it does for the names themselves on this system.
MSGPASS_API bool matchesPattern(std::string_view pattern, std::string_view name);

// One pass over the entries of a directory whose names match a pattern. The search path is
// "/"-separated; its last component is the pattern and the rest names the directory.
// "." and ".." come first, whether or not the system's listing holds them.
// One thread at a time; `open` and `next` wait on the disk. Failures are results.
class MSGPASS_API EntryReader {
 public:
  struct Entry {
    std::string name;
    bool isDirectory = false;
  };

  // False when the directory cannot be read; the reader then has no entries.
  bool open(const std::string& searchPath);
  // The next matching entry; false once there is none (and on every call after that).
  bool next(Entry& entry);
  void close();
  // The path of an entry of the open directory, for stat and friends.
  std::string pathOf(const std::string& name) const;

 private:
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };

  bool isDirectory(const std::string& name, unsigned char type) const;

  std::unique_ptr<DIR, Closer> dir_;
  std::string dirPath_;
  std::string pattern_;
  int dotsDelivered_ = 0;
};

}  // namespace FileSystem::detail
