#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "message/Message.h"
#include "sockets/SocketConnecter.h"
#include "support/BlockingQueue.h"

namespace MsgPassingCommunication {

// The sending half of a Comm. Owners post messages from any thread; one send thread writes
// them in posting order, each to the endpoint in its "to", keeping one connection that it
// replaces when the destination changes or the connection has failed. A message whose
// "command" is "quit" ends the send thread and is never transmitted.
//
// Stopping: `stop` queues a quit message and returns at once; the send thread writes
// everything posted before it, then shuts its connection down. The destructor queues a
// quit message of its own, so it never waits for a stop that was not asked for, and waits
// for the send thread; a thread still stuck after a grace period (a peer that no longer
// reads) has its connection shut down, and the messages it had left are dropped.
class Sender {
 public:
  explicit Sender(const std::string& name = "Sender");
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void start();
  void stop();
  void postMessage(Message msg);
  bool connect(const Endpoint& ep);
  // Sends the file named by "sendingFile" from the send directory, block by block.
  bool sendFile(Message msg);

 private:
  void sendLoop();
  // Sends `bytes` on the current connection; a failure marks the connection as broken.
  bool write(size_t bytes, const char* data);
  bool writeHeader(const std::string& header);
  void closeConnection();
  // Lets the destructor shut a blocked connection down from its own thread: the send thread
  // publishes a duplicate of the connection's handle while it uses that connection.
  void publish();
  void unpublish();
  void abort();

  Utilities::BlockingQueue<Message> sendQ;
  Sockets::SocketConnecter connecter;
  std::thread sendThread;
  Endpoint lastEP;
  std::string name;
  bool connected_ = false;  // send thread only: the connection to lastEP works

  std::mutex stateMutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool aborted_ = false;
  Sockets::SOCKET published_ = Sockets::INVALID_SOCKET;
};

}  // namespace MsgPassingCommunication
