#include <iostream>
#include <thread>

#include "apps/posting/Posting.h"
#include "support/StringHelpers.h"

using MsgPassingCommunication::Endpoint;

int main() {
  Utilities::title("KV5R8 - posting incoming messages", std::cout, '=');

  Endpoint ep1("localhost", 8081);
  Endpoint ep2("localhost", 8082);
  MessageSource msgSrc(ep2, ep1);
  MessageSink msgSink(ep1, ep2);
  // Without a listening sink no message could ever arrive; say so rather than wait forever.
  if (!msgSink.listening()) {
    std::cerr << "KV5R8: cannot listen on " << ep2.toString() << "; is the port in use?\n";
    return 1;
  }

  std::thread sender([&] { msgSrc.sendMessages(); });
  std::thread recvr([&] { msgSink.postMessages(); });
  recvr.join();
  // The source has posted "end" before the sink could see it; joining costs nothing and
  // leaves no thread running past the objects it uses.
  sender.join();
  std::cout << "\n\n";
  return 0;
}
