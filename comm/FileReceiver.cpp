#include "comm/FileReceiver.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "comm/FilePaths.h"
#include "filesystem/Path.h"
#include "sockets/Platform.h"
#include "support/CoarseClock.h"
#include "support/Logger.h"
#include "support/Processor.h"
#include "support/StringHelpers.h"

namespace MsgPassingCommunication::Receiving {

namespace {

using Sockets::Socket;
using Step = FileFraming::Step;

// A saved file is written in pieces of this size.
constexpr size_t WritePiece = 256 * FileFraming::BlockSize;

Ending endingOf(FileFraming::Fault fault) {
  switch (fault) {
    case FileFraming::Fault::TooManyAttributes:
      return Ending::TooManyAttributes;
    case FileFraming::Fault::TooLong:
      return Ending::TooLong;
    default:
      return Ending::BrokenFrame;
  }
}

FileFraming::Bounds boundsOf(const ReadBuffer& in, const ReceiveLimits& limits) {
  FileFraming::Bounds b;
  b.block = in.maxText();
  b.header = in.maxText();
  b.attributes = limits.options.maxAttributes;
  return b;
}

}  // namespace

// A parsed attribute's own bytes beyond its text: two strings and their place in the message.
constexpr size_t PerAttribute = 128;

BlockWriter::BlockWriter(FileSaver* out, Utilities::ByteBudget* budget)
    : out_(out), pieces_(budget != nullptr ? MemoryCharge(*budget) : MemoryCharge()) {}

bool BlockWriter::morePiece() {
  if (!pieces_.hold((inFlight_ + 1) * WritePiece, MemoryCharge::Clock::time_point::min()))
    return false;
  ++inFlight_;
  piece_ = std::string();
  piece_.reserve(WritePiece);
  return true;
}

void BlockWriter::operator()(const char* data, size_t n) {
  // Past a limit, or after a failed write, the rest is only read.
  if (out_ == nullptr || !out_->count(n)) return;
  if (inFlight_ == 0 && !morePiece()) {
    out_->write(data, n);  // no room for a piece: written as it comes
    return;
  }
  while (n > 0) {
    const size_t part = std::min(n, WritePiece - piece_.size());
    piece_.append(data, part);
    data += part;
    n -= part;
    if (piece_.size() == WritePiece) handOver();
  }
}

void BlockWriter::finish() {
  if (out_ == nullptr) return;
  if (writer_.joinable()) {
    if (!piece_.empty()) full_.enQ(std::move(piece_));
    full_.enQ(std::string());  // the end
    writer_.join();
  }
  write(piece_);
  out_ = nullptr;
}

void BlockWriter::handOver() {
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      write(piece_);  // no thread to be had: the handler writes, as it waits anyway
      return;
    }
  }
  full_.enQ(std::move(piece_));
  // A bounded number of pieces in flight: a slow disk slows the reading down.
  if (inFlight_ >= MaxPieces || !morePiece()) piece_ = free_.deQ();
}

void BlockWriter::writeLoop() {
  Sockets::Platform::preferShortSlices();
  Utilities::Processor::markOwnThread();
  for (std::string piece = full_.deQ(); !piece.empty(); piece = full_.deQ()) {
    write(piece);
    free_.enQ(std::move(piece));
  }
}

void BlockWriter::write(std::string& piece) {
  out_->write(piece.data(), piece.size());
  piece.clear();
}

