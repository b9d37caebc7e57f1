/*
 * Directory calls on paths that are first put into native form, and a search that lists entries by
 * kind. A search opens one reader on the path joined with the pattern, then pulls entries from it
 * until one is of the wanted kind; an empty name means there are no more. The list functions run
 * such a search to its end and collect the names.
 */
#include "filesystem/Directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "filesystem/NativePath.h"
#include "filesystem/Path.h"

namespace FileSystem {

std::string Directory::current() {
  // The error_code overload keeps a failure, such as a current directory that has been removed,
  // from throwing; the caller gets an empty string.
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  return ec ? std::string() : dir;
}

bool Directory::setCurrent(const std::string& path) {
  // The current directory belongs to the whole process, so this changes how relative paths resolve
  // in every thread.
  return ::chdir(detail::nativePath(path).c_str()) == 0;
}

bool Directory::exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as one; a path that cannot be examined
  // gives false.
  return ::stat(detail::nativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Directory::create(const std::string& path) {
  return ::mkdir(detail::nativePath(path).c_str(), 0777) != 0;
}

bool Directory::remove(const std::string& path) {
  return ::rmdir(detail::nativePath(path).c_str()) != 0;
}

std::vector<std::string> Directory::listFiles(const std::string& path, const std::string& pattern) {
  // Stays empty both when nothing matches and when the search cannot be opened; the caller cannot
  // tell these apart.
  std::vector<std::string> files;
  DirectorySearch search;
  std::string name = search.firstFile(path, pattern);
  while (!name.empty()) {
    files.push_back(name);
    name = search.nextFile();
  }
  return files;
}

std::vector<std::string> Directory::listDirectories(const std::string& path,
                                                    const std::string& pattern) {
  std::vector<std::string> dirs;
  DirectorySearch search;
  std::string name = search.firstDirectory(path, pattern);
  while (!name.empty()) {
    dirs.push_back(name);
    name = search.nextDirectory();
  }
  return dirs;
}

std::string DirectorySearch::firstFile(const std::string& path, const std::string& pattern) {
  return start(path, pattern, false);
}

std::string DirectorySearch::nextFile() {
  return next(false);
}

std::string DirectorySearch::firstDirectory(const std::string& path, const std::string& pattern) {
  return start(path, pattern, true);
}

std::string DirectorySearch::nextDirectory() {
  return next(true);
}

void DirectorySearch::close() {
  reader_.close();
}

std::string DirectorySearch::start(const std::string& path, const std::string& pattern,
                                   bool wantDirectory) {
  if (!reader_.open(detail::nativePath(Path::join(path, pattern)))) return "";
  return next(wantDirectory);
}

std::string DirectorySearch::next(bool wantDirectory) {
  detail::EntryReader::Entry entry;
  // Entries of the other kind are consumed, not kept. With a.txt, sub and b.txt read in that
  // order, two file calls return a.txt and b.txt, and a directory call after them no longer finds
  // sub.
  while (reader_.next(entry)) {
    if (entry.isDirectory == wantDirectory) return entry.name;
  }
  return "";
}

}  // namespace FileSystem
