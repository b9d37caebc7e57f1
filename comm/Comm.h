#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "comm/FilePaths.h"
#include "comm/Receiver.h"
#include "comm/Sender.h"
#include "message/Message.h"
#include "secure/Security.h"
#include "sockets/Socket.h"
#include "support/Console.h"
#include "support/Export.h"

namespace MsgPassingCommunication {

// A message-passing endpoint: post messages to any endpoint, take incoming ones.
class MSGPASS_API IComm {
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
//
// Threads: the setters, `start` and `stop` belong to the owner's thread; `postMessage`,
// the `getMessage` family and the stats may be called from any thread, several at once.
// Messages are handed to the owner only through `getMessage`; failures to deliver reach the
// failure handler on the send thread. The file directories are shared by every Comm of the
// process (see FilePaths).
class MSGPASS_API Comm : public IComm {
 public:
  explicit Comm(const Endpoint& ep, const std::string& name = "Comm");
  Comm(const Comm&) = delete;
  Comm& operator=(const Comm&) = delete;

  FilePaths& filePaths() override;
  // Each makes the directory if it is missing and returns its full path; set before `start`.
  std::string setSendFilePath(const std::string& path) override;
  std::string setSaveFilePath(const std::string& path) override;
  std::string getSendFilePath() override;
  std::string getSaveFilePath() override;
  // Does not block on the network. Once: a second call while started does nothing, and a call
  // after `stop` throws std::logic_error (a stopped Comm is not restarted; make a new one).
  // First removes the part files an earlier run left in the save directory (removeLeftParts).
  // Whether the port could be bound is told by `listening`.
  void start() override;
  // Returns at once: new connections are no longer accepted, connections already open are
  // still read, and what was posted before is still sent. Posts after it are reported as
  // SendError::Stopped. Destruction then waits for the sending to finish (bounded by
  // SendOptions::stopGrace for peers that make no progress, or read a trickle).
  void stop() override;
  // Queues the message for the endpoint in its "to" and returns; it never waits on the
  // network, only for room when its destination already holds SendOptions::maxQueuedBytes.
  // A message whose "command" is "quit" is not sent: it stops sending as `stop` does, and
  // what is posted after it is reported as stopped.
  void postMessage(Message msg) override;
  // Blocks until a message has arrived. Any thread; callers take messages one at a time.
  Message getMessage() override;
  // Waits at most `timeout` (its turn among other callers included); empty if none came.
  std::optional<Message> getMessage(std::chrono::milliseconds timeout);
  // Never waits: a message that is there now, or empty.
  std::optional<Message> tryGetMessage();
  std::string name() override;
  // What the sender does by default is in SendOptions; set before `start`.
  void setSendOptions(const SendOptions& options) { sender.options(options); }
  // What a peer can make this Comm hold is bounded by ReceiveOptions; set before `start`.
  void setReceiveOptions(const ReceiveOptions& options) { receiver.options(options); }
  // Secures every connection of this Comm, sent and received, as `options` say (see
  // Secure::SecurityOptions: TLS 1.3, both sides proving who they are); set before `start`.
  // The files are read and checked here. Returns why they cannot be used, or empty when they
  // can; after a failure `start` throws std::runtime_error with that reason, so a Comm meant
  // to be secured never runs in the clear. Mode Off makes it plain again. Receiving, a peer is
  // served only once it has proved who it is (see ReceiveOptions); its messages carry that
  // identity, and its files are refused unless it is among SecurityOptions::fileSenders (when
  // that list is not empty).
  std::string setSecurity(const Secure::SecurityOptions& options);
  // Called for every message that could not be delivered, with the reason: on the send thread,
  // but for messages refused as posted and posts after the sending has ended, which are
  // reported on the posting thread (see Sender). Keep it short: the send thread serves every
  // destination. It may post messages; what it throws is caught and logged.
  void onSendFailure(Sender::FailureHandler handler) { sender.onFailure(std::move(handler)); }
  // Called on the send thread as a file's blocks are written (see Sender::onFileProgress).
  void onFileProgress(Sender::ProgressHandler handler) {
    sender.onFileProgress(std::move(handler));
  }
  // Acknowledged delivery: called on the send thread for each message its receiver
  // acknowledged (see Sender::onDelivered); set before `start`.
  void onDelivered(Sender::DeliveryHandler handler) { sender.onDelivered(std::move(handler)); }
  // Called for every received file that was cut and removed (past a ReceiveOptions limit, a
  // failed write, its connection's end), or refused from a peer that may not send files, with
  // its name and why; set before `start`. On the
  // connection's thread, which waits for it; what it throws is caught and logged. A name that
  // cannot be opened at all is told on the console instead.
  void onFileDropped(FileDroppedHandler handler) { receiver.onFileDropped(std::move(handler)); }
  ReceiveStats receiveStats() const { return receiver.stats(); }
  // Connections opened, accepted, closed and tried again, on both sides, with why;
  // set before `start`. On the send thread or a connection's thread (see ConnectionEvent).
  void onConnectionEvent(const ConnectionEventHandler& handler) {
    sender.onConnectionEvent(handler);
    receiver.onConnectionEvent(handler);
  }
  // What each destination and each peer has moved since `start`. Thread: any; blocks: no.
  CommCounters counters() const { return {sender.counters(), receiver.counters()}; }
  // Where this Comm's console lines go: verbose traces of messages marked "verbose", and
  // files that cannot be opened or saved (also reported to the failure handler and the debug
  // log). Standard output by default; null turns them off. Any thread, at any time; the stream
  // must outlive the Comm or be replaced first, and is written from the Comm's own threads.
  void setConsole(std::ostream* out) { console_->attach(out); }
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
  std::shared_ptr<Utilities::Console> console_;
  Sockets::SocketSystem socketSystem;
  std::unique_ptr<ClientHandler> handler_;
  bool stopped_ = false;
  std::string securityError_;  // of the last setSecurity, refusing `start`
};

}  // namespace MsgPassingCommunication