FileReceiver::FileReceiver(ReadBuffer& in, ReceiveLimits& limits, Utilities::Console& console,
                           const std::string& who, Message first, std::string_view text,
                           MemoryCharge header, const std::string& refusal, FileMode mode,
                           FileUnits units)
    : in_(in),
      limits_(limits),
      header_(std::move(header)),
      headerHeld_(text.size()),
      console_(console),
      who_(who),
      fileName_(first.file()),
      verbose_(first.containsKey("verbose")),
      decoder_(boundsOf(in, limits), std::move(first), text),
      mode_(mode),
      units_(std::move(units)) {
  if (!header_.counted()) header_ = MemoryCharge(limits.memory);
  const std::string saveDir = FileSystem::Path::fullPath(FilePaths::shared().savePath);
  const std::string fileSpec =
      FileSystem::Path::fullPath(FilePaths::shared().savePath + "/" + fileName_);
  if (verbose_) {
    console_.write("\n  in receiveFile fileSpec = \"" + Utilities::printable(fileSpec) + "\"");
  }
  if (mode_ == FileMode::Again) {
    writer_.emplace(nullptr, &limits.memory);
    return;
  }
  fileFirst_ = units_.first;
  takenTo_ = units_.first - 1;
  toldAt_ = Utilities::coarseNow();
  if (units_.kept) {
    // Goes on where its lost connection left it, from the last block taken.
    Acknowledging::KeptFile& kept = *units_.kept;
    saver_ = std::move(kept.saver);
    fileFirst_ = kept.first;
    takenTo_ = kept.last;
    takenBytes_ = bytes_ = kept.bytes;
    // The digest of what it holds is read back: the writer thread digests as it writes.
    saving_ = saver_->rewind(bytes_) && saver_->digest();
    Utilities::DebugLog::write("\n  -- " + who_ + " goes on with the file \"" +
                               Utilities::printable(fileName_) + "\" from byte " +
                               std::to_string(bytes_));
  } else if (refusal.empty()) {
    // Written beside its own name and put there once whole, so a cut file leaves nothing.
    saver_ = std::make_unique<FileSaver>(saveDir, fileName_, limits, who_);
    saving_ = !saver_->refused();
    if (saving_ && mode_ == FileMode::Numbered) saver_->digest();
  } else {
    refused_ = true;
    Utilities::DebugLog::write("\n  -- " + who_ + " refused the file \"" +
                               Utilities::printable(fileName_) + "\": " + refusal);
    tellFileDropped(limits, who_, FileDropped{fileName_, refusal, FileDropReason::NotAllowed});
  }
  if (!saving_)
    console_.write("\n  can't open save file \"" + Utilities::printable(fileSpec) + "\"");
  // A refused file is still read to its end, so the next message starts where it should.
  writer_.emplace(saving_ && saver_->saving() ? saver_.get() : nullptr, &limits.memory);
  if (mode_ == FileMode::Numbered) frameBegins();
}

void FileReceiver::frameBegins() {
  const uint64_t unit = units_.first + frames_ - 1;
  skipping_ = unit <= takenTo_;
  if (!skipping_ && unit > fileFirst_) tellTaken(false);
}

void FileReceiver::tellTaken(bool now) {
  // The frames before the one that begins are whole.
  const uint64_t last = units_.first + frames_ - 2;
  if (last <= takenTo_ || !units_.taken || !saving_ || !saver_->saving()) return;
  ++sinceTold_;
  // Often enough that a sender waiting for acknowledgements never waits long, seldom enough
  // that it costs next to nothing.
  constexpr uint64_t kFrames = 256;
  constexpr auto kEvery = std::chrono::milliseconds(500);
  const auto at = Utilities::coarseNow();
  if (!now && sinceTold_ < kFrames && at - toldAt_ < kEvery) return;
  takenTo_ = last;
  takenBytes_ = bytes_;
  sinceTold_ = 0;
  toldAt_ = at;
  units_.taken(last);
}

void FileReceiver::keepFor(ReceivedFile& file) {
  if (takenTo_ < fileFirst_ || !saver_->saving() || !saver_->rewind(takenBytes_)) return;
  auto kept = std::make_unique<Acknowledging::KeptFile>();
  kept->saver = std::move(saver_);
  kept->name = fileName_;
  kept->first = fileFirst_;
  kept->last = takenTo_;
  kept->bytes = takenBytes_;
  file.kept = std::move(kept);
  Utilities::DebugLog::write("\n  -- " + who_ + " keeps the part of \"" +
                             Utilities::printable(fileName_) + "\" that came, " +
                             std::to_string(takenBytes_) + " bytes, for its sender to go on with");
}

bool FileReceiver::holdHeader(MemoryCharge& header, const ReceiveLimits& limits,
                              std::string_view text) {
  // Its text, the parsed message's attributes, and what each of them costs beside its bytes.
  const size_t length = text.size();
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  const size_t cost = 2 * length + lines * PerAttribute;
  const auto now = MemoryCharge::Clock::now();
  const std::chrono::milliseconds idle = limits.options.idleTimeout;
  // A long one that found no room would wait holding its read buffer too: it goes at once.
  MemoryCharge::Clock::time_point until = now;
  if (length <= KeptRead)
    until = idle.count() > 0 ? now + idle : MemoryCharge::Clock::time_point::max();
  return header.hold(cost, until);
}

