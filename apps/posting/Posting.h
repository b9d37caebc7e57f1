#pragma once

#include "comm/Comm.h"
#include "message/Message.h"
#include "support/BlockingQueue.h"

// The receiving side of the demonstration: sorts what arrives into a ready queue and a
// request queue by command until "end", then prints both sizes.
class MessageSink {
 public:
  MessageSink(MsgPassingCommunication::Endpoint peerEP, MsgPassingCommunication::Endpoint ownEP);
  ~MessageSink();
  void postMessages();
  bool listening() const { return comm.listening(); }

 private:
  MsgPassingCommunication::Comm comm;
  MsgPassingCommunication::Endpoint peerEP;
  MsgPassingCommunication::Endpoint ownEP;
  Utilities::BlockingQueue<MsgPassingCommunication::Message> readyQ;
  Utilities::BlockingQueue<MsgPassingCommunication::Message> requestQ;
};

// The sending side of the demonstration: posts one "ready", three "testReq" and one "end".
class MessageSource {
 public:
  MessageSource(MsgPassingCommunication::Endpoint peerEP, MsgPassingCommunication::Endpoint ownEP);
  ~MessageSource();
  void sendMessages();

 private:
  MsgPassingCommunication::Comm comm;
  MsgPassingCommunication::Endpoint peerEP;
  MsgPassingCommunication::Endpoint ownEP;
};
