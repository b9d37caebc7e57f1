// Receives one file (see send_file.cpp), saves it in a directory and exits.
//
//   receive_file <own-port> <save-dir>
//
// Listens on "localhost" at <own-port>, the port its Comm is configured with. Exits 0 once a
// whole file is saved, and 1 when none has come within a minute.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "comm/Comm.h"

using namespace MsgPassingCommunication;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: receive_file <own-port> <save-dir>\n";
    return 2;
  }
  size_t ownPort = 0;
  try {
    ownPort = std::stoul(argv[1]);
  } catch (const std::exception&) {
    std::cerr << "receive_file: not a port: " << argv[1] << "\n";
    return 2;
  }

  Comm comm(Endpoint("localhost", ownPort), "receiver");
  comm.setConsole(&std::cerr);  // the "can't open save file" line for a name it refuses
  // Made if missing. A received file is written under a part name and renamed to its own
  // only when it is whole, so the directory never holds half a file under that name.
  const std::string saveDir = comm.setSaveFilePath(argv[2]);
  comm.start();
  if (!comm.listening()) {
    std::cerr << "receive_file: cannot listen on port " << ownPort << "\n";
    return 1;
  }

  // A file's last header (content-length 0) is its notice: the file is saved by then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<Message> msg = comm.getMessage(std::max(left, std::chrono::milliseconds(0)));
    if (!msg) {
      std::cerr << "receive_file: no file within a minute\n";
      return 1;
    }
    if (!msg->file().empty() && msg->contentLength() == 0) {
      const std::filesystem::path saved = std::filesystem::path(saveDir) / msg->file();
      std::cout << "receive_file: saved " << saved.string() << " ("
                << std::filesystem::file_size(saved) << " bytes)\n";
      return 0;
    }
  }
}
