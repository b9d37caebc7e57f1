#pragma once

#include <cstdint>
#include <string>

#include "support/Export.h"

namespace FileSystem {

// A snapshot of one directory entry, taken at construction: name, size, last-write time
// and attribute flags, with comparisons for sorting and selecting files. The last
// component of fileSpec may hold the wildcards "*" and "?"; the first matching entry is
// used. Not copied, like the search it stands for. The constructor waits on the disk and
// reports failure by `good`; the queries only read the snapshot, from any number of threads.
class MSGPASS_API FileInfo {
 public:
  enum DateFormat { dateAndTime = 0, timeOnly = 1, dateOnly = 2 };

  explicit FileInfo(const std::string& fileSpec);
  FileInfo(const FileInfo&) = delete;
  FileInfo& operator=(const FileInfo&) = delete;

  // Whether an entry was found; the other queries mean nothing when it was not.
  bool good() const;
  std::string name() const;
  uint64_t size() const;
  // The last-write time in local time: "MM/DD/YYYY", "hh:mm:ss" or both, one blank apart.
  // Any format other than timeOnly or dateOnly gives both.
  std::string date(DateFormat format) const;

  bool isArchive() const;
  bool isCompressed() const;
  bool isDirectory() const;
  bool isEncrypted() const;
  bool isHidden() const;
  bool isNormal() const;
  bool isOffline() const;
  bool isReadOnly() const;
  bool isSystem() const;
  bool isTemporary() const;

  // By name, byte by byte as unsigned characters: "B" sorts before "a".
  bool operator==(const FileInfo& other) const;
  bool operator<(const FileInfo& other) const;
  bool operator>(const FileInfo& other) const;
  // By last-write time.
  bool earlier(const FileInfo& other) const;
  bool later(const FileInfo& other) const;
  // By size.
  bool smaller(const FileInfo& other) const;
  bool larger(const FileInfo& other) const;

 private:
  // What a search reports of an entry. Times are 100-nanosecond units since
  // 1601-01-01 UTC; the attribute word uses the bit values of the tests above.
  struct FindData {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t size = 0;
    std::string name;
  };

  bool hasAttribute(uint32_t bit) const;

  bool good_ = false;
  FindData data_;
};

}  // namespace FileSystem
