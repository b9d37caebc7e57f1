#include "comm/Receiver.h"

#include <fstream>
#include <iostream>

#include "comm/FilePaths.h"
#include "filesystem/Path.h"
#include "support/Logger.h"

using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::FilePaths;
using MsgPassingCommunication::Message;
using Sockets::Socket;
using Utilities::BlockingQueue;
using Utilities::DebugLog;

namespace {

constexpr size_t BlockSize = 1024;
// The most a peer can make us hold for one message text; a longer one ends its connection.
constexpr size_t MaxMessageText = 16 * 1024 * 1024;

// True when `fileSpec`, a full path, names something strictly inside the directory `dir`,
// also a full path. Decided on whole components, so ".../SaveFileX" is not inside ".../SaveFile".
bool liesInside(const std::string& fileSpec, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return false;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  return fileSpec.size() > prefix.size() && fileSpec.compare(0, prefix.size(), prefix) == 0 &&
         fileSpec.back() != '/';
}

// A name the peer chose for a file in our save directory: relative, not empty, and
// inside the directory once "." and ".." are resolved.
bool acceptableName(const std::string& fileName, const std::string& fileSpec,
                    const std::string& saveDir) {
  if (fileName.empty() || fileName.front() == '/' || fileName.front() == '\\') return false;
  return liesInside(fileSpec, saveDir);
}

// Reads up to `n` bytes of a block into `out` (or drops them when `out` is null) in pieces
// of at most BlockSize, so a header that claims a larger block cannot overrun the buffer.
// False when the connection ended first; what did arrive has been passed on.
bool readBlock(Socket& socket, size_t n, std::ofstream* out) {
  char block[BlockSize];
  while (n > 0) {
    const size_t want = n < BlockSize ? n : BlockSize;
    const int got = socket.recvStream(want, block);
    if (got <= 0) return false;
    if (out != nullptr) out->write(block, got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

ClientHandler::ClientHandler(BlockingQueue<Message>* queue, const std::string& nm)
    : recvQ(queue), name(nm) {
  DebugLog::write("\n  -- starting ClientHandler");
}

ClientHandler::~ClientHandler() {
  DebugLog::write("\n  -- ClientHandler destroyed;");
}

std::string ClientHandler::readMsg(Socket& sock) {
  std::string msgString;
  while (sock.validState()) {
    const size_t room = MaxMessageText - msgString.size();
    const std::string temp = sock.recvString('\n', room);
    msgString += temp;
    if (temp.size() == room && (temp.empty() || temp.back() != '\n')) {
      // Too long for one message: the peer is not speaking our protocol. Hang up.
      sock.shutDown();
      return std::string();
    }
    if (temp.size() < 2) break;
  }
  return msgString;
}

void ClientHandler::operator()(Socket sock) {
  socket = &sock;
  while (sock.validState()) {
    const std::string msgString = readMsg(sock);
    if (msgString.empty()) break;
    Message msg = Message::fromString(msgString);
    if (msg.containsKey("verbose")) {
      std::cout << "\n  receiving message: \"" << msg.command() << "\"";
    }
    const bool quit = msg.command() == "quit";
    const std::string msgName = DebugLog::running() ? msg.name() : std::string();
    if (msg.containsKey("sendingFile")) {
      receiveFile(std::move(msg));
    } else {
      recvQ->enQ(std::move(msg));
    }
    if (DebugLog::running())
      DebugLog::write("\n  -- " + name + " RecvThread read message: " + msgName);
    if (quit) break;
  }
  DebugLog::write("\n  -- terminating ClientHandler thread");
  socket = nullptr;
}

bool ClientHandler::receiveFile(Message msg) {
  if (socket == nullptr) return false;  // only a handler serving a connection has blocks to read
  const std::string fileName = msg.file();
  const std::string saveDir = FileSystem::Path::fullPath(FilePaths::shared().savePath);
  const std::string fileSpec =
      FileSystem::Path::fullPath(FilePaths::shared().savePath + "/" + fileName);
  const bool verbose = msg.containsKey("verbose");
  if (verbose) std::cout << "\n  in receiveFile fileSpec = \"" << fileSpec << "\"";

  std::ofstream saveStream;
  if (acceptableName(fileName, fileSpec, saveDir)) {
    saveStream.open(fileSpec, std::ios::out | std::ios::binary | std::ios::trunc);
  }
  const bool saving = saveStream.is_open() && saveStream.good();
  if (!saving) std::cout << "\n  can't open save file \"" << fileSpec << "\"";

  // A refused file is still read to its end, so the next message starts where it should.
  char terminator;
  for (;;) {
    if (saving && verbose) std::cout << "\n  receiving file block from \"" << msg.file();
    const size_t n = msg.contentLength();
    if (n == 0) {
      socket->recv(1, &terminator);
      break;
    }
    if (!socket->recv(1, &terminator)) break;
    if (!readBlock(*socket, n, saving ? &saveStream : nullptr)) break;
    const std::string header = readMsg(*socket);
    if (header.empty()) break;
    msg = Message::fromString(header);
    if (msg.contentLength() == 0) {
      socket->recv(1, &terminator);
      break;
    }
  }
  if (!saving) return false;
  saveStream.flush();
  saveStream.close();
  recvQ->enQ(msg);
  return true;
}

namespace MsgPassingCommunication {

Receiver::Receiver(Endpoint ep, const std::string& nm) : listener(ep.port, Sockets::IP6), name(nm) {
  DebugLog::write("\n  -- starting Receiver");
}

bool Receiver::start(ClientHandler& handler) {
  const bool started = listener.start(handler);
  listening_ = listening_ || started;  // a second start fails, but the first still listens
  return started;
}

void Receiver::stop() {
  listener.stop();
}

Message Receiver::getMessage() {
  if (DebugLog::running()) DebugLog::write("\n  -- " + name + " deQing message");
  return recvQ.deQ();
}

}  // namespace MsgPassingCommunication
