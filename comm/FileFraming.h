#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "message/Message.h"
#include "support/Console.h"
#include "support/StringHelpers.h"

// How a file travels on a connection, in one place for both sides. Each block is preceded by a
// header: the posted message's text form with "content-length" set to the block's length, then
// one terminator byte. A header whose "content-length" is 0, or that has none, ends the file and
// is followed by its terminator and no block. A receiver takes nothing else: a length that is
// empty, signed, not decimal or beyond its bound, or another terminator byte, is a broken frame.
// Text only: any thread, nothing waits.
namespace MsgPassingCommunication::FileFraming {

constexpr size_t BlockSize = 1024;  // the largest block a sender produces
constexpr char HeaderTerminator = '\0';

inline bool endsFile(const Message& header) {
  return header.contentLength() == 0;
}

// The block length a received header announces, into `length`: false unless its
// "content-length" is made of decimal digits only, after blanks that lead it as they may lead
// any value ("content-length: 5"), and is at most `most`. A header without one announces 0, as
// the end of the file: a sender never leaves it out, and its terminator still has to follow.
inline bool blockLength(const Message& header, size_t most, size_t& length) {
  if (!header.containsKey("content-length")) {
    length = 0;
    return true;
  }
  const std::string text = header.value("content-length");
  size_t at = 0;
  while (at < text.size() && Utilities::isBlank(text[at])) ++at;
  if (at == text.size()) return false;
  size_t n = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    const size_t digit = static_cast<size_t>(c - '0');
    if (digit > most || n > (most - digit) / 10) return false;  // n * 10 + digit > most
    n = n * 10 + digit;
  }
  length = n;
  return true;
}

// ---- The encoder: a posted file's message and its bytes to frames.

// Where a block ends in a destination's stream, and how much of its file is sent then.
struct BlockMark {
  uint64_t at;
  uint64_t sent;
  bool last;  // the closing header
};

// Frames one file for the wire: reads it in large pieces and emits, for every block of at most
// BlockSize bytes, its header, the terminator byte and the block, then the closing zero-length
// header. The header of a full block is built once. Owns the open file; one thread at a time
// (the send thread), writing to `console` the lines of a message marked "verbose".
class FileSource {
 public:
  static constexpr size_t PieceSize = size_t{64} * 1024;  // read from the file at once

  FileSource(Message msg, std::ifstream in, Utilities::Console& console);
  // From now on, notes in `marks` where each block ends in the stream.
  void track(std::deque<BlockMark>* marks) { marks_ = marks; }
  // Appends frames to `out`, whose first byte is at stream offset `base`, until about `budget`
  // bytes were added or the file has ended; true once the closing header is out.
  bool appendTo(std::string& out, size_t budget, uint64_t base);
  Message& message() { return msg_; }

 private:
  void appendHeader(std::string& out, size_t n);

  Message msg_;
  std::ifstream in_;
  Utilities::Console& console_;
  bool verbose_;
  std::vector<char> piece_;
  std::string fullHeader_;
  bool finished_ = false;
  uint64_t sent_ = 0;
  std::deque<BlockMark>* marks_ = nullptr;
};

// ---- The decoder: frames back to blocks, resumable at any byte.

}  // namespace MsgPassingCommunication::FileFraming
