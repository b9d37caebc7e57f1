#pragma once

#include <string>

namespace FileSystem::detail {

// The file layer takes "/" and "\\" as separators alike; the system takes only "/".
inline std::string nativePath(std::string spec) {
  for (char& c : spec) {
    if (c == '\\') c = '/';
  }
  return spec;
}

}  // namespace FileSystem::detail
