#include <chrono>
#include <iostream>
#include <optional>

#include "comm/Comm.h"

using namespace MsgPassingCommunication;

int main() {
  // Port 0: the kernel picks free ports, and each Comm tells which it got once started.
  Comm alice(Endpoint("localhost", 0), "alice");
  Comm bob(Endpoint("localhost", 0), "bob");
  alice.start();
  bob.start();

  Message hello(bob.endpoint(), alice.endpoint());  // to, from
  hello.command("hello");
  alice.postMessage(hello);

  const std::optional<Message> got = bob.getMessage(std::chrono::seconds(10));
  if (!got) {
    std::cerr << "bob got nothing within 10 s\n";
    return 1;
  }
  std::cout << "bob got " << got->command() << " from "
            << (got->from().toString() == alice.endpoint().toString() ? "alice"
                                                                      : got->from().toString())
            << "\n";

  alice.stop();
  bob.stop();
  return got->command() == "hello" ? 0 : 1;
}
