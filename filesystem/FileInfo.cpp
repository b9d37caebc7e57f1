#include "filesystem/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "filesystem/EntryReader.h"
#include "filesystem/NativePath.h"
#include "filesystem/Path.h"

namespace FileSystem {

namespace {

// Attribute bits, valued as the find-data record's attribute word has them.
//
// How each is read from Linux:
//   readOnly    0x1     the owner may not write (no S_IWUSR in the mode)
//   hidden      0x2     the name starts with "." (but is not "." or "..")
//   system      0x4     no Linux flag: never set
//   directory   0x10    the file type is directory (a link counts as its target)
//   archive     0x20    no Linux flag: never set
//   normal      0x80    a regular file with no other bit set
//   temporary   0x100   no Linux flag: never set
//   compressed  0x800   statx reports STATX_ATTR_COMPRESSED (chattr +c)
//   offline     0x1000  no Linux flag: never set
//   encrypted   0x4000  statx reports STATX_ATTR_ENCRYPTED (fscrypt)
constexpr uint32_t readOnlyBit = 0x1;
constexpr uint32_t hiddenBit = 0x2;
constexpr uint32_t systemBit = 0x4;
constexpr uint32_t directoryBit = 0x10;
constexpr uint32_t archiveBit = 0x20;
constexpr uint32_t normalBit = 0x80;
constexpr uint32_t temporaryBit = 0x100;
constexpr uint32_t compressedBit = 0x800;
constexpr uint32_t offlineBit = 0x1000;
constexpr uint32_t encryptedBit = 0x4000;

// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr int64_t epochDifference = 11644473600;
constexpr int64_t ticksPerSecond = 10000000;

uint64_t toTicks(const statx_timestamp& t) {
  // Before 1601 is the earliest time the record can hold; times past its end are its latest.
  if (t.tv_sec < -epochDifference) return 0;
  const uint64_t seconds = static_cast<uint64_t>(t.tv_sec + epochDifference);
  constexpr uint64_t maxSeconds = UINT64_MAX / ticksPerSecond - 1;
  if (seconds > maxSeconds) return UINT64_MAX;
  return seconds * ticksPerSecond + t.tv_nsec / 100;
}

}  // namespace

FileInfo::FileInfo(const std::string& fileSpec) {
  const std::string native = detail::nativePath(fileSpec);
  const size_t slash = native.rfind('/');
  std::string target = native;
  data_.name = slash == std::string::npos ? native : native.substr(slash + 1);
  // Like a search, a name ending in a separator names no entry.
  if (data_.name.empty()) return;
  if (data_.name.find_first_of("*?") != std::string::npos) {
    detail::EntryReader reader;
    detail::EntryReader::Entry entry;
    if (!reader.open(native) || !reader.next(entry)) return;
    data_.name = entry.name;
    target = reader.pathOf(entry.name);
  }

  struct statx st {};
  const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  // A dangling link is still an entry: describe the link itself.
  if (::statx(AT_FDCWD, target.c_str(), 0, mask, &st) != 0 &&
      ::statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW, mask, &st) != 0) {
    return;
  }
  good_ = true;
  data_.size = st.stx_size;
  data_.creationTime = (st.stx_mask & STATX_BTIME) ? toTicks(st.stx_btime) : 0;
  data_.lastAccessTime = toTicks(st.stx_atime);
  data_.lastWriteTime = toTicks(st.stx_mtime);

  uint32_t attributes = 0;
  if (S_ISDIR(st.stx_mode)) attributes |= directoryBit;
  if (!(st.stx_mode & S_IWUSR)) attributes |= readOnlyBit;
  if (data_.name[0] == '.' && data_.name != "." && data_.name != "..") attributes |= hiddenBit;
  if (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_COMPRESSED) {
    attributes |= compressedBit;
  }
  if (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_ENCRYPTED) {
    attributes |= encryptedBit;
  }
  if (S_ISREG(st.stx_mode) && attributes == 0) attributes = normalBit;
  data_.attributes = attributes;
}

bool FileInfo::good() const {
  return good_;
}

std::string FileInfo::name() const {
  return Path::fileName(data_.name, true);
}

uint64_t FileInfo::size() const {
  return data_.size;
}

std::string FileInfo::date(DateFormat format) const {
  const std::time_t seconds = static_cast<std::time_t>(
      static_cast<int64_t>(data_.lastWriteTime / ticksPerSecond) - epochDifference);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "";
  char dateStr[32];
  char timeStr[32];
  std::snprintf(dateStr, sizeof dateStr, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900);
  std::snprintf(timeStr, sizeof timeStr, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                local.tm_sec);
  if (format == dateOnly) return dateStr;
  if (format == timeOnly) return timeStr;
  return std::string(dateStr) + " " + timeStr;
}

bool FileInfo::hasAttribute(uint32_t bit) const {
  return (data_.attributes & bit) != 0;
}

bool FileInfo::isArchive() const {
  return hasAttribute(archiveBit);
}
bool FileInfo::isCompressed() const {
  return hasAttribute(compressedBit);
}
bool FileInfo::isDirectory() const {
  return hasAttribute(directoryBit);
}
bool FileInfo::isEncrypted() const {
  return hasAttribute(encryptedBit);
}
bool FileInfo::isHidden() const {
  return hasAttribute(hiddenBit);
}
bool FileInfo::isNormal() const {
  return hasAttribute(normalBit);
}
bool FileInfo::isOffline() const {
  return hasAttribute(offlineBit);
}
bool FileInfo::isReadOnly() const {
  return hasAttribute(readOnlyBit);
}
bool FileInfo::isSystem() const {
  return hasAttribute(systemBit);
}
bool FileInfo::isTemporary() const {
  return hasAttribute(temporaryBit);
}

bool FileInfo::operator==(const FileInfo& other) const {
  return data_.name.compare(other.data_.name) == 0;
}

bool FileInfo::operator<(const FileInfo& other) const {
  return data_.name.compare(other.data_.name) < 0;
}

bool FileInfo::operator>(const FileInfo& other) const {
  return data_.name.compare(other.data_.name) > 0;
}

bool FileInfo::earlier(const FileInfo& other) const {
  return data_.lastWriteTime < other.data_.lastWriteTime;
}

bool FileInfo::later(const FileInfo& other) const {
  return data_.lastWriteTime > other.data_.lastWriteTime;
}

bool FileInfo::smaller(const FileInfo& other) const {
  return size() < other.size();
}

bool FileInfo::larger(const FileInfo& other) const {
  return size() > other.size();
}

}  // namespace FileSystem
