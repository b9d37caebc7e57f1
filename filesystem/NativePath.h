#pragma once

#include <string>

namespace FileSystem::detail {

// The file layer takes "/" and "\\" as separators alike; the system takes only "/".
inline std::string nativePath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace FileSystem::detail
