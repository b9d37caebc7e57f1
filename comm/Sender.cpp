#include "comm/Sender.h"

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>

#include "comm/FilePaths.h"
#include "filesystem/Path.h"
#include "support/Logger.h"

namespace MsgPassingCommunication {

using Utilities::DebugLog;

namespace {
constexpr size_t BlockSize = 1024;
// How long the destructor lets the send thread finish before it cuts its connection.
constexpr auto kGracePeriod = std::chrono::seconds(3);
}  // namespace

Sender::Sender(const std::string& nm) : lastEP("", 0), name(nm) {}

Sender::~Sender() {
  if (!sendThread.joinable()) return;
  stop();
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (!finished_.wait_for(lock, kGracePeriod, [this] { return done_; })) {
      lock.unlock();
      abort();
    }
  }
  sendThread.join();
}

void Sender::start() {
  if (sendThread.joinable()) return;
  std::function<void()> threadProc = [this] { sendLoop(); };
  sendThread = std::thread(threadProc);
}

void Sender::stop() {
  Message msg;
  msg.name("quit");
  msg.command("quit");
  postMessage(msg);
}

void Sender::postMessage(Message msg) {
  sendQ.enQ(std::move(msg));
}

bool Sender::connect(const Endpoint& ep) {
  lastEP = ep;
  return connecter.connect(ep.address, ep.port);
}

void Sender::sendLoop() {
  for (;;) {
    Message msg = sendQ.deQ();
    if (msg.containsKey("verbose")) {
      std::cout << "\n  Sending message:";
      msg.show(std::cout);
    }
    if (msg.command() == "quit") break;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (aborted_) continue;  // cut off by the destructor: drop what is left
    }
    if (DebugLog::running()) {
      DebugLog::write("\n  -- " + name + " send thread sending " + msg.name());
    }
    const Endpoint to = msg.to();
    // A destination without a working connection (new, or its connect or a write failed)
    // gets a fresh connect, so one failure does not doom later messages.
    if (!connected_ || to.address != lastEP.address || to.port != lastEP.port) {
      closeConnection();
      DebugLog::write("\n  -- attempting to connect to new endpoint: " + to.toString());
      if (!connect(to)) {
        DebugLog::write("\n can't connect");
        continue;
      }
      DebugLog::write("\n  connected to " + to.toString());
      connected_ = true;
      publish();
    }
    if (msg.containsKey("sendingFile")) {
      sendFile(msg);
    } else {
      const std::string msgStr = msg.toString();
      write(msgStr.size(), msgStr.data());
    }
  }
  // Everything posted before the quit message has been written; only now is the peer told.
  closeConnection();
  DebugLog::write("\n  -- send thread shutting down");
  std::lock_guard<std::mutex> lock(stateMutex_);
  done_ = true;
  finished_.notify_all();
}

bool Sender::write(size_t bytes, const char* data) {
  if (connected_ && connecter.send(bytes, data)) return true;
  connected_ = false;
  return false;
}

bool Sender::writeHeader(const std::string& header) {
  if (connected_ && connecter.sendString(header, '\0')) return true;
  connected_ = false;
  return false;
}

void Sender::closeConnection() {
  unpublish();
  connecter.shutDown();
  connecter.close();
  connected_ = false;
}

void Sender::publish() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  published_ = ::fcntl(connecter.handle(), F_DUPFD_CLOEXEC, 0);
  if (aborted_ && published_ != Sockets::INVALID_SOCKET) {
    Sockets::Platform::shutdown(published_, Sockets::Platform::SD_BOTH);
  }
}

void Sender::unpublish() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (published_ != Sockets::INVALID_SOCKET) Sockets::Platform::closesocket(published_);
  published_ = Sockets::INVALID_SOCKET;
}

void Sender::abort() {
  connecter.cancel();  // a connect that hangs (a peer dropping SYNs) gives up too
  std::lock_guard<std::mutex> lock(stateMutex_);
  aborted_ = true;
  if (published_ != Sockets::INVALID_SOCKET) {
    Sockets::Platform::shutdown(published_, Sockets::Platform::SD_BOTH);
  }
}

bool Sender::sendFile(Message msg) {
  if (!msg.containsKey("sendingFile")) {
    std::cout << "\n message does  not contain key sendingFile in sendFile(msg)";
    return false;
  }
  const std::string fileSpec =
      FileSystem::Path::fullPath(FilePaths::shared().sendPath + "/" + msg.file());
  std::ifstream in(fileSpec, std::ios::in | std::ios::binary);
  if (!in.good()) {
    std::cout << "\n  can't open \"" << fileSpec << "\"";
    return false;
  }
  const bool verbose = msg.containsKey("verbose");
  char block[BlockSize];
  for (;;) {
    if (verbose) std::cout << "\n  sending file block from \"" << msg.file() << "\"";
    in.read(block, BlockSize);
    const size_t n = static_cast<size_t>(in.gcount());
    msg.contentLength(n);
    // A broken connection ends the file early: the rest could not arrive either.
    if (!writeHeader(msg.toString())) break;
    if (n == 0) break;
    if (!write(n, block)) break;
  }
  return true;
}

}  // namespace MsgPassingCommunication
