// Two processes that talk: one asks numbered questions, the other answers each of them.
//
//   pair <own-port> <peer-port> answer        answers questions until it is told "done"
//   pair <own-port> <peer-port> ask <count>   asks <count> questions, waits for every answer
//
// Both sides run on this machine ("localhost"); start them in either order. The ports are the
// ones a Comm is configured with, as in Endpoint (the TCP port is that with its bytes swapped).
// Each exits 0 when done, and 1 when a message is missing or could not be delivered.

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "comm/Comm.h"

using namespace MsgPassingCommunication;

namespace {

// How long either side waits for its next message before it gives up.
constexpr std::chrono::seconds kPatience{10};

int ask(Comm& comm, const Endpoint& self, const Endpoint& peer, int count) {
  for (int i = 1; i <= count; ++i) {
    Message question(peer, self);  // to, from
    question.command("question");
    question.attribute("number", std::to_string(i));
    comm.postMessage(question);  // returns at once; the send thread delivers it
  }
  Message done(peer, self);
  done.command("done");
  comm.postMessage(done);

  // One destination's messages arrive in posting order, so the answers come in order too.
  for (int i = 1; i <= count; ++i) {
    std::optional<Message> answer = comm.getMessage(kPatience);
    if (!answer) {
      std::cerr << "ask: answer " << i << " did not come within " << kPatience.count() << " s\n";
      return 1;
    }
    if (answer->command() != "answer" || answer->value("number") != std::to_string(i)) {
      std::cerr << "ask: expected answer " << i << ", got" << answer->toString();
      return 1;
    }
  }
  std::cout << "ask: " << count << " questions answered\n";
  return 0;
}

int answer(Comm& comm, const Endpoint& self) {
  int answered = 0;
  for (;;) {
    std::optional<Message> question = comm.getMessage(kPatience);
    if (!question) {
      std::cerr << "answer: nothing came within " << kPatience.count() << " s\n";
      return 1;
    }
    if (question->command() == "done") break;
    Message reply(question->from(), self);  // back to whoever asked
    reply.command("answer");
    reply.attribute("number", question->value("number"));
    comm.postMessage(reply);
    ++answered;
  }
  std::cout << "answer: " << answered << " questions answered\n";
  return 0;
}

size_t portOf(const std::string& text) {
  const unsigned long port = std::stoul(text);
  if (port == 0 || port > 65535) throw std::out_of_range("port " + text);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 3 ? argv[3] : "";
  if (!((role == "ask" && argc == 5) || (role == "answer" && argc == 4))) {
    std::cerr << "usage: pair <own-port> <peer-port> answer\n"
                 "       pair <own-port> <peer-port> ask <count>\n";
    return 2;
  }
  size_t ownPort = 0, peerPort = 0;
  int count = 0;
  try {
    ownPort = portOf(argv[1]);
    peerPort = portOf(argv[2]);
    if (role == "ask") count = std::stoi(argv[4]);
  } catch (const std::exception& e) {
    std::cerr << "pair: not a number: " << e.what() << "\n";
    return 2;
  }
  const Endpoint self("localhost", ownPort);
  const Endpoint peer("localhost", peerPort);

  std::atomic<bool> undelivered{false};
  int status = 0;
  {
    Comm comm(self, role);
    // On the send thread, for every message that could not be delivered.
    comm.onSendFailure([&undelivered](const SendFailure& f) {
      std::cerr << "not delivered: " << f.message.command() << ": " << f.reason << "\n";
      undelivered = true;
    });
    comm.start();
    if (!comm.listening()) {
      std::cerr << "pair: cannot listen on port " << self.port << "\n";
      return 1;
    }
    status = role == "ask" ? ask(comm, self, peer, count) : answer(comm, self);
    comm.stop();
  }  // the Comm's destruction waits until what was posted is delivered or reported
  return undelivered ? 1 : status;
}
