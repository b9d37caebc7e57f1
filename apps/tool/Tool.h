#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "message/Endpoint.h"
#include "secure/Security.h"

namespace MsgPassingCommunication {
class Message;
struct CommCounters;
struct ConnectionEvent;
struct SendFailure;
}  // namespace MsgPassingCommunication

// The msgpass command line: its arguments read into an Invocation, and the commands run.
namespace MsgPassTool {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // not delivered, not readable, cannot listen, timed out, or the
                            // secured settings cannot be used
constexpr int kUsage = 2;

struct Invocation {
  enum class Command { Help, Version, Send, SendFile, Listen };
  Command command = Command::Help;
  bool help = false;                           // COMMAND --help: that command's help, nothing run
  MsgPassingCommunication::Endpoint endpoint;  // to send to, or to listen on
  std::optional<MsgPassingCommunication::Endpoint> from;
  std::string messageCommand;                                   // send --command
  std::vector<std::pair<std::string, std::string>> attributes;  // send KEY=VALUE
  std::string file;                                             // send-file
  std::string saveDir = ".";                                    // listen --save-dir
  size_t count = 0;                                             // listen --count; 0: no limit
  std::optional<std::chrono::milliseconds> timeout;             // listen --timeout
  bool stats = false;                                           // listen --stats
  bool acknowledged = false;                                    // --acknowledged
  // --tls-*, --psk-* and listen --allow-files, checked as a whole set; mode Off without them.
  Secure::SecurityOptions security;
  bool handshakeTimeoutGiven = false;  // --tls-timeout
};

// The arguments after the program's name; on bad usage, empty with `error` set to the line
// that says what is wrong.
std::optional<Invocation> parse(const std::vector<std::string>& args, std::string& error);

// "HOST:PORT" with PORT a decimal configured port up to 65535; an IPv6 host in brackets. An
// empty host ("" or "*") only where `anyHost`.
std::optional<MsgPassingCommunication::Endpoint> parseEndpoint(const std::string& text,
                                                               bool anyHost);

// The usage summary that follows a usage error, and the whole help text.
extern const char* const kUsageText;
extern const char* const kHelpText;

// listen --stats, on standard error: the line that tells one connection event as it happens,
// and the table of counters when listen ends. Texts from the network are shown escaped.
std::string eventLine(const MsgPassingCommunication::ConnectionEvent& event);
std::string statsTable(const MsgPassingCommunication::CommCounters& counters);

// What listen prints of one message on standard output, files received into `saveDir`: a
// first line, "message" or "file PATH (SIZE bytes)", followed by " from peer IDENTITY" when
// the message came on a secured connection, then its attributes and an empty line.
void showMessage(const MsgPassingCommunication::Message& msg, const std::string& saveDir,
                 std::ostream& out);

// The line on standard error that tells a message of send or send-file not delivered.
std::string failureLine(const MsgPassingCommunication::SendFailure& failure);

// Where a run writes. Progress of send-file goes to `err` only when it is a terminal.
struct Console {
  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal = false;
};

// Parses and runs; returns the exit status. While `listen` runs, SIGINT and SIGTERM end it
// cleanly instead of ending the process.
int run(const std::vector<std::string>& args, Console console);

}  // namespace MsgPassTool
