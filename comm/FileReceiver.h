#pragma once

// The file receiver: reads one file's frames off a connection, from its first header on, with
// the FileFraming decoder, and saves its blocks through a FileSaver, written by a BlockWriter on
// a thread of its own. Made per file by the connection's thread, which alone calls it; it owns
// the file's saver, writer thread and decoder, and borrows the connection's read buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "comm/Acknowledging.h"
#include "comm/FileFraming.h"
#include "comm/FileSaver.h"
#include "comm/ReadBuffer.h"
#include "comm/Receiver.h"
#include "message/Message.h"
#include "sockets/Socket.h"
#include "support/BlockingQueue.h"
#include "support/Console.h"
#include "support/Digest.h"

namespace MsgPassingCommunication::Receiving {

// Collects a file's blocks into large pieces and writes them on a thread of its own, so the
// connection is read while the disk is written; without a file, or once the file is cut, it
// drops them. The thread starts with the first full piece: a file smaller than one is written
// when it is finished. Its pieces are held against `budget` (when given): without room for the
// first it writes each block as it comes, without room for another it waits for one written.
class BlockWriter {
 public:
  explicit BlockWriter(FileSaver* out, Utilities::ByteBudget* budget = nullptr);
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() { finish(); }

  void operator()(const char* data, size_t n);
  // Writes what is left and waits until everything is written.
  void finish();

 private:
  void handOver();
  void writeLoop();
  void write(std::string& piece);
  bool morePiece();

  static constexpr size_t MaxPieces = 4;
  FileSaver* out_;
  std::string piece_;
  MemoryCharge pieces_;  // for the pieces made
  size_t inFlight_ = 0;  // pieces made, the one being filled included
  Utilities::BlockingQueue<std::string> full_;
  Utilities::BlockingQueue<std::string> free_;
  std::thread writer_;
};

// What became of a received file.
struct ReceivedFile {
  bool saved = false;  // whole and in place: its notice is to be queued
  bool cut = false;    // cut and removed, or refused (told to the fileDropped handler)
  // The notice: the last header's text naming the file, or when it came without a text, the
  // last header itself.
  std::string noticeText;
  Message notice;
  std::string why;  // not saved: for the sender, when it acknowledges
  // Acknowledged: cut by its connection after some of it was taken, kept for the sender.
  std::unique_ptr<Acknowledging::KeptFile> kept;
};

// How a received file is taken.
enum class FileMode {
  Save,  // saved, as ever
  // Acknowledged: its frames numbered (FileUnits), saved only once its bytes match the closing
  // header's digest, and kept for its sender when its connection is lost.
  Numbered,
  Again,  // acknowledged: sent again, and taken before: read to its end and dropped, silently
};

// Acknowledged delivery: how a file's frames are numbered here, and who hears how far it is
// taken.
struct FileUnits {
  uint64_t first = 0;  // the unit of the first header read here
  // The file it goes on with: its frames up to kept->last were taken, and are dropped.
  std::unique_ptr<Acknowledging::KeptFile> kept;
  // Called on the connection's thread with the unit of the last frame taken, every so often.
  std::function<void(uint64_t unit)> taken;
};

class FileReceiver {
 public:
  // For the file whose first header, read as `text` ("": read by the caller's own means), is
  // `first`. Opens the save file, or tells on `console` that it cannot be opened; `who` names
  // the connection in log lines.
  // `header` holds room for the first header's copies (see holdHeader), or nothing yet.
  // A `refusal` (its peer may not send files) opens nothing: the file is told to the
  // fileDropped handler as dropped for it, and read to its end.
  FileReceiver(ReadBuffer& in, ReceiveLimits& limits, Utilities::Console& console,
               const std::string& who, Message first, std::string_view text,
               MemoryCharge header = MemoryCharge(), const std::string& refusal = {},
               FileMode mode = FileMode::Save, FileUnits units = FileUnits());
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;
  ~FileReceiver();

  // Reads the rest of the file's frames, also those of a file that is not saved, so the next
  // message starts where it should. None once the file is whole; otherwise why its frames
  // stopped, after which nothing more of the connection is to be read: a broken frame, a limit,
  // or the connection's end.
  Ending read(Sockets::Socket& socket);
  // Once `read` has returned (and a connection it found broken has been ended): waits for the
  // writes, then keeps the whole file, or drops the cut one.
  ReceivedFile finish();

  // Holds in `header` room for what the header `text` is kept as while its file is under way
  // (its text and the message parsed from it), waiting until the idle time-out for a short
  // one; false when there is none.
  static bool holdHeader(MemoryCharge& header, const ReceiveLimits& limits, std::string_view text);
  // Headers read so far, the first and the closing one included: acknowledged delivery
  // numbers each.
  uint64_t frames() const { return frames_; }

 private:
  FileFraming::Step readHeader(Sockets::Socket& socket, Ending& ending);
  FileFraming::Step readPart(Sockets::Socket& socket, Ending& ending);
  void blockLine() const;
  bool digestMatches();
  // Numbered: frame `frames_` began; whether its block is taken or was taken before.
  void frameBegins();
  void tellTaken(bool now);
  // Numbered: what was taken of a file cut by its connection, kept for its sender.
  void keepFor(ReceivedFile& file);

  ReadBuffer& in_;
  const ReceiveLimits& limits_;
  MemoryCharge header_;
  size_t headerHeld_ = 0;  // the longest header `header_` holds room for
  Utilities::Console& console_;
  const std::string& who_;
  std::string fileName_;
  bool verbose_ = false;
  std::unique_ptr<FileSaver> saver_;
  bool saving_ = false;                // the save file was opened
  bool refused_ = false;               // not allowed from its peer
  std::optional<BlockWriter> writer_;  // after the saver, which it writes to
  FileFraming::Decoder decoder_;
  Ending ending_ = Ending::None;
  bool whole_ = false;  // its last header and terminator came
  FileMode mode_;
  FileUnits units_;
  uint64_t frames_ = 1;
  uint64_t fileFirst_ = 0;  // Numbered: the unit of the file's first frame
  bool skipping_ = false;   // the frame under way was taken before
  uint64_t bytes_ = 0;      // of the blocks taken, those taken before included
  // What was last said to be taken, for keeping.
  uint64_t takenTo_ = 0;
  uint64_t takenBytes_ = 0;
  uint64_t sinceTold_ = 0;                        // frames taken since
  std::chrono::steady_clock::time_point toldAt_;  // on the coarse clock
};

}  // namespace MsgPassingCommunication::Receiving
