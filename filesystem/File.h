#pragma once

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/Export.h"

namespace FileSystem {

using Byte = char;

// A growable sequence of bytes whose index is checked against its size.
class MSGPASS_API Block {
 public:
  explicit Block(size_t size = 0);
  // The bytes of [first, last); empty when last does not lie after first.
  Block(const Byte* first, const Byte* last);

  // Throws std::runtime_error "index out of range in Block" when i >= size().
  Byte& operator[](size_t i);
  Byte operator[](size_t i) const;
  void push_back(Byte b);
  size_t size() const;
  bool operator==(const Block& other) const;
  bool operator!=(const Block& other) const;

 private:
  std::vector<Byte> bytes_;
};

// One named file, opened for input or for output, as text or binary, and read or written
// by lines, Blocks or caller-owned buffers, one character at a time.
//
// Every misuse throws std::runtime_error with one of eight fixed texts; the checks of a
// read or write run in a fixed order: is the stream open and good, does the type fit,
// does the direction fit. Failing to open is reported by open's result instead.
// The File owns its one stream (close, a failed open, a new open and destruction release
// it); it may be moved, not copied. Paths take "/" or "\\" as separators.
// One thread at a time; opening, reading, writing, flushing and closing wait on the disk. A
// write the system refuses (a full disk) is not reported by that write: the good flag turns
// false and the next read or write throws. The static functions may be called from any thread
// and throw nothing but std::bad_alloc.
class MSGPASS_API File {
 public:
  enum Direction { in = 0, out = 1 };
  enum Type { text = 0, binary = 1 };

  // Touches no file: no stream, direction in, type text, good flag true.
  explicit File(const std::string& fileSpec);

  // Output is created or truncated. A stream left open by an earlier open is closed first.
  // A directory cannot be opened. Returns the good flag.
  bool open(Direction direction, Type type);
  // The good flag, refreshed from the open stream; false when there is no stream.
  bool isGood();
  // Resets the open stream's state; the good flag stays as it is until the next open.
  void clear();
  void flush();
  // Flushes, releases the stream and sets the good flag to false.
  void close();

  // One line; the newline is kept only with keepNewline. A carriage return is an ordinary
  // character. At the end of the file, what was read so far.
  std::string readLine(bool keepNewline);
  // The rest of the file; lines joined by one blank unless a line ends in white space.
  // Empty, not a throw, when no stream is open or the stream has failed.
  std::string readAll(bool keepNewlines);
  // Up to `size` bytes; shorter at the end of the file.
  Block readBlock(size_t size);
  // Up to `length` bytes into `buffer`; the count actually read.
  size_t readBuffer(size_t length, char* buffer);
  // Writes the line (and a newline with addNewline), then flushes.
  void writeLine(const std::string& line, bool addNewline);
  // The block and buffer writes do not flush.
  void writeBlock(const Block& block);
  void writeBuffer(size_t length, const char* buffer);

  // True for an existing file or directory.
  static bool exists(const std::string& fileSpec);
  // Copies a regular file; with failIfExists an existing target makes it fail, without it
  // the target is overwritten. True on success; never throws.
  static bool copy(const std::string& source, const std::string& target, bool failIfExists);
  // Deletes a file (not a directory); true on success.
  static bool remove(const std::string& fileSpec);

 private:
  void checkRead(bool wantBinary) const;
  void checkWrite(bool wantBinary) const;

  std::string name_;
  std::unique_ptr<std::ifstream> in_;
  std::unique_ptr<std::ofstream> out_;
  Direction direction_ = in;
  Type type_ = text;
  bool good_ = true;
};

}  // namespace FileSystem
