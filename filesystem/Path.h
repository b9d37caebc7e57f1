#pragma once

#include <string>

#include "support/Export.h"

namespace FileSystem {

// Text operations on file specifications. Either "/" or "\\" separates components, and
// both may occur in one text; "the last separator" is the last "/" if there is one,
// otherwise the last "\\". All functions are stateless: any thread may call them, none waits,
// and only std::bad_alloc is thrown. `fullPath` alone reads the process's current directory.
class MSGPASS_API Path {
 public:
  // `path` and `name` joined by one separator, the kind `path` already uses ("/" if none).
  static std::string join(const std::string& path, const std::string& name);
  // The last component; without the extension it ends at the component's first dot.
  static std::string fileName(const std::string& fileSpec, bool withExtension = true);
  // Everything up to and including the last separator, or "." when there is none.
  static std::string directoryPart(const std::string& fileSpec);
  // The lower-cased text after the last dot, or empty when that dot is not in the last
  // component or there is none.
  static std::string extension(const std::string& fileSpec);
  // Only A-Z and a-z change; every other byte is copied as it is.
  static std::string toLower(const std::string& text);
  static std::string toUpper(const std::string& text);

  // The absolute, "/"-separated form of `fileSpec`. "." and ".." are resolved as text
  // against the current directory, so the path need not exist; ".." above the root
  // stays at the root, and a trailing separator is kept. Empty when `fileSpec` is empty,
  // or relative while the current directory cannot be read.
  static std::string fullPath(const std::string& fileSpec);
};

}  // namespace FileSystem
