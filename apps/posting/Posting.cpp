/*
 * Sends a short scripted series of commands from one endpoint and sorts them by command at the
 * other. Each constructor starts its Comm and the matching destructor stops it, so communication
 * spans the object's lifetime. The receiving loop ends only on an "end" message, so the sender has
 * to post that one last.
 */
#include "apps/posting/Posting.h"

#include <chrono>
#include <iostream>
#include <thread>

using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::IComm;
using MsgPassingCommunication::Message;

MessageSink::MessageSink(Endpoint peer, Endpoint own)
    : comm(own, "recvr"), peerEP(peer), ownEP(own) {
  std::cout << "\n  starting recv thread listening on " << ownEP.toString();
  static_cast<IComm&>(comm).start();
}

MessageSink::~MessageSink() {
  static_cast<IComm&>(comm).stop();
}

void MessageSink::postMessages() {
  IComm& c = comm;
  for (;;) {
    Message msg = c.getMessage();
    const std::string command = msg.command();
    std::cout << "\n  received message " << command;
    if (command == "ready") {
      std::cout << "\n  posting ready message";
      readyQ.enQ(msg);
    } else if (command == "testReq") {
      std::cout << "\n  posting testReq message";
      requestQ.enQ(msg);
    } else if (command == "end") {
      // The end message itself is not queued, so the full script leaves sizes 1 and 3.
      break;
    } else {
      // An unknown command is reported and dropped, and the loop goes on.
      std::cout << "\n  invalid message";
    }
  }
  std::cout << "\n  received stop message";
  std::cout << "\n  size of readyQ   = " << readyQ.size();
  std::cout << "\n  size of requestQ = " << requestQ.size();
}

MessageSource::MessageSource(Endpoint peer, Endpoint own)
    : comm(own, "sender"), peerEP(peer), ownEP(own) {
  std::cout << "\n  starting send thread listening on " << ownEP.toString();
  static_cast<IComm&>(comm).start();
}

MessageSource::~MessageSource() {
  static_cast<IComm&>(comm).stop();
}

void MessageSource::sendMessages() {
  IComm& c = comm;
  // The script pauses after each message but the last, four times half a second, so sending takes
  // at least two seconds.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };

  Message readyMsg(peerEP, ownEP);
  readyMsg.command("ready");
  c.postMessage(readyMsg);
  pause();

  Message testReq(peerEP, ownEP);
  testReq.command("testReq");
  for (int i = 0; i < 3; ++i) {
    c.postMessage(testReq);
    pause();
  }

  Message stopMsg(peerEP, ownEP);
  stopMsg.command("end");
  c.postMessage(stopMsg);
}
