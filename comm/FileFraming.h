#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filesystem/ContainedFile.h"
#include "message/Message.h"
#include "support/Console.h"
#include "support/Digest.h"
#include "support/Export.h"
#include "support/StringHelpers.h"

// How a file travels on a connection, in one place for both sides. Each block is preceded by a
// header: the posted message's text form with "content-length" set to the block's length, then
// one terminator byte. A header whose "content-length" is 0, or that has none, ends the file and
// is followed by its terminator and no block. A receiver takes nothing else: a length that is
// empty, signed, not decimal or beyond its bound, or another terminator byte, is a broken frame.
// PROTOCOL.md describes the same frames for people. The rules and the decoder work on bytes
// alone; the encoder reads its file. Each object belongs to one thread at a time; nothing waits
// on the network.
namespace MsgPassingCommunication::FileFraming {

constexpr size_t BlockSize = 1024;  // the largest block a sender produces
constexpr char HeaderTerminator = '\0';
// Acknowledged delivery: the closing header's digest of the whole file, "xxh64:<16 hex>".
constexpr const char* DigestKey = "digest";

// The frames a file of `size` bytes goes out in: its blocks and the closing header.
inline uint64_t framesFor(uint64_t size) {
  return (size + BlockSize - 1) / BlockSize + 1;
}
// Those of the file a posted message names in the send directory, as it is now (1 when it
// cannot be looked at).
uint64_t framesOf(const Message& msg);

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

// Digests a file (XXH64) on a thread of its own, reading it again, so that the thread that
// sends it pays nothing for the digest. Destruction stops the thread, within a piece, and joins
// it.
class FileDigest {
 public:
  // False when no thread could be had.
  bool start(const std::string& path);
  ~FileDigest();
  // Waits for the end of the file: its digest's hex, or empty when it could not be read.
  std::string hex();

 private:
  void run(const std::string& path);

  std::atomic<bool> stop_{false};
  std::string hex_;
  std::thread thread_;
};

// Frames one file for the wire: reads it in large pieces and emits, for every block of at most
// BlockSize bytes, its header, the terminator byte and the block, then the closing zero-length
// header. The header of a full block is built once. Owns the open file; one thread at a time
// (the send thread), writing to `console` the lines of a message marked "verbose".
class FileSource {
 public:
  static constexpr size_t PieceSize = size_t{64} * 1024;  // read from the file at once

  FileSource(Message msg, FileSystem::Descriptor in, Utilities::Console& console);
  // Acknowledged delivery: frames from block `fromBlock` on (the blocks before were
  // acknowledged), and ends the file with "digest:xxh64:<hex>" of all its bytes in the closing
  // header. A large file, at `path`, is digested on a thread of its own, a small one here (the
  // bytes before `fromBlock` read for it). False when the file is shorter now than those
  // blocks.
  bool resumeAt(uint64_t fromBlock, const std::string& path);
  // Files from this size on are digested on a thread of their own.
  static constexpr uint64_t DigestApart = uint64_t{1} << 20;
  // Headers appended so far, the closing one included: acknowledged delivery numbers each.
  uint64_t frames() const { return frames_; }
  // From now on, notes in `marks` where each block ends in the stream.
  void track(std::deque<BlockMark>* marks) { marks_ = marks; }
  // Appends frames to `out`, whose first byte is at stream offset `base`, until about `budget`
  // bytes were added or the file has ended; true once the closing header is out.
  bool appendTo(std::string& out, size_t budget, uint64_t base);
  // The frames of the next whole blocks as pieces for one gathered send, the blocks straight
  // from the file's pages (mapped a window at a time), so they are copied once, into the
  // kernel: at most `most` pieces, of about `bytes`, starting where the last send stopped.
  // How many; 0 when the rest goes by appendTo: less than a block is left of the file as it
  // was at the first call, or it could not be mapped, or the file is digested or traced.
  // `took` must then hear what the kernel took of them.
  size_t gather(iovec* pieces, size_t most, size_t bytes);
  // `n` bytes of the pieces gathered went out, the first at stream offset `base`.
  void took(size_t n, uint64_t base);
  // A frame went out in part: only `gather` may go on with it.
  bool midFrame() const { return partial_ != 0; }
  Message& message() { return msg_; }

 private:
  // A read-only mapping of part of the file, released with it.
  struct Window {
    const char* at = nullptr;
    uint64_t from = 0;  // the file offset it starts at
    size_t length = 0;
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() { unmap(); }
    bool holds(uint64_t offset, size_t n) const {
      return at != nullptr && offset >= from && offset + n <= from + length;
    }
    void unmap();
  };
  // Mapped at most this much at a time: the pages a sending file keeps mapped stay few.
  static constexpr uint64_t WindowSize = uint64_t{4} << 20;
  bool mapWindow(uint64_t offset);

