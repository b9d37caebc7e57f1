#include <iostream>

#include "comm/Comm.h"

using namespace MsgPassingCommunication;

int main() {
  Comm alice(Endpoint("localhost", 9101), "alice");
  Comm bob(Endpoint("localhost", 9102), "bob");
  alice.start();
  bob.start();

  Message hello(Endpoint("localhost", 9102), Endpoint("localhost", 9101));
  hello.command("hello");
  alice.postMessage(hello);

  Message got = bob.getMessage();  // blocks until the message has arrived
  std::cout << "bob got " << got.command() << " from " << got.from().toString() << "\n";

  alice.stop();
  bob.stop();
  return got.command() == "hello" ? 0 : 1;
}
