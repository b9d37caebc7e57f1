/*
 * Splits, joins and normalises file specifications as plain text. The functions that cut at a
 * separator search the string directly and accept both kinds, while fullPath first converts
 * everything to "/" and rebuilds the path from a list of components. Only fullPath asks the system
 * for anything, namely the current directory for a relative path.
 */
#include "filesystem/Path.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/NativePath.h"

namespace FileSystem {

namespace {

// A "/" wins even when a "\\" comes later: "a/b\\c" gives 1, not 3. The result is npos when
// neither occurs.
size_t lastSeparator(const std::string& text) {
  const size_t slash = text.rfind('/');
  return slash != std::string::npos ? slash : text.rfind('\\');
}

// Appends the components of the "/"-separated `text` to `parts`, resolving "." and "..".
void addComponents(std::string_view text, std::vector<std::string_view>& parts) {
  // The stored parts are views into the caller's string, which must outlive `parts`.
  while (!text.empty()) {
    const size_t end = text.find('/');
    const std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to remove, ".." is dropped, which keeps the path at the root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
}

}  // namespace

std::string Path::join(const std::string& path, const std::string& name) {
  if (path.empty()) return name;  // no directory: the name stays relative
  if (path.back() == '/' || path.back() == '\\') return path + name;
  if (path.find('/') != std::string::npos) return path + "/" + name;
  if (path.find('\\') != std::string::npos) return path + "\\" + name;
  return path + "/" + name;
}

std::string Path::fileName(const std::string& fileSpec, bool withExtension) {
  const size_t sep = lastSeparator(fileSpec);
  const size_t start = sep == std::string::npos ? 0 : sep + 1;
  if (withExtension) return fileSpec.substr(start);
  // The search starts at the last component, so dots in directories are skipped. For
  // "D:/dir/report.final.txt" start is 7 and dot is 13, giving the 6 characters "report".
  const size_t dot = fileSpec.find('.', start);
  if (dot == std::string::npos) return fileSpec.substr(start);
  return fileSpec.substr(start, dot - start);
}

std::string Path::directoryPart(const std::string& fileSpec) {
  const size_t sep = lastSeparator(fileSpec);
  if (sep == std::string::npos) return ".";
  return fileSpec.substr(0, sep + 1);
}

std::string Path::extension(const std::string& fileSpec) {
  // npos is the largest size_t, so std::max may be used below only when both separators were
  // found.
  const size_t s = fileSpec.rfind('/');
  const size_t b = fileSpec.rfind('\\');
  const size_t d = fileSpec.rfind('.');
  // A dot before the last separator of either kind is not in the last component. (Taking
  // the earlier of the two separators would let an extension such as "b/c" through.)
  const size_t m = s == std::string::npos ? b : (b == std::string::npos ? s : std::max(s, b));
  if (m != std::string::npos && d != std::string::npos && d < m) return "";
  if (d != std::string::npos) return toLower(fileSpec.substr(d + 1));
  return "";
}

std::string Path::toLower(const std::string& text) {
  std::string temp;
  temp.reserve(text.size());
  // Comparing ranges keeps the result independent of the locale and leaves bytes above 127 alone,
  // even where char is signed.
  for (char c : text) temp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return temp;
}

std::string Path::toUpper(const std::string& text) {
  std::string temp;
  temp.reserve(text.size());
  for (char c : text) temp += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return temp;
}

std::string Path::fullPath(const std::string& fileSpec) {
  if (fileSpec.empty()) return "";
  // Converted first, so the tests of the first and last character need to look only for "/".
  const std::string native = detail::nativePath(fileSpec);
  std::string base;
  if (native.front() != '/') {
    std::error_code ec;
    base = std::filesystem::current_path(ec).string();
    if (ec || base.empty()) return "";
  }
  std::vector<std::string_view> parts;
  addComponents(base, parts);
  addComponents(native, parts);
  std::string result;
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  // Every component cancelled out, as in "/..". Returning here also keeps "/" from becoming "//"
  // below.
  if (result.empty()) return "/";
  if (native.back() == '/') result += '/';
  return result;
}

}  // namespace FileSystem
