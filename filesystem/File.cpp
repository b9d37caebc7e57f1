/*
 * Implements a checked byte sequence and a file object that holds at most one stream, for input or
 * for output. Opening picks the stream and records direction and type; each instance read or write
 * first checks these and throws on misuse, then moves single characters. The good flag is separate
 * from the stream's own state: it is refreshed from the stream by isGood, which also ends the line
 * and whole-file loops. The static operations use no stream of the object and go straight to the
 * file system with converted paths.
 */
#include "filesystem/File.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "filesystem/NativePath.h"

namespace FileSystem {

namespace {

// A fixed set of six characters, independent of the locale and usable with negative char values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// False also when stat fails, so open still tries a missing path and lets the stream report the
// failure.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Block::Block(size_t size) : bytes_(size, 0) {}

Block::Block(const Byte* first, const Byte* last) {
  if (first != nullptr && last > first) bytes_.assign(first, last);
}

// The index is unsigned, so a negative argument becomes a huge value and is rejected as well.
Byte& Block::operator[](size_t i) {
  if (i >= bytes_.size()) throw std::runtime_error("index out of range in Block");
  return bytes_[i];
}

Byte Block::operator[](size_t i) const {
  if (i >= bytes_.size()) throw std::runtime_error("index out of range in Block");
  return bytes_[i];
}

void Block::push_back(Byte b) {
  bytes_.push_back(b);
}

size_t Block::size() const {
  return bytes_.size();
}

bool Block::operator==(const Block& other) const {
  return bytes_ == other.bytes_;
}

bool Block::operator!=(const Block& other) const {
  return !(*this == other);
}

File::File(const std::string& fileSpec) : name_(fileSpec) {}

bool File::open(Direction direction, Type type) {
  direction_ = direction;
  // Linux streams treat text and binary alike; the type matters because checkRead and checkWrite
  // compare against it.
  type_ = type;
  good_ = true;
  // Two streams on one name would read what the other truncated.
  in_.reset();
  out_.reset();
  const std::string path = detail::nativePath(name_);
  if (direction == out) {
    out_ = std::make_unique<std::ofstream>(
        path, type == binary ? std::ios::out | std::ios::binary : std::ios::out);
    if (!out_->good()) {
      good_ = false;
      out_.reset();
    }
  } else {
    // The system opens a directory for reading; the reads would only fail later.
    if (!isDirectory(path)) {
      in_ = std::make_unique<std::ifstream>(
          path, type == binary ? std::ios::in | std::ios::binary : std::ios::in);
    }
    // For a directory no stream was made, so the null test has to come before good().
    if (!in_ || !in_->good()) {
      good_ = false;
      in_.reset();
    }
  }
  return good_;
}

// Here the flag can only fall. Once false it stays false until open sets it again, even if clear
// has reset the stream.
bool File::isGood() {
  if (!good_) return false;
  if (in_) return good_ = in_->good();
  if (out_) return good_ = out_->good();
  return false;
}

void File::clear() {
  if (in_) in_->clear();
  if (out_) out_->clear();
}

void File::flush() {
  if (out_ && out_->good()) out_->flush();
}

// May be called repeatedly: the second time there is no stream left to flush.
void File::close() {
  flush();
  in_.reset();
  out_.reset();
  good_ = false;
}

// The order decides which text is thrown. After opening for output in_ is null, so a read reports
// "input stream not open". A stream that has hit its end is no longer good, so a further read
// throws too.
void File::checkRead(bool wantBinary) const {
  if (!in_ || !in_->good()) throw std::runtime_error("input stream not open");
  if (wantBinary && type_ != binary) throw std::runtime_error("reading binary from text file");
  if (!wantBinary && type_ == binary) {
    throw std::runtime_error("getting text line from binary file");
  }
  if (direction_ == out) throw std::runtime_error("reading output file");
}

void File::checkWrite(bool wantBinary) const {
  if (!out_ || !out_->good()) throw std::runtime_error("output stream not open");
  if (wantBinary && type_ != binary) throw std::runtime_error("writing binary to text file");
  if (!wantBinary && type_ == binary) {
    throw std::runtime_error("writing text line to binary file");
  }
  if (direction_ == in) throw std::runtime_error("writing input file");
}

std::string File::readLine(bool keepNewline) {
  checkRead(false);
  std::string store;
  char c = 0;
  while (true) {
    in_->get(c);
    // Tested before c is used, because a failed get delivers no new character. From "ab\ncd" the
    // calls return "ab" and "cd", and the third one throws; after a final newline one more call
    // returns an empty line first.
    if (!isGood()) return store;
    if (c != '\n') {
      store += c;
      continue;
    }
    if (keepNewline) store += c;
    return store;
  }
}

std::string File::readAll(bool keepNewlines) {
  std::string store;
  while (isGood()) {
    store += readLine(keepNewlines);
    // The blank also follows the last line: without kept newlines "a\nb" gives "a b ". An empty
    // line adds nothing, since the text already ends in a blank.
    if (!store.empty() && !isSpace(store.back())) store += ' ';
  }
  return store;
}

Block File::readBlock(size_t size) {
  checkRead(true);
  Block block;
  char c = 0;
  for (size_t i = 0; i < size; ++i) {
    in_->get(c);
    // The end shows only once a get fails, so the test stands between reading and storing.
    if (!in_->good()) break;
    block.push_back(c);
  }
  return block;
}

// The caller's buffer must have room for length bytes; no terminating zero is added.
size_t File::readBuffer(size_t length, char* buffer) {
  checkRead(true);
  size_t count = 0;
  char c = 0;
  while (count < length) {
    in_->get(c);
    if (!in_->good()) break;
    buffer[count++] = c;
  }
  return count;
}

void File::writeLine(const std::string& line, bool addNewline) {
  checkWrite(false);
  for (char c : line) out_->put(c);
  if (addNewline) out_->put('\n');
  // If this flush fails the stream turns bad, and the next write throws in checkWrite.
  out_->flush();
}

void File::writeBlock(const Block& block) {
  checkWrite(true);
  if (!out_->good()) return;
  for (size_t i = 0; i < block.size(); ++i) out_->put(block[i]);
}

void File::writeBuffer(size_t length, const char* buffer) {
  checkWrite(true);
  // Stops at the first refused character. Accepted ones may wait in the stream's buffer until a
  // flush or close.
  for (size_t i = 0; i < length && out_->good(); ++i) out_->put(buffer[i]);
}

bool File::exists(const std::string& fileSpec) {
  struct stat st {};
  // stat follows links, so a dangling link does not exist by this test.
  return ::stat(detail::nativePath(fileSpec).c_str(), &st) == 0;
}

bool File::copy(const std::string& source, const std::string& target, bool failIfExists) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool copied = fs::copy_file(
      detail::nativePath(source), detail::nativePath(target),
      failIfExists ? fs::copy_options::none : fs::copy_options::overwrite_existing, ec);
  return copied && !ec;
}

bool File::remove(const std::string& fileSpec) {
  // Given a link, unlink deletes the link and leaves its target alone.
  return ::unlink(detail::nativePath(fileSpec).c_str()) == 0;
}

}  // namespace FileSystem
