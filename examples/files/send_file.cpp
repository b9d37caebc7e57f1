// Sends one file to a receiver (see receive_file.cpp) and exits once it is delivered.
//
//   send_file <peer-port> <file>
//
// The receiver runs on this machine ("localhost") on <peer-port>, the port its Comm is
// configured with. Exits 0 once the peer's system has taken the whole file, and 1 when it could
// not be read or delivered (the receiver not there within the reconnect window, say).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "comm/Comm.h"

using namespace MsgPassingCommunication;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: send_file <peer-port> <file>\n";
    return 2;
  }
  size_t peerPort = 0;
  try {
    peerPort = std::stoul(argv[1]);
  } catch (const std::exception&) {
    std::cerr << "send_file: not a port: " << argv[1] << "\n";
    return 2;
  }
  const std::filesystem::path file = std::filesystem::absolute(argv[2]);
  // Said at once: a missing file is no reason to look for the receiver.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error) || !std::ifstream(file, std::ios::binary)) {
    std::cerr << "send_file: cannot read " << file.string() << "\n";
    return 1;
  }

  std::atomic<bool> failed{false};
  {
    // A Comm always listens; this one is never written to, so port 0 lets the kernel choose.
    const Endpoint self("localhost", 0);
    Comm comm(self, "sender");
    comm.setConsole(nullptr);  // a file gone since is told by the failure handler, in one line
    comm.onSendFailure([&failed](const SendFailure& f) {
      if (f.error == SendError::FileUnreadable) {
        std::cerr << "send_file: cannot read " << f.message.file() << ": " << f.reason << "\n";
      } else {
        std::cerr << "send_file: " << f.message.file() << " not delivered: " << f.reason << "\n";
      }
      failed = true;
    });
    // Files are sent from the send directory, by name; the receiver saves them by that name.
    comm.setSendFilePath(file.parent_path().string());
    comm.start();

    Message upload(Endpoint("localhost", peerPort), self);
    upload.file(file.filename().string());
    comm.postMessage(upload);
    comm.stop();
  }  // the Comm's destruction waits until the file is delivered or reported
  if (failed) return 1;
  std::cout << "send_file: sent " << file.filename().string() << "\n";
  return 0;
}
