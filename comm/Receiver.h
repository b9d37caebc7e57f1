#pragma once

#include <string>

#include "message/Message.h"
#include "sockets/SocketListener.h"
#include "support/BlockingQueue.h"

// Serves one accepted connection: reads message texts off it and queues each message, or
// hands a file's first header to `receiveFile`. The Comm makes one prototype; the listener
// runs a copy of it on each connection's thread. Copies share only the receive queue.
class ClientHandler {
 public:
  ClientHandler(Utilities::BlockingQueue<MsgPassingCommunication::Message>* recvQ,
                const std::string& name = "ClientHandler");
  ClientHandler(const ClientHandler&) = default;
  ClientHandler& operator=(const ClientHandler&) = default;
  ~ClientHandler();

  void operator()(Sockets::Socket socket);
  // One message text: lines up to and including the empty line, or what came before the
  // peer closed. A text longer than 16 MiB shuts the connection down and reads as empty.
  std::string readMsg(Sockets::Socket& socket);
  // Saves the file whose first header is `msg` into the save directory and queues its last
  // header. False when the name leads outside the save directory or the file cannot be
  // opened; its blocks are then read and dropped so the connection stays in step.
  bool receiveFile(MsgPassingCommunication::Message msg);

 private:
  Utilities::BlockingQueue<MsgPassingCommunication::Message>* recvQ;
  std::string name;
  Sockets::Socket* socket = nullptr;
};

namespace MsgPassingCommunication {

// The receiving half of a Comm: a receive queue and an IPv6 listener on the own endpoint's
// port, which with the system's default (dual stack) also takes IPv4 peers. Destruction stops the
// listener, shuts the open connections down and waits until their handler threads have returned,
// before the queue goes.
class Receiver {
 public:
  Receiver(Endpoint ep, const std::string& name = "Receiver");
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool start(ClientHandler& handler);
  void stop();
  Message getMessage();
  Utilities::BlockingQueue<Message>* queue() { return &recvQ; }
  bool listening() const { return listening_; }

 private:
  Utilities::BlockingQueue<Message> recvQ;
  Sockets::SocketListener listener;
  std::string name;
  bool listening_ = false;
};

}  // namespace MsgPassingCommunication