FileReceiver::~FileReceiver() = default;

bool FileReceiver::digestMatches() {
  if (mode_ != FileMode::Numbered) return true;
  const Message& last = decoder_.header();
  if (!last.containsKey(FileFraming::DigestKey)) return true;  // nothing to check it by
  return last.value(FileFraming::DigestKey) == "xxh64:" + saver_->digestHex();
}

void FileReceiver::blockLine() const {
  if (saving_ && verbose_) {
    console_.write("\n  receiving file block from \"" + Utilities::printable(fileName_));
  }
}

Ending FileReceiver::read(Socket& socket) {
  Step step = decoder_.fault() == FileFraming::Fault::None ? Step::More : Step::Broken;
  if (step != Step::Broken) blockLine();
  while (step != Step::End && step != Step::Broken) {
    step = decoder_.wantsHeader() ? readHeader(socket, ending_) : readPart(socket, ending_);
    if (ending_ != Ending::None) return ending_;
  }
  whole_ = step == Step::End;
  if (!whole_) ending_ = endingOf(decoder_.fault());
  return ending_;
}

Step FileReceiver::readHeader(Socket& socket, Ending& ending) {
  std::string_view text = nextText(in_, socket, ending, who_);
  if (text.empty()) {
    if (ending == Ending::None) ending = Ending::Closed;  // not seen: a text is never empty
    return Step::Broken;
  }
  ++frames_;
  if (mode_ == FileMode::Numbered) frameBegins();
  // A longer header than any before may be parsed and kept in its place.
  if (text.size() > headerHeld_) {
    if (!holdHeader(header_, limits_, text)) {
      ending = Ending::NoMemory;
      return Step::Broken;
    }
    headerHeld_ = text.size();
  }
  const Step step = decoder_.next(text);
  if (step == Step::Header && decoder_.length() != 0) blockLine();
  return step;
}

Step FileReceiver::readPart(Socket& socket, Ending& ending) {
  Step step = Step::More;
  const auto feed = [this, &step](const char* data, size_t size) {
    std::string_view bytes(data, size);
    while (!bytes.empty() && step != Step::Broken && step != Step::End) {
      step = decoder_.next(bytes);
      if (step != Step::Block || skipping_) continue;
      const std::string_view piece = decoder_.piece();
      if (mode_ == FileMode::Numbered) bytes_ += piece.size();
      (*writer_)(piece.data(), piece.size());
    }
  };
  if (!in_.take(socket, decoder_.wanted(), feed)) ending = in_.why;
  return step;
}

ReceivedFile FileReceiver::finish() {
  ReceivedFile file;
  file.cut = refused_;
  if (mode_ == FileMode::Again) return file;
  if (!saving_) {
    file.why = refused_ ? "its peer may not send files" : "the save file cannot be opened";
    return file;
  }
  writer_->finish();
  const bool connectionLost = ending_ == Ending::Closed || ending_ == Ending::Idle ||
                              ending_ == Ending::Stalled || ending_ == Ending::TooSlow;
  if (!whole_ && connectionLost && mode_ == FileMode::Numbered) keepFor(file);
  if (file.kept) return file;
  if (!whole_) {
    saver_->drop(ending_ == Ending::Closed || ending_ == Ending::Idle
                     ? "the connection ended before the file did"
                     : "the connection was ended for a broken frame or a limit");
  } else if (!digestMatches()) {
    file.why = "its digest does not match the bytes that arrived";
    saver_->drop(file.why, FileDropReason::DigestMismatch);
  } else if (saver_->keep()) {
    file.saved = true;
  }
  file.cut = saver_->dropped();
  if (file.why.empty() && !file.saved) file.why = "it was cut by a limit or a failed write";
  if (!file.saved) return file;
  // The notice names the file that was saved, also when its header left the name out.
  if (decoder_.headerText().empty()) {
    file.notice = decoder_.header();
    file.notice.file(fileName_);
    return file;
  }
  // It ends in its empty line, so a line put before that is its last.
  file.noticeText = decoder_.headerText();
  if (!decoder_.header().containsKey("sendingFile"))
    file.noticeText.insert(file.noticeText.size() - 1, "sendingFile:" + fileName_ + "\n");
  return file;
}

}  // namespace MsgPassingCommunication::Receiving
