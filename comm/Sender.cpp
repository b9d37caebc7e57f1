// The facade of the send side: the public calls, and the posting thread's part of a post (the
// checks that refuse a message at once, its text, the wait for room in its budget). The send
// thread and everything it owns are in SendLoop.
#include "comm/Sender.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <utility>

#include "comm/Destination.h"
#include "comm/FileFraming.h"
#include "comm/PosterQueue.h"
#include "comm/SendBudgets.h"
#include "comm/SendLoop.h"
#include "comm/SendReports.h"

namespace MsgPassingCommunication {

using Sending::Outgoing;

namespace {

// What posting needs to know of a message, from one look at each attribute: cheaper, for the
// few attributes of a usual message, than hashing a key for each.
struct Posted {
  Outgoing::Kind kind = Outgoing::Kind::Text;
  bool verbose = false;
  bool carriable = true;
  std::string to;
};

template <size_t N>
bool is(const std::string& key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Looks at each attribute once, and meanwhile appends the text form to `text`, which only a
// plain message keeps.
Posted postedOf(const Message& msg, std::string& text) {
  Posted p;
  bool quit = false;
  bool file = false;
  for (const auto& [key, value] : msg.attributes()) {
    if (!Message::carriable(key, value)) p.carriable = false;
    // By length first: most keys are none of these, and tell so by their length.
    switch (key.size()) {
      case 2:
        if (is(key, "to")) p.to = value;
        break;
      case 7:
        if (is(key, "command")) {
          quit = value == "quit";
        } else if (is(key, "verbose")) {
          p.verbose = true;
        }
        break;
      case 11:
        if (is(key, "sendingFile")) file = true;
        break;
      default:
        break;
    }
    text.append(key).append(1, ':').append(value).append(1, '\n');
  }
  text += '\n';
  p.kind = quit ? Outgoing::Kind::Quit : file ? Outgoing::Kind::File : Outgoing::Kind::Text;
  if (p.kind != Outgoing::Kind::Text) text.clear();
  return p;
}

// Why a receiver with the given bounds would end the connection at `msg` (whose text, if
// plain, is `text`), or empty when it takes it.
std::string tooLong(const Message& msg, Outgoing::Kind kind, const std::string& text, size_t most,
                    size_t mostAttributes) {
  size_t length = 0;
  if (kind == Outgoing::Kind::Text) {
    length = text.size();
  } else if (kind == Outgoing::Kind::File && most != 0) {
    Message header = msg;  // the longest header of its blocks: that of a full one
    header.contentLength(FileFraming::BlockSize);
    length = header.toString().size();
  }
  const char* const what =
      kind == Outgoing::Kind::File ? "a file block header of " : "a message of ";
  if (most != 0 && length > most) {
    return what + std::to_string(length) + " bytes is longer than the " + std::to_string(most) +
           " bytes a receiver takes";
  }
  const size_t attributes =
      msg.attributes().size() +
      (kind == Outgoing::Kind::File && !msg.containsKey("content-length") ? 1 : 0);
  if (mostAttributes != 0 && attributes > mostAttributes) {
    return what + std::to_string(attributes) + " attributes has more than the " +
           std::to_string(mostAttributes) + " a receiver takes";
  }
  return std::string();
}

}  // namespace

const char* toString(SendError error) {
  switch (error) {
    case SendError::NameLookup:
      return "name lookup failed";
    case SendError::ConnectFailed:
      return "connect failed";
    case SendError::ConnectTimedOut:
      return "connect timed out";
    case SendError::WriteFailed:
      return "write failed";
    case SendError::WriteTimedOut:
      return "write timed out";
    case SendError::FileUnreadable:
      return "file unreadable";
    case SendError::Stopped:
      return "sender stopped";
    case SendError::NotCarriable:
      return "not carriable";
    case SendError::TooLong:
      return "message too long";
    case SendError::NotTrusted:
      return "not trusted";
    case SendError::NotAcknowledged:
      return "not acknowledged";
    case SendError::DroppedByPeer:
      return "dropped by the receiver";
  }
  return "unknown";
}

Sender::Sender(const std::string& name) : loop_(std::make_unique<Sending::SendLoop>(name)) {}

Sender::~Sender() {
  // The loop's destructor waits for the send thread, which ends after the quit posted here.
  if (loop_->running()) stop();
}

void Sender::options(const SendOptions& options) {
  loop_->options(options);
}

void Sender::onFailure(FailureHandler handler) {
  loop_->reports().onFailure(std::move(handler));
}

void Sender::onConnectionEvent(ConnectionEventHandler handler) {
  loop_->reports().onConnectionEvent(std::move(handler));
}

std::vector<PeerCounters> Sender::counters() const {
  return std::as_const(*loop_).reports().counters();
}

void Sender::onFileProgress(ProgressHandler handler) {
  loop_->reports().onProgress(std::move(handler));
}

void Sender::onDelivered(DeliveryHandler handler) {
  loop_->reports().onDelivered(std::move(handler));
}

void Sender::console(std::shared_ptr<Utilities::Console> console) {
  loop_->console(std::move(console));
}

void Sender::security(std::shared_ptr<const Secure::Context> context) {
  loop_->security(std::move(context));
}

void Sender::resolver(Resolver resolver) {
  loop_->resolver(std::move(resolver));
}

void Sender::start() {
  loop_->start();
}

void Sender::stop() {
  Message msg;
  msg.name("quit");
  msg.command("quit");
  postMessage(msg);
}

void Sender::postMessage(Message msg) {
  post(std::move(msg));
}

bool Sender::post(Message msg) {
  Sending::SendReports& reports = loop_->reports();
  // The text is made here, on the poster's thread, in a buffer of the thread's own.
  thread_local std::string text;
  text.clear();
  Posted posted = postedOf(msg, text);
  if (!posted.carriable) {
    // Sent, it would arrive cut, with the rest read as messages of the peer's own making.
    reports.failure(std::move(msg), SendError::NotCarriable,
                    "a key is empty or holds a colon or newline, or a value holds a newline");
    return false;
  }
  Outgoing o;
  o.kind = posted.kind;
  o.verbose = posted.verbose;
  o.to = std::move(posted.to);
  const std::string refusal =
      tooLong(msg, o.kind, text, loop_->maxMessageBytes(), loop_->maxAttributes());
  if (!refusal.empty()) {
    // The receiver would end the connection at it, and what follows would be lost with it.
    reports.failure(std::move(msg), SendError::TooLong, refusal);
    return false;
  }
  if (o.kind == Outgoing::Kind::Text) {
    // Acknowledged, a message holds room until its receiver acknowledges it, also when it is
    // written at once: the room comes first.
    const bool held = loop_->acknowledged();
    if (!held && !o.verbose && loop_->writeDirectly(o.to, text)) return true;
    // Room for it among what its destination holds; waits while there is none. Before the
    // send thread runs, and on it, there is nobody to wait for.
    if (loop_->started() && !loop_->onSendThread() && !loop_->finished()) {
      Utilities::ByteBudget* budget = loop_->budgets().budgetFor(o.to);
      o.charged = budget->take(Sending::SendBudgets::chargeFor(budget, text.size()));
    }
    if (held && !o.verbose && loop_->writeDirectly(o.to, text, o.charged)) return true;
  }
  if (o.kind != Outgoing::Kind::Text || o.verbose)
    o.msg = std::make_unique<Message>(std::move(msg));
  loop_->queue().push(std::move(o), text);
  if (text.capacity() > Sending::kBatchBytes) std::string().swap(text);  // a huge one is not kept
  loop_->posted();
  return true;
}

bool Sender::sendFile(Message msg) {
  if (!msg.containsKey("sendingFile")) {
    loop_->console().write("\n message does  not contain key sendingFile in sendFile(msg)");
    return false;
  }
  // Looked at here so that the caller learns it now; the send thread opens it again.
  std::string fileSpec;
  const FileSystem::Descriptor in = Sending::openToSend(msg, fileSpec);
  if (!in.valid()) {
    loop_->console().write("\n  can't open \"" + fileSpec + "\"");
    return false;
  }
  return post(std::move(msg));
}

bool Sender::connect(const Endpoint& ep) {
  if (!loop_->started() || loop_->finished()) return false;
  std::chrono::milliseconds limit = loop_->options().connectTimeout;
  if (loop_->security()) limit += loop_->security()->options().handshakeTimeout;
  auto wait = std::make_shared<Sending::ConnectWait>();
  wait->to = ep.toString();
  Outgoing o;
  o.kind = Outgoing::Kind::Connect;
  o.to = wait->to;
  // The send thread pairs the records with the waits by their order.
  loop_->queue().pushConnect(std::move(o), wait);
  loop_->posted();
  std::unique_lock<std::mutex> lock(wait->mutex);
  wait->answered.wait_for(lock, limit, [&] { return wait->done; });
  return wait->done && wait->connected;
}

}  // namespace MsgPassingCommunication
