#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/Receiver.h"
#include "filesystem/ContainedFile.h"
#include "support/Digest.h"
#include "support/Export.h"

namespace MsgPassingCommunication {

// Received files are written under a name of this form, beside the file's own name, until they
// are whole; a peer cannot name a file so. The full part name is SavingPrefix, a token drawn
// at random once per process (16 hex digits), "-" and a count, so no two processes, a
// restarted one with the same process id included, make the same name. Earlier builds put the
// process id where the token is.
constexpr const char* SavingPrefix = ".msgpass-part-";

// Removes the part files that receivers killed while saving left directly in `saveDir`, and
// returns how many. Only plain files with a part name of this build's or an earlier one's form
// go; links, directories and other names stay, and nothing is followed or descended into, so
// leftovers in subdirectories stay too (they are hidden, and no new name meets them). A part
// file being written is safe: its FileSaver holds an flock on it until it is renamed or
// removed, and one that is locked, or on a file system without such locks, stays. So Comms of
// this build on one directory, in one process or several, never remove each other's live part
// files; an earlier build locked nothing, so one writing there at that moment would lose its
// file. Waits on the disk; any thread.
MSGPASS_API size_t removeLeftParts(const std::string& saveDir);

// Each file counts as at least this many bytes against ReceiveOptions::maxSavedBytes.
constexpr std::uint64_t LeastSavedCharge = 4 * 1024;

// Where the file a peer named `fileName` goes in the save directory `saveDir` (a full path):
// its path there, "/"-separated, with "." and ".." resolved; empty when the name is refused.
// A name is refused when it is empty or absolute, holds a NUL or another control byte (below
// 0x20, or 0x7f), has a component longer than 255 bytes, leads outside the directory or to the
// directory itself, or ends in a component that starts with SavingPrefix. Both "/" and "\\"
// separate components. Text only, but for reading the current directory; any thread.
MSGPASS_API std::string savedName(const std::string& fileName, const std::string& saveDir);

// Tells the limits' fileDropped handler of `dropped`, on the caller's thread; what the handler
// throws is caught and logged, naming the connection `who`.
void tellFileDropped(const ReceiveLimits& limits, const std::string& who,
                     const FileDropped& dropped);

// One received file on its way into the save directory: written under a new name of its own in
// the directory it goes to, and renamed to its own name by `keep`, so a file under its own name
// is always whole, and one cut off leaves nothing there. Nothing on the way is a link followed.
//
// The bytes are counted (`count`) on the connection's thread and written (`write`) on a writer
// thread; a limit passed or a write that fails cuts the file, and what comes after is dropped.
// `keep` and `drop` come after the last write has returned. Each cut writes a debug-log line and
// is told to the limits' fileDropped handler.
// The constructor, `write`, `keep`, `drop` and the destructor wait on the disk; `count` waits
// on nothing. Failures are results; nothing throws but std::bad_alloc.
class MSGPASS_API FileSaver {
 public:
  // Opens the file for `fileName` under `saveDir`, unless the name is refused, its directory
  // cannot be opened, or the Comm's saved bytes are used up. `who` names the connection in the
  // debug log.
  FileSaver(const std::string& saveDir, const std::string& fileName, ReceiveLimits& limits,
            const std::string& who);
  FileSaver(const FileSaver&) = delete;
  FileSaver& operator=(const FileSaver&) = delete;
  // Drops a file neither kept nor dropped.
  ~FileSaver();

  // The name was refused or the file could not be opened: the "can't open" case.
  bool refused() const { return state_ == State::Refused; }
  // Opened and not cut so far.
  bool saving() const { return state_ == State::Open && !failed_.load(std::memory_order_relaxed); }
  // Cut and removed: told to the fileDropped handler.
  bool dropped() const { return state_ == State::Dropped; }

  // Counts `n` more bytes of the file against the limits; false once the file is cut.
  bool count(size_t n);
  // Writes `n` bytes; false once the file is cut.
  bool write(const char* data, size_t n);
  // Acknowledged delivery, for a file that goes on from a block after a lost connection:
  // cuts what was written to its first `bytes`, and writes on from there; false when the file
  // is cut (or cannot be cut back, and is cut for that).
  bool rewind(std::uint64_t bytes);
  // Acknowledged delivery: digests (XXH64) what is written from now on, on the writing thread;
  // on a file that goes on from `rewind`, first what it holds, read back (false when that
  // cannot be read, and the file is cut for it).
  bool digest();
  // Once the last write has returned: the digest's hex of everything written.
  std::string digestHex() { return hash_.hex(); }
  // Puts the whole file under its own name, replacing what was there; false when it was cut,
  // or cannot be put there and is dropped.
  bool keep();
  // Removes the unfinished file; `why` goes to the debug log.
  void drop(const std::string& why, FileDropReason reason = FileDropReason::ConnectionEnded);

 private:
  enum class State { Refused, Open, Kept, Dropped };

  void fail(const std::string& why, FileDropReason reason);
  void log(const std::string& why, FileDropReason reason) const;
  // Takes from the Comm's saved bytes what the file holds beyond what it has taken.
  bool charge(std::uint64_t bytes);

  ReceiveLimits& limits_;
  std::string who_;
  std::string fileName_;
  std::string finalName_;  // the last component of its path
  std::string partName_;   // the name it is written under
  FileSystem::ContainedDir dir_;
  FileSystem::Descriptor file_;
  State state_ = State::Refused;
  std::uint64_t size_ = 0;     // counted so far
  std::uint64_t charged_ = 0;  // held against the saved bytes
  std::atomic<bool> failed_{false};
  std::string why_;  // set by whoever set failed_
  bool digesting_ = false;
  Utilities::Xxh64 hash_;
  FileDropReason reason_ = FileDropReason::ConnectionEnded;  // with why_
};

}  // namespace MsgPassingCommunication
