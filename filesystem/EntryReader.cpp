#include "filesystem/EntryReader.h"

#include <sys/stat.h>

namespace FileSystem::detail {

bool matchesPattern(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;  // position of the last "*" seen
  size_t resume = 0;                     // where the name resumes when that "*" grows
  while (n < name.size()) {
    // A star is a wildcard even where the name holds a star itself.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool EntryReader::open(const std::string& searchPath) {
  close();
  const size_t slash = searchPath.rfind('/');
  if (slash == std::string::npos) {
    dirPath_.assign(1, '.');  // (assigning "." trips a false -Wrestrict in g++ 12 at -O3)
    pattern_ = searchPath;
  } else {
    dirPath_ = slash == 0 ? "/" : searchPath.substr(0, slash);
    pattern_ = searchPath.substr(slash + 1);
  }
  dir_.reset(::opendir(dirPath_.c_str()));
  return dir_ != nullptr;
}

bool EntryReader::next(Entry& entry) {
  while (dir_ && dotsDelivered_ < 2) {
    const char* dots = dotsDelivered_++ == 0 ? "." : "..";
    if (matchesPattern(pattern_, dots)) {
      entry.name = dots;
      entry.isDirectory = true;
      return true;
    }
  }
  while (dir_) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this reader's alone
    const dirent* item = ::readdir(dir_.get());
    if (item == nullptr) {
      dir_.reset();  // the search has run out; release the directory now
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == ".." || !matchesPattern(pattern_, name)) continue;
    entry.name = std::string(name);
    entry.isDirectory = isDirectory(entry.name, item->d_type);
    return true;
  }
  return false;
}

void EntryReader::close() {
  dir_.reset();
  dotsDelivered_ = 0;
}

std::string EntryReader::pathOf(const std::string& name) const {
  return dirPath_ == "/" ? "/" + name : dirPath_ + "/" + name;
}

bool EntryReader::isDirectory(const std::string& name, unsigned char type) const {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  // A link counts as what it points to; a dangling link is not a directory.
  struct stat st {};
  return ::stat(pathOf(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace FileSystem::detail