  // Frames the next piece of the file at the end of `out`; false when the file ended in it,
  // its last short block's bytes in `rest` (the frames laid out past them dropped).
  bool appendPiece(std::string& out, uint64_t base, std::string& rest);
  // The last short block, if any, and the closing header.
  void appendEnd(std::string& out, uint64_t base, const std::string& rest);
  void appendHeader(std::string& out, size_t n);
  void countFrame();
  // Reads into `iov` from offset_ on until it is full or the file ends; the bytes read.
  size_t readInto(iovec* iov, size_t count);

  Message msg_;
  FileSystem::Descriptor in_;
  uint64_t offset_ = 0;  // where the next read starts
  // Gathering: the frame under way, bytes of which have gone out; the file's size at the
  // first gather, blocks beyond which go by appendTo; its window.
  size_t partial_ = 0;
  uint64_t size_ = 0;
  bool sized_ = false;
  bool unmappable_ = false;
  std::string headed_;  // a full block's header and its terminator
  Window window_;
  Utilities::Console& console_;
  bool verbose_;
  std::vector<char> piece_;
  bool finished_ = false;
  uint64_t sent_ = 0;
  uint64_t frames_ = 0;
  bool digest_ = false;
  Utilities::Xxh64 hash_;              // digested here
  std::unique_ptr<FileDigest> apart_;  // or there
  std::deque<BlockMark>* marks_ = nullptr;
};

// ---- The decoder: frames back to blocks, resumable at any byte.

// What a Decoder stopped at.
enum class Step {
  More,    // every byte given is taken: give the next ones
  Header,  // a header is whole (header(), headerText(), length())
  Block,   // piece() holds the next bytes of the block under way
  End,     // the file is whole: its last header and that header's terminator came
  Broken,  // fault() tells why; no byte after the one that broke it is taken
};

// Why a frame is broken; what it holds of a receiver's limits has its own fault.
enum class Fault {
  None,
  Length,             // "content-length" not plain decimal, or beyond the bound on one block
  Terminator,         // a header followed by another byte than HeaderTerminator
  OtherFile,          // a header naming another file than the first did
  TooManyAttributes,  // a header of more attribute lines than allowed
  TooLong,            // no header end within the bound on one header
};

struct Bounds {
  size_t block = BlockSize;  // longest block
  size_t header = SIZE_MAX;  // longest header text; never 0
  size_t attributes = 0;     // most attribute lines in a header; 0: no bound
};

// Reads one file's frames from its bytes in pieces of any size: fed one byte at a time or all at
// once, it stops at the same steps with the same results, and at a broken frame it stops on the
// byte that breaks it. A header equal to the one before is not parsed again. A header is kept
// while it arrives in pieces, up to Bounds::header bytes; one that comes whole in one piece, and
// every block, is handed out as a view of the bytes given. One decoder per file and thread.
class MSGPASS_API Decoder {
 public:
  // At the file's first header.
  explicit Decoder(const Bounds& bounds) : bounds_(bounds) {}
  // Past the file's first header, read from `text` (or from nothing: "") and parsed as `header`:
  // at its terminator, or broken when its length is.
  Decoder(const Bounds& bounds, Message header, std::string_view text);

  // Takes bytes off the front of `bytes` up to the next step.
  Step next(std::string_view& bytes);

  // The last whole header, its text, and the block length it announced.
  const Message& header() const { return header_; }
  const std::string& headerText() const { return previous_; }
  size_t length() const { return length_; }
  // On Step::Block: bytes of the block, a view of the bytes given.
  std::string_view piece() const { return piece_; }
  Fault fault() const { return fault_; }
  // Bytes taken since the start.
  std::uint64_t position() const { return position_; }
  // Whether a header is under way (or due): the reader then finds its end. Else the bytes the
  // terminator or the block still needs, 0 once the file is whole or broken.
  bool wantsHeader() const { return state_ == State::Header; }
  size_t wanted() const;

 private:
  enum class State { Header, Terminator, Block, End, Broken };

  Step readHeader(std::string_view& bytes);
  Step headerDone(std::string_view text);
  Step broken(Fault fault);
  void take(std::string_view& bytes, size_t n);

  Bounds bounds_;
  State state_ = State::Header;
  Fault fault_ = Fault::None;
  Message header_;
  std::string fileName_;
  bool first_ = true;     // no header read yet
  std::string previous_;  // the last whole header's text
  std::string pending_;   // a header under way that came in pieces
  size_t length_ = 0;     // of the block the last header announced
  size_t remaining_ = 0;  // of the block under way
  std::string_view piece_;
  std::uint64_t position_ = 0;
};

}  // namespace MsgPassingCommunication::FileFraming
