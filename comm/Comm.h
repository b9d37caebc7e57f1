#pragma once

#include <memory>
#include <string>

#include "comm/FilePaths.h"
#include "comm/Receiver.h"
#include "comm/Sender.h"
#include "message/Message.h"
#include "sockets/Socket.h"

namespace MsgPassingCommunication {

// A message-passing endpoint: post messages to any endpoint, take incoming ones.
class IComm {
 public:
  virtual FilePaths& filePaths() = 0;
  virtual std::string setSendFilePath(const std::string& path) = 0;
  virtual std::string setSaveFilePath(const std::string& path) = 0;
  virtual std::string getSendFilePath() = 0;
  virtual std::string getSaveFilePath() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void postMessage(Message msg) = 0;
  virtual Message getMessage() = 0;
  virtual std::string name() = 0;
  virtual ~IComm() {}
};

// Listens on its own endpoint's port and sends to any endpoint. Constructing opens nothing;
// `start` binds, listens and starts the send thread; `stop` stops accepting and lets the
// send thread finish what was posted. Destruction never hangs, with or without `stop`:
// open connections are shut down and every thread of the Comm has ended when it returns.
class Comm : public IComm {
 public:
  explicit Comm(Endpoint ep, const std::string& name = "Comm");
  Comm(const Comm&) = delete;
  Comm& operator=(const Comm&) = delete;

  FilePaths& filePaths() override;
  std::string setSendFilePath(const std::string& path) override;
  std::string setSaveFilePath(const std::string& path) override;
  std::string getSendFilePath() override;
  std::string getSaveFilePath() override;
  void start() override;
  void stop() override;
  void postMessage(Message msg) override;
  Message getMessage() override;
  std::string name() override;
  // What the sender does by default is in SendOptions; set before `start`.
  void setSendOptions(const SendOptions& options) { sender.options(options); }
  // What a peer can make this Comm hold is bounded by ReceiveOptions; set before `start`.
  void setReceiveOptions(const ReceiveOptions& options) { receiver.options(options); }
  // Called on the send thread for every message that could not be delivered, with the reason.
  // Keep it short: the send thread serves every destination. It may post messages; what it
  // throws is caught and logged.
  void onSendFailure(Sender::FailureHandler handler) { sender.onFailure(std::move(handler)); }
  ReceiveStats receiveStats() const { return receiver.stats(); }
  // Whether `start` could bind and listen on the own port.
  bool listening() const { return receiver.listening(); }
  // After `start`, the endpoint this Comm really listens on, in configured-port form and with
  // the host as configured: a Comm given port 0 reports the port the kernel chose, for its
  // peers to post to. Before `start`, or when listening failed, the configured endpoint.
  // Thread: any; blocks: no.
  Endpoint endpoint() const { return receiver.endpoint(); }

 private:
  Sender sender;
  Receiver receiver;
  std::string name_;
  Sockets::SocketSystem socketSystem;
  std::unique_ptr<ClientHandler> handler_;
};

}  // namespace MsgPassingCommunication
