/*
 * Checks file transfer end to end over real sockets: how a sender frames a file, how a receiver
 * saves it, and what both do with bad names, unreadable files and garbage. Some tests put a
 * hand-driven socket on one side, so the exact bytes can be read or forged with readFrames,
 * sendFrame and sendText; the others let two Comms talk and compare the files in sendDir_ and
 * saveDir_. Many of them end with an ordinary message on the same connection: it arrives intact
 * only if the frames before it were consumed to the byte.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "comm/CommTestSupport.h"
#include "filesystem/Path.h"

namespace {

using namespace CommTest;
using MsgPassingCommunication::SendError;
using MsgPassingCommunication::SendFailure;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller posts its name.
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The size is also the seed: a failing size can be rerun with the same bytes, and two files of one
// size would be identical, so tests that tell files apart by content need distinct sizes.
std::string randomBytes(size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// One frame of a file on the wire: the header and the block that follows it.
struct Frame {
  Message header;
  std::string block;
};

// Reads frames the way a peer must: header lines to the empty line, one 0 byte, the block.
std::vector<Frame> readFrames(Socket& s) {
  std::vector<Frame> frames;
  for (;;) {
    std::string text;
    // The newline that ends a header is a line of one character, so the loop stops there without
    // adding it to the text. An empty string stops it as well.
    for (std::string line; (line = s.recvString('\n')).size() >= 2;) text += line;
    Frame f{Message::fromString(text), {}};
    // Starts as something other than 0, so a receive that stores nothing cannot pass the check
    // below.
    char zero = 1;
    EXPECT_TRUE(s.recv(1, &zero));
    EXPECT_EQ(zero, '\0');
    f.block.resize(f.header.contentLength());
    EXPECT_TRUE(f.block.empty() || s.recv(f.block.size(), f.block.data()));
    frames.push_back(f);
    // The closing header counts as a frame too: a file of 2500 bytes returns four, with blocks of
    // 1024, 1024, 452 and 0 bytes.
    if (f.header.contentLength() == 0) return frames;
  }
}

// Sends a file header as a peer would, with an optional block after its 0 byte.
void sendFrame(Socket& s, const std::string& file, size_t length, const std::string& block) {
  Message m;
  m.file(file);
  m.contentLength(length);
  // The terminator handed to sendString is the 0 byte that separates header and block.
  ASSERT_TRUE(s.sendString(m.toString(), '\0'));
  if (!block.empty()) {
    ASSERT_TRUE(s.send(block.size(), block.data()));
  }
}

// An ordinary message goes out without the 0 byte that follows a file header.
void sendText(Socket& s, const Message& m) {
  const std::string t = m.toString();
  ASSERT_TRUE(s.send(t.size(), t.data()));
}

class FileTransfer : public FileDirs {};

TEST_F(FileTransfer, BlocksOnTheWire) {
  struct Case {
    size_t size;
    std::vector<size_t> blocks;
  };
  // The file is read in 64 KiB pieces: its end may fall on a piece's edge or just past it.
  const auto fullBlocksThen = [](size_t full, std::vector<size_t> rest) {
    std::vector<size_t> blocks(full, 1024);
    blocks.insert(blocks.end(), rest.begin(), rest.end());
    return blocks;
  };
  // Each list ends with the 0 of the closing header, so an empty file is that header alone. In the
  // last case 9 MiB give 9216 full blocks, and the 1500 bytes beyond give one more and 476.
  const Case cases[] = {
      {2500, {1024, 1024, 452, 0}},
      {2048, {1024, 1024, 0}},
      {1024, {1024, 0}},
      {0, {0}},
      {1, {1, 0}},
      {65536, fullBlocksThen(64, {0})},
      {65536 + 1025, fullBlocksThen(65, {1, 0})},
      // Past the part of a file mapped at once, and more than the kernel takes in one send,
      // so frames go out in parts.
      {(size_t{9} << 20) + 1500, fullBlocksThen(9 * 1024 + 1, {476, 0})},
  };
  RawPeer peer;
  Comm a(at(0), "a");
  a.start();
  std::vector<std::string> contents;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(c.size) + ".bin";
    contents.push_back(randomBytes(c.size));
    writeFile(sendDir_ / name, contents.back());
    Message m(peer.endpoint(), a.endpoint());
    m.file(name);
    // An attribute the transfer has no use for, to show below that every frame repeats the whole
    // header and not just the file's name and length.
    m.attribute("tag", "kept");
    a.postMessage(m);
  }
  // All files follow each other on one connection, framed alike whatever the batching; read
  // as they come, as the sender may hold the last ones until the first are taken.
  Socket s = peer.next();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<Frame> frames = readFrames(s);
    std::vector<size_t> sizes;
    std::string joined;
    for (const Frame& f : frames) {
      sizes.push_back(f.block.size());
      joined += f.block;
      EXPECT_EQ(f.header.file(), "f" + std::to_string(c.size) + ".bin");
      EXPECT_EQ(f.header.value("tag"), "kept");
      EXPECT_EQ(f.header.to().port, peer.port());
    }
    EXPECT_EQ(sizes, c.blocks) << c.size;
    EXPECT_EQ(joined, contents[i]) << c.size;
  }
  a.stop();
  EXPECT_EQ(drain(s), "") << "nothing follows the last zero-length header";
}

TEST_F(FileTransfer, BetweenCommsSavedWithOneNotice) {
  StartedComm a("a");
  StartedComm b("b");
  const size_t sizes[] = {2500, 2048, 1024, 0, 3 * 1024 * 1024 + 17, 9 * 1024 * 1024 + 1029};
  for (size_t size : sizes) {
    const std::string name = "file" + std::to_string(size);
    const std::string bytes = randomBytes(size);
    writeFile(sendDir_ / name, bytes);
    Message m(b.endpoint(), a.endpoint());
    m.file(name);
    m.command("upload");
    m.name("n" + std::to_string(size));
    a.postMessage(m);
  }
  Message plain = command(b.endpoint(), a.endpoint(), "after the files");
  // The value contains a colon itself, so it survives only if a header line is split at its first
  // one.
  plain.attribute("extra", "x:y");
  a.postMessage(plain);
  for (size_t size : sizes) {
    // Notices are expected in posting order, one per file: a second one for any file would be
    // taken as the next file's and fail the name check.
    Message notice = next(b);
    EXPECT_EQ(notice.file(), "file" + std::to_string(size));
    EXPECT_EQ(notice.value("content-length"), "0");
    EXPECT_EQ(notice.command(), "upload");
    EXPECT_EQ(notice.name(), "n" + std::to_string(size));
    EXPECT_EQ(notice.from().port, a.endpoint().port);
    // Compared as soon as the notice is there, with no wait: the file must be in place under its
    // own name before its notice is queued.
    EXPECT_EQ(readFile(saveDir_ / notice.file()), readFile(sendDir_ / notice.file())) << size;
  }
  Message got = next(b);
  EXPECT_EQ(got.attributes(), plain.attributes());
}

TEST_F(FileTransfer, AFileCutShortWhileSentIsReportedNotSavedShort) {
  StartedComm b("b");
  Comm a(at(0), "a");
  const std::string name = "shrinking.bin";
  writeFile(sendDir_ / name, randomBytes(size_t{16} << 20));
  // A promise can be set only once, so this relies on a single report for the file.
  std::promise<SendFailure> reported;
  a.onSendFailure([&](const SendFailure& f) { reported.set_value(f); });
  bool cut = false;
  // On the send thread, between two writes, once the frames go from the file's pages: the
  // next comes from pages past the new end.
  a.onFileProgress([&](const MsgPassingCommunication::FileProgress& p) {
    // Waits for the first MiB of the 16 to be sent, so the file is cut in mid-transfer, and only
    // once.
    if (cut || p.sent < (size_t{1} << 20)) return;
    std::filesystem::resize_file(sendDir_ / name, 0);
    cut = true;
  });
  a.start();
  Message m(b.endpoint(), a.endpoint());
  m.file(name);
  a.postMessage(m);
  auto failure = reported.get_future();
  ASSERT_EQ(failure.wait_for(20s), std::future_status::ready) << "the cut file went unreported";
  const SendFailure f = failure.get();
  EXPECT_EQ(f.error, SendError::WriteFailed);
  EXPECT_EQ(f.message.file(), name);
  EXPECT_NE(f.reason.find("\"" + name + "\" became shorter while it was sent"), std::string::npos)
      << f.reason;
  // Both sides are stopped before looking, so no receiving still under way can change the
  // directory after the check.
  a.stop();
  b.stop();
  EXPECT_FALSE(std::filesystem::exists(saveDir_ / name)) << "no short copy was saved";
}

TEST_F(FileTransfer, NamesOutsideTheSaveDirectoryAreRefused) {
  // The sibling directory exists, so a write to "../SaveFileX/f" would not fail for want of a
  // directory; only the refusal keeps it empty.
  fs::create_directories(root_ / "SaveFileX");
  // The names fail in different ways: the empty and the absolute one before any resolving,
  // "a/../../x" and "sub/../../y" because they climb out once resolved, "." and "./" because they
  // are the save directory itself.
  const std::string names[] = {"../x",        "a/../../x", "/tmp/abs_" + std::to_string(getpid()),
                               "..\\x",       "",          "../SaveFileX/f",
                               "sub/../../y", ".",         "./"};
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  for (const std::string& name : names) {
    // Made anew for each name, so the line looked for below must come from this name's file.
    CoutCapture out;
    sendFrame(peer, name, 5, "hello");
    sendFrame(peer, name, 3, "bye");
    sendFrame(peer, name, 0, "");
    Message probe;
    probe.command("probe [" + name + "]");
    sendText(peer, probe);
    // The refused file's blocks were skipped: the next message arrives whole, and first.
    EXPECT_EQ(next(a).command(), "probe [" + name + "]") << name;
    EXPECT_NE(out.text().find("\n  can't open save file \""), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists(root_ / "y"));
  EXPECT_FALSE(fs::exists(root_ / "SaveFileX" / "f"));
  EXPECT_FALSE(fs::exists("/tmp/abs_" + std::to_string(getpid())));
}

TEST_F(FileTransfer, InsideNamesWithDotsAreSaved) {
  fs::create_directories(saveDir_ / "sub");
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  for (const std::string name : {"sub/../in.txt", "sub\\deep.txt", "./dot.txt"}) {
    sendFrame(peer, name, 2, "ok");
    sendFrame(peer, name, 0, "");
    // The notice carries the name as the peer wrote it, while the file is saved under the resolved
    // one: "sub/../in.txt" is announced so, but lies at "in.txt".
    EXPECT_EQ(next(a).file(), name);
  }
  EXPECT_EQ(readFile(saveDir_ / "in.txt"), "ok");
  EXPECT_EQ(readFile(saveDir_ / "sub" / "deep.txt"), "ok");
  EXPECT_EQ(readFile(saveDir_ / "dot.txt"), "ok");
}

TEST_F(FileTransfer, OversizedBlockIsReadInPiecesAndKeepsStep) {
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  const std::string big = randomBytes(5000);
  // One frame of 5000 bytes, where this sender's own blocks hold at most 1024: a receiver must go
  // by the announced length.
  sendFrame(peer, "big.bin", big.size(), big);
  sendFrame(peer, "big.bin", 0, "");
  Message after;
  after.command("after");
  sendText(peer, after);
  EXPECT_EQ(next(a).file(), "big.bin");
  EXPECT_EQ(next(a).command(), "after");
  EXPECT_EQ(readFile(saveDir_ / "big.bin"), big);
}

TEST_F(FileTransfer, SendingSideFailuresLetTheLoopGoOn) {
  CoutCapture out;
  MsgPassingCommunication::Sender idle("idle");
  EXPECT_FALSE(idle.sendFile(Message()));
  // Compares the whole captured output, so this has to come before anything else in the test
  // prints.
  EXPECT_EQ(out.text(), "\n message does  not contain key sendingFile in sendFile(msg)");

  // Nothing readable as a regular file: the line, a report, and nothing on the wire.
  fs::create_directories(sendDir_ / "adir");
  StartedComm b("b");
  // The empty name resolves to the send directory itself, so it is a second case of a directory in
  // place of a file.
  for (const std::string name : {"missing.txt", "adir", ""}) {
    Comm a(at(0), "a");
    BlockingQueue<MsgPassingCommunication::SendFailure> failures;
    a.onSendFailure([&](const auto& f) { failures.enQ(f); });
    a.start();
    Message m(b.endpoint(), a.endpoint());
    m.file(name);
    a.postMessage(m);
    a.postMessage(command(b.endpoint(), a.endpoint(), "still here"));
    EXPECT_EQ(next(b).command(), "still here") << "no file notice came first: " << name;
    const auto failure = takeWithin(failures);
    EXPECT_EQ(failure.error, MsgPassingCommunication::SendError::FileUnreadable) << name;
    EXPECT_EQ(failure.message.file(), name);
    const std::string spec = FileSystem::Path::fullPath(sendDir_.string() + "/" + name);
    EXPECT_NE(out.text().find("\n  can't open \"" + spec + "\""), std::string::npos) << out.text();
    // The handler refers to failures, which is declared after the Comm and so destroyed before it;
    // the Comm is stopped while the queue still exists.
    a.stop();
  }
}

TEST_F(FileTransfer, VerboseLinesOnBothSides) {
  CoutCapture out;
  writeFile(sendDir_ / "v.txt", randomBytes(1500));
  Comm a(at(0), "a");
  Comm b(at(0), "b");
  a.start();
  b.start();
  Message m(b.endpoint(), a.endpoint());
  m.file("v.txt");
  m.attribute("verbose", "");
  a.postMessage(m);
  EXPECT_EQ(next(b).file(), "v.txt");
  a.stop();
  b.stop();
  const std::string text = out.text();
  // 1500 bytes make blocks of 1024 and 476 and a closing header: the sender's line is expected for
  // all three, the receiver's only twice.
  EXPECT_EQ(SocketTest::count(text, "\n  sending file block from \"v.txt\""), 3u) << text;
  EXPECT_EQ(SocketTest::count(text, "\n  receiving file block from \"v.txt"), 2u) << text;
  // The receiver's line does not close the quote right after the name, which is why the pattern
  // counted above stops short of it.
  EXPECT_EQ(SocketTest::count(text, "\n  receiving file block from \"v.txt\""), 0u) << text;
  EXPECT_NE(text.find("\n  in receiveFile fileSpec = \"" + (saveDir_ / "v.txt").string() + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  receiving message: \"\""), std::string::npos) << text;
}

// Random streams built from the protocol's own pieces: no crash, no hang, and the Comm
// still takes a well-formed message afterwards.
TEST_F(FileTransfer, GarbageFromPeersNeverBreaksTheReceiver) {
  CoutCapture quiet;
  StartedComm a("a");
  const std::string pieces[] = {"sendingFile:",
                                "content-length:",
                                "1024",
                                "99999999999",
                                "-1",
                                "0",
                                "\n",
                                "\n\n",
                                std::string(1, '\0'),
                                ":",
                                "../",
                                "f.bin",
                                "verbose:",
                                "command:quit",
                                "\r\n",
                                "x"};
  // The fixed seed gives the same 200 streams on every run, so a failing round can be repeated.
  std::mt19937 gen(12345);
  for (int round = 0; round < 200; ++round) {
    std::string junk;
    // From 0 to 39 pieces; with 0 the peer connects and leaves without sending a byte.
    const int n = static_cast<int>(gen() % 40);
    for (int i = 0; i < n; ++i) {
      // About one piece in four is a single random byte, which breaks up the protocol's words at
      // odd places.
      junk += gen() % 4 == 0 ? std::string(1, static_cast<char>(gen()))
                             : pieces[gen() % std::size(pieces)];
    }
    SocketConnecter peer = connectedTo(a.endpoint());
    peer.send(junk.size(), junk.data());
    peer.shutDown();
  }
  SocketConnecter polite = connectedTo(a.endpoint());
  Message ok;
  ok.command("still serving");
  sendText(polite, ok);
  // What the junk itself queued comes first, in any number; the good message arrives.
  for (int i = 0; i < 200 * 40 + 1; ++i) {  // no junk stream holds more messages than pieces
    if (next(a).command() == "still serving") return;
  }
  ADD_FAILURE() << "the well-formed message never came";
}

}  // namespace
