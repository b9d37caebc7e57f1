/*
 * Turns a file into frames of header, terminator and block, and turns such bytes back into blocks.
 * The sending side has two routes that share the file offset, the frame count and the marks:
 * appendTo copies frames into a string, while gather points at mapped pages and took then moves
 * the state on. A file ends through appendTo, since only that route writes the closing header. The
 * receiving side is a state machine that goes from header to terminator to block and back, until a
 * zero length ends it or a fault stops it for good.
 */
#include "comm/FileFraming.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "comm/FilePaths.h"
#include "filesystem/Path.h"
#include "message/MessageText.h"

namespace MsgPassingCommunication::FileFraming {

// By framesFor, 2,500 bytes make three blocks and the closing header, so 4; an empty file has the
// closing header alone, so 1, the same as a failed look-up.
uint64_t framesOf(const Message& msg) {
  std::error_code failed;
  const uint64_t size = std::filesystem::file_size(
      FileSystem::Path::fullPath(FilePaths::shared().sendPath + "/" + msg.file()), failed);
  return failed ? 1 : framesFor(size);
}

// ---- The encoder.

FileSource::FileSource(Message msg, FileSystem::Descriptor in, Utilities::Console& console)
    : msg_(std::move(msg)),
      in_(std::move(in)),
      console_(console),
      verbose_(msg_.containsKey("verbose")),
      piece_(PieceSize) {
  // The full block's header is rendered here once; later changes to msg_, such as a shorter length
  // or the digest, do not reach headed_.
  msg_.contentLength(BlockSize);
  headed_ = msg_.toString() + HeaderTerminator;
}

bool FileDigest::start(const std::string& path) {
  try {
    thread_ = std::thread([this, path] { run(path); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// A std::thread destroyed while joinable ends the program, so the join is needed even when nobody
// asked for the digest.
FileDigest::~FileDigest() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

// The join also makes the other thread's write to hex_ visible here, which is why hex_ needs no
// lock. A second call finds nothing to join and returns the same text.
std::string FileDigest::hex() {
  if (thread_.joinable()) thread_.join();
  return hex_;
}

void FileDigest::run(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  std::vector<char> piece(FileSource::PieceSize);
  Utilities::Xxh64 hash;
  while (in && !stop_.load(std::memory_order_relaxed)) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read usually comes up short and fails the stream, yet its gcount bytes still belong
    // to the digest, so they are hashed before the loop tests the stream.
    hash.update(piece.data(), static_cast<size_t>(in.gcount()));
  }
  // Only a stream that reached its end yields a digest: a failed open or a read error does not set
  // eof, and a stopped run has not seen the whole file.
  if (in.eof() && !stop_.load(std::memory_order_relaxed)) hex_ = hash.hex();
}

// Expects a source that has sent nothing yet, since the skipping below reads on from offset_ as it
// stands. Setting digest_ also makes gather return 0, so the whole file goes by appendTo.
bool FileSource::resumeAt(uint64_t fromBlock, const std::string& path) {
  digest_ = true;
  std::error_code failed;
  const uint64_t size = std::filesystem::file_size(path, failed);
  if (!failed && size >= DigestApart) {
    auto apart = std::make_unique<FileDigest>();
    if (apart->start(path)) {
      apart_ = std::move(apart);
      offset_ = fromBlock * BlockSize;
      sent_ = offset_;
      return size >= offset_;
    }
  }
  // Without a digest thread, the skipped bytes must still pass through hash_, as the digest covers
  // the whole file. Resuming at block 100 skips 102,400 bytes: one read of 65,536 and one of
  // 36,864.
  uint64_t skip = fromBlock * BlockSize;
  while (skip > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(skip, piece_.size()));
    iovec into{piece_.data(), n};
    const size_t got = readInto(&into, 1);
    hash_.update(piece_.data(), got);
    if (got < n) return false;
    skip -= n;
  }
  sent_ = offset_;
  return true;
}

size_t FileSource::readInto(iovec* iov, size_t count) {
  size_t got = 0;
  while (count > 0) {
    const ssize_t n =
        ::preadv(in_.get(), iov, static_cast<int>(count), static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    // An error reads as the end, as a short file does: acknowledged delivery's digest tells.
    if (n <= 0) break;
    // Spreads a short read over the entries. With 1,500 bytes read into blocks of 1,024, the first
    // entry is done and the second moves on by 476, leaving 548 to fill.
    size_t left = static_cast<size_t>(n);
    got += left;
    offset_ += left;
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return got;
}

// The budget is tested only between pieces, so a call can overshoot it by nearly a full piece with
// its headers. Must not be called while midFrame() is true, as it starts with a fresh header.
bool FileSource::appendTo(std::string& out, size_t budget, uint64_t base) {
  const size_t start = out.size();
  std::string rest;
  while (!finished_ && out.size() - start < budget) {
    if (!appendPiece(out, base, rest)) appendEnd(out, base, rest);
  }
  return finished_;
}

bool FileSource::appendPiece(std::string& out, uint64_t base, std::string& rest) {
  // A piece's frames are laid out first and the file read straight into their blocks, so its
  // bytes are copied once, by the kernel.
  constexpr size_t kBlocks = PieceSize / BlockSize;
  const size_t frame = headed_.size() + BlockSize;
  const size_t at = out.size();
  out.resize(at + kBlocks * frame);
  iovec iov[kBlocks];
  for (size_t i = 0; i < kBlocks; ++i) {
    char* f = out.data() + at + i * frame;
    std::memcpy(f, headed_.data(), headed_.size());
    iov[i] = {f + headed_.size(), BlockSize};
  }
  const size_t got = readInto(iov, kBlocks);
  // If 2,500 bytes were read, two blocks are whole and 452 bytes go to `rest`. A file that ends
  // exactly on a piece returns true here, and the next call reads nothing and leaves `rest` empty.
  const size_t whole = got / BlockSize;
  for (size_t i = 0; i < whole; ++i) {
    if (digest_ && !apart_) hash_.update(static_cast<const char*>(iov[i].iov_base), BlockSize);
    countFrame();
    sent_ += BlockSize;
    if (marks_ != nullptr) marks_->push_back({base + at + (i + 1) * frame, sent_, false});
  }
  if (got == PieceSize) return true;
  // The file ended within this piece: its last block, if short, gets a header of its own.
  rest.assign(out.data() + at + whole * frame + headed_.size(), got - whole * BlockSize);
  // Cuts off the frames laid out for blocks that did not fill; `rest` had to be copied out first,
  // since its bytes lie in the part cut.
  out.resize(at + whole * frame);
  return false;
}

void FileSource::appendEnd(std::string& out, uint64_t base, const std::string& rest) {
  if (!rest.empty()) {
    if (digest_ && !apart_) hash_.update(rest.data(), rest.size());
    appendHeader(out, rest.size());
    out += rest;
    sent_ += rest.size();
    if (marks_ != nullptr) marks_->push_back({base + out.size(), sent_, false});
  }
  // A file that could not be read again has no digest to check it by.
  const std::string hex = apart_ ? apart_->hex() : hash_.hex();
  // Set after the short block's header went out, so that only the closing header carries the
  // digest.
  if (digest_ && !hex.empty()) msg_.attribute(DigestKey, "xxh64:" + hex);
  appendHeader(out, 0);
  finished_ = true;
  if (marks_ != nullptr) marks_->push_back({base + out.size(), sent_, true});
}

void FileSource::Window::unmap() {
  if (at != nullptr) ::munmap(const_cast<char*>(at), length);
  at = nullptr;
  length = 0;
}

// mmap needs a page-aligned offset, so the window starts at a multiple of WindowSize: offset 5 MiB
// maps from 4 MiB. As WindowSize is a multiple of BlockSize, a block never straddles two windows.
// The old window goes first, so pieces gathered from it must no longer be in use.
bool FileSource::mapWindow(uint64_t offset) {
  window_.unmap();
  const uint64_t from = offset - offset % WindowSize;
  const size_t length = static_cast<size_t>(std::min(WindowSize, size_ - from));
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, in_.get(), static_cast<off_t>(from));
  if (at == MAP_FAILED) return false;
  ::madvise(at, length, MADV_SEQUENTIAL);
  window_.at = static_cast<const char*>(at);
  window_.from = from;
  window_.length = length;
  return true;
}

// Only describes what to send: offset_ and partial_ stay put until took, so calling it again
// without took yields the same frames.
size_t FileSource::gather(iovec* pieces, size_t most, size_t bytes) {
  if (finished_ || verbose_ || digest_ || unmappable_) return 0;
  if (!sized_) {
    struct stat st {};
    sized_ = true;
    if (::fstat(in_.get(), &st) != 0) {
      unmappable_ = true;
      return 0;
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  uint64_t at = offset_;
  size_t skip = partial_;
  size_t count = 0;
  size_t total = 0;
  // A frame may need two entries, header and block, so both must fit before it is started. `bytes`
  // is a soft limit, as the frame that crosses it is still added whole.
  while (count + 2 <= most && total < bytes && at + BlockSize <= size_) {
    if (!window_.holds(at, BlockSize)) {
      if (count > 0) break;  // the next send maps the next window
      // A frame under way lies in the window it began in, so this is at a frame's start.
      if (!mapWindow(at)) {
        unmappable_ = true;
        return 0;
      }
    }
    // Only the first frame can have a part already sent. If that part ends within the header, the
    // header's remainder goes first; if 100 bytes of the block are out too, only its last 924 are
    // gathered.
    if (skip < headed_.size()) {
      pieces[count++] = {const_cast<char*>(headed_.data()) + skip, headed_.size() - skip};
      total += headed_.size() - skip;
      skip = 0;
    } else {
      skip -= headed_.size();
    }
    pieces[count++] = {const_cast<char*>(window_.at + (at - window_.from) + skip),
                       BlockSize - skip};
    total += BlockSize - skip;
    skip = 0;
    at += BlockSize;
  }
  return count;
}

// With frames of 1,100 bytes, 300 of one already out and n = 2,000, the first 800 finish that
// frame, the next 1,100 finish another, and partial_ becomes 100. The marks fall at base + 800 and
// base + 1,900.
void FileSource::took(size_t n, uint64_t base) {
  const size_t frame = headed_.size() + BlockSize;
  uint64_t end = base;
  while (n > 0) {
    const size_t left = frame - partial_;
    if (n < left) {
      partial_ += n;
      return;
    }
    n -= left;
    end += left;
    partial_ = 0;
    offset_ += BlockSize;
    sent_ += BlockSize;
    ++frames_;
    if (marks_ != nullptr) marks_->push_back({end, sent_, false});
  }
}

void FileSource::countFrame() {
  if (verbose_) console_.write("\n  sending file block from \"" + msg_.file() + "\"");
  ++frames_;
}

void FileSource::appendHeader(std::string& out, size_t n) {
  countFrame();
  msg_.contentLength(n);
  msg_.appendTo(out);
  out += HeaderTerminator;
}

// ---- The decoder.

namespace {

// A header that names no file, or the file `fileName`; a closing header may leave out what the
// others carry.
bool namesFile(const Message& header, const std::string& fileName) {
  return !header.containsKey("sendingFile") || header.file() == fileName;
}

// Counts on the raw text, so that headerDone can refuse a header with too many lines before a
// Message is built from it.
size_t attributeLines(std::string_view text) {
  size_t n = 0;
  MessageText::forEachAttribute(text, [&n](std::string_view, std::string_view) { ++n; });
  return n;
}

}  // namespace

// fileName_ reads the member header_, not the moved-from parameter; this relies on header_ being
// declared before fileName_.
Decoder::Decoder(const Bounds& bounds, Message header, std::string_view text)
    : bounds_(bounds),
      state_(State::Terminator),
      header_(std::move(header)),
      fileName_(header_.file()),
      first_(false),
      previous_(text) {
  // The returned step is dropped, but the state stays Broken, so the first call of next reports
  // it.
  if (!blockLength(header_, bounds_.block, length_)) (void)broken(Fault::Length);
}

size_t Decoder::wanted() const {
  switch (state_) {
    case State::Terminator:
      return 1;
    case State::Block:
      return remaining_;
    default:
      return 0;
  }
}

void Decoder::take(std::string_view& bytes, size_t n) {
  bytes.remove_prefix(n);
  position_ += n;
}

Step Decoder::broken(Fault fault) {
  fault_ = fault;
  state_ = State::Broken;
  return Step::Broken;
}

Step Decoder::next(std::string_view& bytes) {
  switch (state_) {
    case State::Header:
      return readHeader(bytes);
    case State::Terminator: {
      if (bytes.empty()) return Step::More;
      const char terminator = bytes.front();
      // Taken before it is checked, so position() counts the byte that broke the frame.
      take(bytes, 1);
      if (terminator != HeaderTerminator) return broken(Fault::Terminator);
      if (length_ == 0) {
        state_ = State::End;
        return Step::End;
      }
      state_ = State::Block;
      remaining_ = length_;
      return next(bytes);  // the block's first bytes, or More
    }
    case State::Block: {
      if (bytes.empty()) return Step::More;
      // substr stops at whichever ends first, the block or the input: 600 bytes given for a block
      // of 1,024 come out as one piece and leave 424 to come.
      piece_ = bytes.substr(0, remaining_);
      take(bytes, piece_.size());
      remaining_ -= piece_.size();
      if (remaining_ == 0) state_ = State::Header;
      return Step::Block;
    }
    case State::End:
      return Step::End;
    case State::Broken:
      break;
  }
  return Step::Broken;
}

Step Decoder::readHeader(std::string_view& bytes) {
  if (bytes.empty()) return Step::More;
  const size_t had = pending_.size();
  if (had == 0) {
    // Whole in what was given, as a reader that finds header ends gives them: no copy.
    const std::string_view look = bytes.substr(0, bounds_.header);
    const size_t end = MessageText::end(look);
    if (end != std::string_view::npos) {
      const std::string_view text = bytes.substr(0, end);
      take(bytes, end);
      return headerDone(text);
    }
  }
  // `had` is always below the bound here, since reaching it without a header end breaks the frame
  // below; the subtraction cannot wrap.
  const size_t add = std::min(bytes.size(), bounds_.header - had);
  pending_.append(bytes.data(), add);
  const size_t end = MessageText::end(pending_, had);
  if (end != std::string_view::npos) {
    // The first `had` bytes were taken by earlier calls: with 40 kept and the end at 100, only 60
    // are taken now, and what follows stays for the next step.
    take(bytes, end - had);
    pending_.resize(end);
    // headerDone gets a view of pending_, so the clearing has to wait until it returns.
    const Step step = headerDone(pending_);
    pending_.clear();
    return step;
  }
  take(bytes, add);
  if (pending_.size() == bounds_.header) return broken(Fault::TooLong);
  return Step::More;
}

Step Decoder::headerDone(std::string_view text) {
  // An unchanged header leaves header_ and length_ valid as they are. first_ forces the parse at
  // the start, when previous_ is still empty and proves nothing.
  if (first_ || text != previous_) {
    if (bounds_.attributes != 0 && attributeLines(text) > bounds_.attributes)
      return broken(Fault::TooManyAttributes);
    header_ = Message::fromString(text);
    previous_.assign(text);
    if (first_) fileName_ = header_.file();
    first_ = false;
    // Every header is the same message; one that names another file is not this file's.
    if (!blockLength(header_, bounds_.block, length_)) return broken(Fault::Length);
    if (!namesFile(header_, fileName_)) return broken(Fault::OtherFile);
  }
  state_ = State::Terminator;
  return Step::Header;
}

}  // namespace MsgPassingCommunication::FileFraming
