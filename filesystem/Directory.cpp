#include "filesystem/Directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "filesystem/NativePath.h"

namespace FileSystem {

std::string Directory::current() {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  return ec ? std::string() : dir;
}

bool Directory::setCurrent(const std::string& path) {
  return ::chdir(detail::nativePath(path).c_str()) == 0;
}

bool Directory::exists(const std::string& path) {
  struct stat st {};
  return ::stat(detail::nativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Directory::create(const std::string& path) {
  return ::mkdir(detail::nativePath(path).c_str(), 0777) != 0;
}

bool Directory::remove(const std::string& path) {
  return ::rmdir(detail::nativePath(path).c_str()) != 0;
}

}  // namespace FileSystem
