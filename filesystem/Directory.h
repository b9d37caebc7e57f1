#pragma once

#include <string>

namespace FileSystem {

// Operations on directories; all stateless. Paths take "/" or "\\" as separators.
class Directory {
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
};

}  // namespace FileSystem
