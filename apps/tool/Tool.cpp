/*
 * Turns the words of a command line into an Invocation and carries it out: sends one message or
 * file, listens and prints what arrives, or prints help. Control enters at run, where parse checks
 * the words before a Comm exists, and the accepted Invocation goes to send or listen, whose result
 * run returns. Both set up a Comm in an inner block: options, security and callbacks first, then
 * start. The callbacks write to standard error from the Comm's threads, so they take a mutex, and
 * the objects they refer to are declared before that block to outlive it. What depends on the last
 * callbacks, the verdict of send and the table of listen, comes after the block has ended.
 */
#include "apps/tool/Tool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "comm/Comm.h"
#include "filesystem/Directory.h"
#include "filesystem/File.h"
#include "filesystem/FileInfo.h"
#include "filesystem/Path.h"
#include "sockets/Socket.h"
#include "support/StringHelpers.h"
#include "support/Version.h"

namespace MsgPassTool {

using MsgPassingCommunication::Comm;
using MsgPassingCommunication::Endpoint;
using MsgPassingCommunication::FileProgress;
using MsgPassingCommunication::Message;
using MsgPassingCommunication::SendError;
using MsgPassingCommunication::SendFailure;
using MsgPassingCommunication::SendOptions;

// Follows the error line when parse refuses the arguments. The same synopsis opens kHelpText, and
// each command's own help repeats its part, so a changed option has to be edited in all of these
// places.
const char* const kUsageText =
    "usage: msgpass send HOST:PORT [--command NAME] [--from HOST:PORT] [SECURED]\n"
    "                    [--acknowledged] [KEY=VALUE ...]\n"
    "       msgpass send-file HOST:PORT FILE [--from HOST:PORT] [SECURED]\n"
    "                         [--acknowledged]\n"
    "       msgpass listen HOST:PORT [--save-dir DIR] [--count N] [--timeout SECONDS]\n"
    "                      [--stats] [--acknowledged]\n"
    "                      [SECURED [--allow-files IDENTITY]...]\n"
    "       msgpass [COMMAND] --help | --version\n"
    "SECURED: --tls-cert FILE --tls-key FILE [--tls-ca FILE] [--tls-pin SHA256]...\n"
    "         | --psk-file FILE [--psk-identity NAME]; either with [--tls-timeout SECONDS]\n";

// Goes to standard output, since it was asked for; kUsageText goes to standard error. It is also
// what commandHelp falls back to.
const char* const kHelpText =
    "usage: msgpass send HOST:PORT [--command NAME] [--from HOST:PORT] [SECURED]\n"
    "                    [--acknowledged] [KEY=VALUE ...]\n"
    "       msgpass send-file HOST:PORT FILE [--from HOST:PORT] [SECURED]\n"
    "                         [--acknowledged]\n"
    "       msgpass listen HOST:PORT [--save-dir DIR] [--count N] [--timeout SECONDS]\n"
    "                      [--stats] [--acknowledged]\n"
    "                      [SECURED [--allow-files IDENTITY]...]\n"
    "       msgpass [COMMAND] --help | --version\n"
    "SECURED: --tls-cert FILE --tls-key FILE [--tls-ca FILE] [--tls-pin SHA256]...\n"
    "         | --psk-file FILE [--psk-identity NAME]; either with [--tls-timeout SECONDS]\n"
    "\n"
    "send       sends one message with these attributes, from HOST:PORT of --from or\n"
    "           else from localhost on a port the system chooses; not the command quit\n"
    "send-file  sends FILE; the receiver saves it under its name\n"
    "listen     prints every message that arrives, a first line (\"message\", or \"file\"\n"
    "           with where it was saved and its size), its attributes as key:value lines\n"
    "           and an empty line; saves files into DIR (default: the current directory);\n"
    "           ends after N messages, after SECONDS without one, or on SIGINT or SIGTERM;\n"
    "           with --stats, standard error also tells each connection as it opens, ends,\n"
    "           is tried again or is refused, and what each peer moved once listen ends;\n"
    "           a message that came secured says on its first line who sent it\n"
    "\n"
    "SECURED connections use TLS 1.3, both sides proving who they are: by certificates\n"
    "(--tls-cert, --tls-key), trusting a peer's when --tls-ca signed it or --tls-pin\n"
    "names its fingerprint (with both, both must hold), or by the pre-shared keys of\n"
    "--psk-file. Without SECURED, connections are plain.\n"
    "\n"
    "--acknowledged: acknowledged delivery, for peers that both have it on: send and\n"
    "send-file end with 0 only once the receiver says it has the message (or the whole\n"
    "file, checked against its digest), and with 1 when it does not acknowledge; listen\n"
    "acknowledges what it takes.\n"
    "\n"
    "msgpass COMMAND --help tells more about one command.\n"
    "\n"
    "PORT is the configured port: the TCP port is PORT with its two bytes swapped\n"
    "(8081 is TCP port 37151). To listen on every address, leave HOST empty or write *;\n"
    "port 0 lets the system choose one.\n"
    "\n"
    "Exit status: 0 when done (listen: also when ended by a signal); 1 when not delivered\n"
    "(or not trusted), a file cannot be read, the secured settings cannot be used, the\n"
    "port cannot be listened on, or the time-out passed before N messages (or any) came;\n"
    "2 for bad usage.\n";

namespace {

// The example worked out: 8081 is 0x1F91, swapping its two bytes gives 0x911F, and that is 37151.
const char* const kPortText =
    "PORT is the configured port: the TCP port is PORT with its two bytes swapped\n"
    "(8081 is TCP port 37151).\n";

// Ends with an empty line because commandHelp appends kPortText directly after it; the same holds
// for the two help texts below.
const char* const kSendHelp =
    "usage: msgpass send HOST:PORT [--command NAME] [--from HOST:PORT] [SECURED]\n"
    "                    [--acknowledged] [KEY=VALUE ...]\n"
    "\n"
    "Sends one message to HOST:PORT, with the command NAME and an attribute for each\n"
    "KEY=VALUE, from HOST:PORT of --from or else from localhost on a port the system\n"
    "chooses. A KEY holds no colon; to, from, sendingFile and content-length are set by\n"
    "msgpass itself. The command quit is refused: a sender takes it as its own stop\n"
    "signal and never sends it. With --acknowledged, it is sent only once the receiver\n"
    "has said that it acknowledges, and done once the receiver has it.\n"
    "\n";

// Has no exit statuses of its own: commandHelp adds them last, after the port rule and the secured
// flags.
const char* const kSendFileHelp =
    "usage: msgpass send-file HOST:PORT FILE [--from HOST:PORT] [SECURED]\n"
    "                         [--acknowledged]\n"
    "\n"
    "Sends FILE to HOST:PORT, from HOST:PORT of --from or else from localhost on a port\n"
    "the system chooses; the receiver saves it under its name, the last part of its path.\n"
    "While standard error is a terminal, a line there shows how much has gone. With\n"
    "--acknowledged, it is done once the receiver has the whole file and found it matches\n"
    "its digest.\n"
    "\n";

// The line formats given here are those that eventLine, statsTable and showMessage build, so a
// change to one of those functions has to be made here as well.
const char* const kListenHelp =
    "usage: msgpass listen HOST:PORT [--save-dir DIR] [--count N] [--timeout SECONDS]\n"
    "                      [--stats] [--acknowledged]\n"
    "                      [SECURED [--allow-files IDENTITY]...]\n"
    "\n"
    "Prints every message that arrives on standard output: a first line (\"message\", or\n"
    "\"file\" with where it was saved and its size), its attributes as key:value lines and\n"
    "an empty line. Saves files into DIR (default: the current directory); a file cut on\n"
    "its way in (by a full disk, say) is removed and told in a line on standard error.\n"
    "Ends after N messages, after SECONDS without one, or on SIGINT or SIGTERM. To listen\n"
    "on every address, leave HOST empty or write *; port 0 lets the system choose one.\n"
    "\n"
    "With --stats, standard error also tells each connection event as it happens, in a\n"
    "line of its own:\n"
    "  msgpass: KIND DIRECTION PEER[ (WHY)][: REASON]\n"
    "KIND is connected, closed, retrying or refused; DIRECTION is in for a peer's\n"
    "connection, out for one to a destination; WHY names the cause (peer closed, idle,\n"
    "too many connections, ...) and REASON says more. Once listen has ended, however it\n"
    "ended, a table follows: a header, then a row for each peer, incoming first:\n"
    "  msgpass: stats side peer messages bytes drops reconnects\n"
    "  msgpass: stats in|out PEER MESSAGES BYTES DROPS RECONNECTS\n"
    "PEER and REASON come from the network and are shown with control bytes escaped.\n"
    "\n"
    "Secured, the first line of a message ends with \" from peer IDENTITY\", who its\n"
    "sender proved to be: the certificate's subject (CN=alice) or the pre-shared key's\n"
    "identity.\n"
    "\n"
    "With --acknowledged, it acknowledges what it takes to senders that want it (plain\n"
    "senders are served as ever), drops what a sender sends again, and goes on with a file\n"
    "whose connection was cut when its sender comes back.\n"
    "\n";

// The flags of SECURED, for the help of each command.
const char* const kSecuredHelp =
    "SECURED: TLS 1.3, both sides proving who they are, either by certificates:\n"
    "  --tls-cert FILE        this side's certificate, then any intermediate ones (PEM)\n"
    "  --tls-key FILE         its private key (PEM, unencrypted, its owner's alone)\n"
    "  --tls-ca FILE          trust the peers whose certificates these CAs signed\n"
    "  --tls-pin SHA256       trust the peer certificate of this SHA-256 fingerprint (hex,\n"
    "                         colons allowed, or openssl's whole line); again for more; with\n"
    "                         --tls-ca, both must hold\n"
    "or by pre-shared keys:\n"
    "  --psk-file FILE        lines \"IDENTITY KEY\", KEY in hex, one per peer (its owner's\n"
    "                         alone); peers are trusted by any of them\n"
    "  --psk-identity NAME    the identity this side presents (default: the file's first)\n"
    "and with either:\n"
    "  --tls-timeout SECONDS  a handshake not done by then ends its connection (default 10)\n";

// Kept apart from kSecuredHelp because takesValue accepts --allow-files for listen alone.
const char* const kAllowFilesHelp =
    "and for listen:\n"
    "  --allow-files IDENTITY  only this peer may send files (again for more); files\n"
    "                          of others are refused, nothing of them is written\n";

// The help of one command: what it does, the port rule and its exit statuses.
std::string commandHelp(Invocation::Command command) {
  // Help and Version drop out of the switch to the general text. parse returns before it reads
  // options for those two, so run does not ask for their help here.
  switch (command) {
    case Invocation::Command::Send:
      return std::string(kSendHelp) + kPortText + "\n" + kSecuredHelp +
             "\nExit status: 0 when sent, 1 when not delivered (or not trusted) or the secured\n"
             "settings cannot be used, 2 for bad usage.\n";
    case Invocation::Command::SendFile:
      return std::string(kSendFileHelp) + kPortText + "\n" + kSecuredHelp +
             "\nExit status: 0 when sent, 1 when FILE cannot be read, was not delivered (or not\n"
             "trusted) or the secured settings cannot be used, 2 for bad usage.\n";
    case Invocation::Command::Listen:
      return std::string(kListenHelp) + kPortText + "\n" + kSecuredHelp + kAllowFilesHelp +
             "\nExit status: 0 when done, also when ended by a signal; 1 when the secured\n"
             "settings cannot be used, the port cannot be listened on, or the time-out passed\n"
             "before N messages (or any) came; 2 for bad usage.\n";
    case Invocation::Command::Help:
    case Invocation::Command::Version:
      break;
  }
  return kHelpText;
}

// An empty text is refused, and so are signs, blanks and points. Callers rely on this to convert
// the text afterwards without std::stoul or std::stod meeting something that is no number.
bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole positive number, or 0 when `text` is not one.
size_t positive(const std::string& text) {
  // Nine digits give at most 999999999, which fits an unsigned long of 32 bits, so std::stoul
  // cannot go out of range. The text "0" also comes out as 0 and is therefore refused by the
  // caller like any other bad count.
  if (!allDigits(text) || text.size() > 9) return 0;
  return static_cast<size_t>(std::stoul(text));
}

// Reads a decimal number of seconds above zero and gives milliseconds, or nothing when the text is
// bad. Used for both --timeout and --tls-timeout.
std::optional<std::chrono::milliseconds> seconds(const std::string& text) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  // Without a point the fraction becomes "0", so "5" is read as "5.0". "2.5" splits into "2" and
  // "5" and ends as 2500 ms, while "5." and ".5" leave one part empty and are refused. "1.2.3"
  // fails because its fraction "2.3" holds a point.
  const std::string fraction = dot == std::string::npos ? "0" : text.substr(dot + 1);
  // Six digits before the point keep the value below a million seconds, so the product with 1000
  // fits a long long easily.
  if (!allDigits(whole) || !allDigits(fraction) || whole.size() > 6) return std::nullopt;
  const double value = std::stod(whole + "." + fraction);
  if (value <= 0) return std::nullopt;
  // Rounded up so that a small time above zero does not become no time at all: "0.0001" is 0.1 ms
  // and gives 1 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(value * 1000)));
}

// Keys that msgpass sets itself.
bool reserved(const std::string& key) {
  // The key command is not in this list, so command=NAME passes as an attribute; sendable takes
  // that into account.
  return key == "to" || key == "from" || key == "sendingFile" || key == "content-length";
}

}  // namespace

// Builds one line of --stats output. The cause in brackets and the text after the colon are left
// out when the event has none, and the peer and the reason go through printable because they come
// from the network.
std::string eventLine(const MsgPassingCommunication::ConnectionEvent& event) {
  std::string line = std::string("msgpass: ") + MsgPassingCommunication::toString(event.kind) +
                     (event.outgoing ? " out " : " in ") + Utilities::printable(event.peer);
  if (event.why != MsgPassingCommunication::ConnectionReason::None)
    line += std::string(" (") + MsgPassingCommunication::toString(event.why) + ")";
  if (!event.reason.empty()) line += ": " + Utilities::printable(event.reason);
  return line + "\n";
}

// Formats the header, then the incoming peers, then the outgoing ones. Each side is sorted on its
// own, so a peer that appears on both gets a row in each.
std::string statsTable(const MsgPassingCommunication::CommCounters& counters) {
  std::string table = "msgpass: stats side peer messages bytes drops reconnects\n";
  // The peers are taken by value: sorting works on a copy and leaves the caller's const counters
  // as they were.
  const auto rows = [&table](const char* side,
                             std::vector<MsgPassingCommunication::PeerCounters> peers) {
    // By peer, so that the table does not follow the order the Comm keeps them in.
    std::sort(peers.begin(), peers.end(),
              [](const auto& a, const auto& b) { return a.peer < b.peer; });
    for (const auto& p : peers) {
      table += std::string("msgpass: stats ") + side + " " + Utilities::printable(p.peer) + " " +
               std::to_string(p.messages) + " " + std::to_string(p.bytes) + " " +
               std::to_string(p.drops) + " " + std::to_string(p.reconnects) + "\n";
    }
  };
  rows("in", counters.receiving);
  rows("out", counters.sending);
  return table;
}

// Reads HOST:PORT, or gives nothing when the text is not exactly that. An empty host or "*" means
// every address and passes only with anyHost, which listen's own endpoint sets and --from and the
// destinations do not.
std::optional<Endpoint> parseEndpoint(const std::string& text, bool anyHost) {
  // The last colon separates the port, so colons inside the host stay with the host.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  // The length is tested before the conversion, so std::stoul sees at most 99999 and cannot
  // overflow. Port 0 passes here; readPositionals refuses it for a destination.
  if (!allDigits(port) || port.size() > 5 || std::stoul(port) > 65535) return std::nullopt;
  Endpoint ep = Endpoint::fromString(text);
  // Both spellings of "every address" become an empty one. The star is then gone from the
  // Endpoint, which is why the check below also compares the text with "*:" and the port.
  if (ep.address == "*") ep.address.clear();
  // What the library reads must be what was written: this refuses "a:b:1", "[::1]x:1", "a:01".
  if (Endpoint(ep.address, ep.port).toString() != text && "*:" + std::to_string(ep.port) != text)
    return std::nullopt;
  if (ep.address.empty() && !anyHost) return std::nullopt;
  return ep;
}

namespace {

// The command word; false when it names none.
bool readCommand(const std::string& word, Invocation& inv) {
  // Help has three spellings. Words after a help or version word are not looked at, so "help send"
  // prints the general help, whereas "send --help" prints that of send.
  if (word == "--help" || word == "-h" || word == "help") {
    inv.command = Invocation::Command::Help;
  } else if (word == "--version") {
    inv.command = Invocation::Command::Version;
  } else if (word == "send") {
    inv.command = Invocation::Command::Send;
  } else if (word == "send-file") {
    inv.command = Invocation::Command::SendFile;
  } else if (word == "listen") {
    inv.command = Invocation::Command::Listen;
  } else {
    return false;
  }
  return true;
}

// The secured flags of every command, each taking a value.
bool securedFlag(const std::string& arg) {
  // --allow-files is not among these, since it belongs to listen alone; takesValue and readValue
  // name it separately.
  return arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-ca" || arg == "--tls-pin" ||
         arg == "--psk-file" || arg == "--psk-identity" || arg == "--tls-timeout";
}

// Whether `arg` is an option of the command that takes a value.
bool takesValue(const std::string& arg, Invocation::Command command) {
  // An option of another command gives false here, and readOptions then reports it as unknown:
  // "send --count 3" ends with "unknown option '--count' for send".
  const bool listen = command == Invocation::Command::Listen;
  return (arg == "--command" && command == Invocation::Command::Send) ||
         (arg == "--from" && !listen) || securedFlag(arg) ||
         (listen && (arg == "--save-dir" || arg == "--count" || arg == "--timeout" ||
                     arg == "--allow-files"));
}

// A SHA-256 fingerprint in hex, colons or blanks between its digits allowed, or the whole line
// `openssl x509 -noout -fingerprint -sha256` prints.
bool fingerprint(const std::string& text) {
  // Only the hex digits are counted, and 32 bytes make 64 of them. Separators may stand anywhere
  // between them.
  size_t digits = 0;
  // The openssl line has its fingerprint after an equals sign, so the text up to the last one is
  // skipped; a bare fingerprint has none and is read whole.
  const size_t equals = text.rfind('=');
  for (const char c : equals == std::string::npos ? text : text.substr(equals + 1)) {
    // The cast matters: std::isxdigit is undefined for a negative value, which a plain char can
    // have for bytes above 127.
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      ++digits;
    } else if (c != ':' && c != ' ') {
      return false;
    }
  }
  return digits == 64;
}

// The value of a secured flag into `inv`; false, with `error` set, when it is bad. The set as
// a whole is checked once all are read (securedSet).
bool readSecuredValue(const std::string& arg, const std::string& value, Invocation& inv,
                      std::string& error) {
  // Pins and file senders add up when their flags are repeated; for the other flags the last value
  // given replaces the earlier ones.
  Secure::SecurityOptions& s = inv.security;
  if (arg == "--tls-cert") {
    s.certificateFile = value;
  } else if (arg == "--tls-key") {
    s.keyFile = value;
  } else if (arg == "--tls-ca") {
    s.caFile = value;
  } else if (arg == "--tls-pin") {
    if (!fingerprint(value)) {
      error = "bad fingerprint '" + value + "' for --tls-pin (SHA-256: 32 bytes in hex)";
      return false;
    }
    // Kept as it was written, with any colons or openssl prefix; only its form has been checked.
    s.pinnedCertificates.push_back(value);
  } else if (arg == "--psk-file") {
    s.pskFile = value;
  } else if (arg == "--psk-identity") {
    s.pskIdentity = value;
  } else if (arg == "--allow-files") {
    s.fileSenders.push_back(value);
  } else {
    // The one flag left is --tls-timeout, because readValue passes on nothing but the secured
    // flags and --allow-files. A new secured flag needs a branch of its own above, or its value
    // would be read as a time.
    const std::optional<std::chrono::milliseconds> timeout = seconds(value);
    if (!timeout) {
      error = "bad time-out '" + value + "' for --tls-timeout (seconds above 0)";
      return false;
    }
    s.handshakeTimeout = *timeout;
    // Noted separately so that securedSet can refuse a time-out given without certificates or
    // keys; the duration alone does not tell whether the user set it.
    inv.handshakeTimeoutGiven = true;
  }
  return true;
}

// The value of the option `arg` into `inv`; false, with `error` set, when it is bad.
bool readValue(const std::string& arg, const std::string& value, Invocation& inv,
               std::string& error) {
  // Has to come first: the last branch below takes whatever is left for --timeout.
  if (securedFlag(arg) || arg == "--allow-files") return readSecuredValue(arg, value, inv, error);
  if (arg == "--command") {
    inv.messageCommand = value;
  } else if (arg == "--from") {
    // Port 0 is allowed here, unlike in the destination, and leaves the choice of the port to the
    // system.
    inv.from = parseEndpoint(value, false);
    if (!inv.from) {
      error = "bad endpoint '" + value + "' for --from (HOST:PORT, PORT up to 65535)";
      return false;
    }
  } else if (arg == "--save-dir") {
    inv.saveDir = value;
  } else if (arg == "--count") {
    // A bad text comes back as 0, so after parsing a count of 0 means that --count was not given,
    // which receive treats as no limit.
    inv.count = positive(value);
    if (inv.count == 0) {
      error = "bad count '" + value + "' (a whole number above 0)";
      return false;
    }
  } else {
    inv.timeout = seconds(value);
    if (!inv.timeout) {
      error = "bad time-out '" + value + "' (seconds above 0)";
      return false;
    }
  }
  return true;
}

// The options after the command word into `inv`, the other words into `positional`; stops at
// --help. False, with `error` set, at the first bad option.
bool readOptions(const std::vector<std::string>& args, Invocation& inv,
                 std::vector<std::string>& positional, std::string& error) {
  // Starts at 1 because args[0] is the command word. Options and other words may be mixed in any
  // order; the others keep their order in positional.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words with a single dash, such as "-x", count as positional. A bare "--" does not: it goes
    // on to the options and is refused as unknown.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      positional.push_back(arg);
    } else if (arg == "--help") {  // whatever else is there
      // Reading stops here, so words after --help are not checked, but a bad option before it has
      // already ended the parse: "send --help --bogus" prints help, "send --bogus --help" is bad
      // usage.
      inv.help = true;
      return true;
    } else if (arg == "--stats" && inv.command == Invocation::Command::Listen) {
      // For the other commands the test above fails and --stats ends up among the unknown options.
      inv.stats = true;
    } else if (arg == "--acknowledged") {
      inv.acknowledged = true;
    } else if (!takesValue(arg, inv.command)) {
      error = "unknown option '" + arg + "' for " + args[0];
      return false;
    } else if (i + 1 == args.size()) {
      // Tested before the next branch steps i forward, which keeps args[++i] within the vector.
      // The next word is taken as the value whatever it looks like, so in "--command --help" the
      // message command is "--help".
      error = arg + " needs a value";
      return false;
    } else if (!readValue(arg, args[++i], inv, error)) {
      return false;
    }
  }
  return true;
}

// The KEY=VALUE words of send from `next` on.
bool readAttributes(const std::vector<std::string>& positional, size_t& next, Invocation& inv,
                    std::string& error) {
  // `next` belongs to readPositionals: on success it ends at positional.size(), so the check there
  // for leftover words finds none.
  for (; next < positional.size(); ++next) {
    const std::string& kv = positional[next];
    // The first equals sign splits the word, so a value may hold more of them: "a=b=c" gives the
    // key "a" and the value "b=c". "a=" is accepted with an empty value.
    const size_t eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    // A colon in the key is refused because attributes are shown as key:value, where it would look
    // like the end of the key.
    if (eq == std::string::npos || key.empty() || key.find(':') != std::string::npos) {
      error = "bad attribute '" + kv + "' (KEY=VALUE, KEY without a colon)";
      return false;
    }
    if (reserved(key)) {
      error = "'" + key + "' is set by msgpass itself";
      return false;
    }
    inv.attributes.emplace_back(key, kv.substr(eq + 1));
  }
  return true;
}

// HOST:PORT, then FILE for send-file or the attributes for send.
bool readPositionals(const std::vector<std::string>& positional, Invocation& inv,
                     std::string& error) {
  const bool listen = inv.command == Invocation::Command::Listen;
  if (positional.empty()) {
    error = "missing HOST:PORT";
    return false;
  }
  const std::optional<Endpoint> ep = parseEndpoint(positional[0], listen);
  // Listening on port 0 lets the system choose a port, but there is nothing to connect to at port
  // 0, so the sending commands refuse it.
  if (!ep || (!listen && ep->port == 0)) {
    error = "bad endpoint '" + positional[0] + "' (HOST:PORT, PORT " +
            (listen ? "up to 65535)" : "1 to 65535)");
    return false;
  }
  inv.endpoint = *ep;
  size_t next = 1;
  if (inv.command == Invocation::Command::SendFile) {
    if (positional.size() < 2) {
      error = "missing FILE";
      return false;
    }
    // Steps past FILE, so that any word after it is caught below as unexpected.
    inv.file = positional[next++];
  }
  if (inv.command == Invocation::Command::Send && !readAttributes(positional, next, inv, error))
    return false;
  // Catches extra words of listen and send-file; send has taken all of its words as attributes or
  // failed by now.
  if (next < positional.size()) {
    error = "unexpected argument '" + positional[next] + "'";
    return false;
  }
  return true;
}

// The first of the certificates' flags that were given, or null.
const char* certificateFlag(const Secure::SecurityOptions& s) {
  if (!s.certificateFile.empty()) return "--tls-cert";
  if (!s.keyFile.empty()) return "--tls-key";
  if (!s.caFile.empty()) return "--tls-ca";
  if (!s.pinnedCertificates.empty()) return "--tls-pin";
  return nullptr;
}

// Whether the secured flags make one whole set, certificates or pre-shared keys, or none;
// its mode into `inv`. A set that is not whole is refused here rather than run in the clear.
bool securedSet(Invocation& inv, std::string& error) {
  using Mode = Secure::SecurityOptions::Mode;
  // The tests run from conflicts to gaps, and the first that applies sets the error. With only
  // --tls-ca given it reads "--tls-ca needs --tls-cert and --tls-key"; with only --tls-key it
  // reads "--tls-key needs --tls-cert".
  Secure::SecurityOptions& s = inv.security;
  const char* certificates = certificateFlag(s);
  const bool keys = !s.pskFile.empty();
  if (keys && certificates != nullptr) {
    error = std::string("--psk-file and ") + certificates +
            " exclude each other (pre-shared keys or certificates)";
  } else if (certificates != nullptr && s.certificateFile.empty()) {
    error = std::string(certificates) + " needs --tls-cert" +
            (s.keyFile.empty() ? " and --tls-key" : "");
  } else if (certificates != nullptr && s.keyFile.empty()) {
    error = "--tls-cert needs --tls-key";
  } else if (certificates != nullptr && s.caFile.empty() && s.pinnedCertificates.empty()) {
    error = "--tls-cert needs --tls-ca or --tls-pin to trust peers by";
  } else if (!keys && !s.pskIdentity.empty()) {
    error = "--psk-identity needs --psk-file";
  } else if (!keys && certificates == nullptr && !s.fileSenders.empty()) {
    error = "--allow-files needs --tls-cert or --psk-file: only a secured peer has an identity";
  } else if (!keys && certificates == nullptr && inv.handshakeTimeoutGiven) {
    error = "--tls-timeout needs --tls-cert or --psk-file";
  }
  // The error text doubles as the verdict, so it has to be empty on entry. The earlier steps of
  // parse write to it only when they fail, and run passes in a fresh string; text left over from a
  // caller would refuse a good set.
  if (!error.empty()) return false;
  // Keys and certificates together were refused above, so the order of this choice hides no
  // conflict.
  s.mode = keys ? Mode::PreSharedKeys : certificates != nullptr ? Mode::Certificates : Mode::Off;
  return true;
}

// What no message of send may hold.
bool sendable(const Invocation& inv, std::string& error) {
  // The sender takes a message with the command quit for its own stop signal and never sends
  // it: refused, rather than reported as sent.
  std::string effective = inv.messageCommand;
  // Follows what send does, which sets the command first and then the attributes in order: a
  // command=NAME attribute counts over --command, and the last of several counts over the others.
  for (const auto& [key, value] : inv.attributes)
    if (key == "command") effective = value;
  if (effective == "quit") {
    error = "the command 'quit' is never sent: a sender takes it as its own stop signal";
    return false;
  }
  // A newline would end the attribute's line and start another.
  bool newline = inv.messageCommand.find('\n') != std::string::npos;
  // Joining key and value before the search is harmless, because a single character cannot arise
  // from the join.
  for (const auto& [key, value] : inv.attributes)
    newline = newline || (key + value).find('\n') != std::string::npos;
  if (newline) {
    error = "an attribute holds a newline";
    return false;
  }
  return true;
}

}  // namespace

// Reads the words in stages and stops at the first that fails, with `error` holding its reason.
// The options come before the positional words because both are mixed in `args`, and the checks of
// the whole come last because they need every value.
std::optional<Invocation> parse(const std::vector<std::string>& args, std::string& error) {
  Invocation inv;
  // Also protects the uses of args[0] below and in readOptions.
  if (args.empty()) {
    error = "no command";
    return std::nullopt;
  }
  if (!readCommand(args[0], inv)) {
    error = "unknown command '" + args[0] + "'";
    return std::nullopt;
  }
  if (inv.command == Invocation::Command::Help || inv.command == Invocation::Command::Version)
    return inv;
  std::vector<std::string> positional;
  if (!readOptions(args, inv, positional, error)) return std::nullopt;
  // Returned before the positional words are checked, so "send --help" needs no HOST:PORT.
  if (inv.help) return inv;
  // The order decides which message the user sees when several things are wrong: the words first,
  // then the message, then the secured set.
  if (!readPositionals(positional, inv, error) || !sendable(inv, error) || !securedSet(inv, error))
    return std::nullopt;
  return inv;
}

namespace {

// While it lives, SIGINT and SIGTERM are held pending for `taken` instead of ending the
// process: blocked in this thread and in those it starts meanwhile, so no thread is
// interrupted, and nothing runs in a signal handler.
class SignalsHeld {
 public:
  // Keeps the former mask in old_. Threads inherit the mask of the thread that starts them, so
  // this object has to exist before any thread that should leave these signals alone.
  SignalsHeld() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  // Takes what is still pending before the old mask returns. Otherwise a second SIGINT sent while
  // listen was winding down would be delivered on unblocking and could end the process before the
  // table and the exit status.
  ~SignalsHeld() {
    while (taken()) {
    }
    // Puts the former mask back instead of unblocking both signals, so a caller that had them
    // blocked keeps them so.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  // Whether one was pending; never waits.
  bool taken() {
    // A zero time makes sigtimedwait a poll: it removes one pending signal and returns its number,
    // or returns -1 when there is none. Each signal is thus seen by one call only.
    const timespec now{0, 0};
    return sigtimedwait(&set_, nullptr, &now) > 0;
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

// What the send thread tells about one send: failures, and the progress line.
class SendReport {
 public:
  // Holds a reference, so the Console has to outlive the report.
  explicit SendReport(Console& console) : console_(console) {}

  // Ends an open progress line first, so that the failure starts on a line of its own.
  void failed(const SendFailure& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    endProgressLine();
    console_.err << failureLine(f);
    failed_ = true;
  }

  void progress(const FileProgress& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty file counts as complete, which also avoids dividing by zero. With 512 of 2048 bytes
    // sent this gives 25, and the cap keeps it at 100 should more than the size be reported.
    const uint64_t percent = p.size == 0 ? 100 : std::min<uint64_t>(100, p.sent * 100 / p.size);
    // A terminal is slow: the line is drawn again only when its percentage changes.
    if (open_ && percent == shownPercent_ && p.sent != p.size) return;
    shownPercent_ = percent;
    // The carriage return draws over the previous state, and the flush is needed because no
    // newline ends the line yet.
    console_.err << "\rsending " << Utilities::printable(p.file) << ": " << p.sent << " of "
                 << p.size << " bytes (" << percent << "%)" << std::flush;
    open_ = true;
  }

  // After the sender has ended.
  bool ok() {
    // Also closes a progress line still open after a successful send, so that what the terminal
    // shows next does not continue it.
    std::lock_guard<std::mutex> lock(mutex_);
    endProgressLine();
    return !failed_;
  }

 private:
  // Called with mutex_ held. It must not lock it itself, since a std::mutex cannot be taken twice
  // by one thread.
  void endProgressLine() {
    if (open_) console_.err << "\n";
    open_ = false;
  }

  // Guards the fields below and the writes to standard error, which the Comm's thread and the
  // caller of ok both reach.
  std::mutex mutex_;
  Console& console_;
  bool failed_ = false;
  bool open_ = false;  // a progress line is drawn and not yet ended
  uint64_t shownPercent_ = 0;
};

// The secured settings into `comm`; false, with the reason told, when they cannot be used:
// then nothing runs, rather than running in the clear.
bool secure(Comm& comm, const Invocation& inv, Console& console) {
  if (inv.security.mode == Secure::SecurityOptions::Mode::Off) return true;
  const std::string why = comm.setSecurity(inv.security);
  // setSecurity answers with the reason for a refusal, and an empty text means that the settings
  // were taken.
  if (why.empty()) return true;
  console.err << "msgpass: " << why << "\n";
  return false;
}

// Checks the file if there is one, posts a single message through a Comm of its own and lets the
// Comm end. The result comes from what the callbacks told the report, as posting itself gives no
// verdict.
int send(const Invocation& inv, Console& console) {
  const bool file = inv.command == Invocation::Command::SendFile;
  std::string directory, name;
  if (file) {
    // Made a full path first so that a bare name such as "notes.txt" has a directory part too; the
    // Comm is given directory and name separately.
    const std::string full = FileSystem::Path::fullPath(inv.file);
    FileSystem::FileInfo info(full);
    FileSystem::File in(full);
    // The file is opened here just to find out whether it can be read, and only if it exists and
    // is no directory. When neither of those is the cause, the message below gives no further
    // reason.
    if (!info.good() || info.isDirectory() ||
        !in.open(FileSystem::File::in, FileSystem::File::binary)) {
      console.err << "msgpass: cannot read '" << Utilities::printable(inv.file) << "'"
                  << (!info.good()         ? ": no such file"
                      : info.isDirectory() ? ": a directory"
                                           : "")
                  << "\n";
      return kFailed;
    }
    directory = FileSystem::Path::directoryPart(full);
    name = FileSystem::Path::fileName(full);
  }
  // Declared outside the block because the callbacks refer to it until the Comm is gone.
  SendReport report(console);
  const Endpoint own = inv.from.value_or(Endpoint("localhost", 0));
  {
    Comm comm(own, "msgpass");
    comm.setConsole(&console.err);
    SendOptions options;
    options.reconnectWindow = std::chrono::milliseconds(0);  // one try: say at once it failed
    options.acknowledged = inv.acknowledged;
    comm.setSendOptions(options);
    if (!secure(comm, inv, console)) return kFailed;
    comm.onSendFailure([&report](const SendFailure& f) { report.failed(f); });
    if (file) {
      comm.setSendFilePath(directory);
      // The redrawn line makes sense on a terminal alone; in a log it would leave carriage
      // returns.
      if (console.errIsTerminal)
        comm.onFileProgress([&report](const FileProgress& p) { report.progress(p); });
    }
    comm.start();
    // comm.endpoint() is asked after start because with port 0 the number is the system's choice.
    Message msg(inv.endpoint, inv.from.value_or(comm.endpoint()));
    if (!inv.messageCommand.empty()) msg.command(inv.messageCommand);
    // After the command, so that a command=NAME attribute is applied last; sendable counts on this
    // order.
    for (const auto& [key, value] : inv.attributes) msg.attribute(key, value);
    if (file) msg.file(name);
    comm.postMessage(msg);
    comm.stop();
  }  // the send thread has written what was posted, or reported it
  // Has to stay behind the block: before the Comm has ended, a failure could still be on its way
  // and the result would be too good.
  return report.ok() ? kOk : kFailed;
}

}  // namespace

std::string failureLine(const SendFailure& failure) {
  // The reason tells which proof failed; the line says it was one of trust in any case.
  const char* notTrusted = MsgPassingCommunication::toString(SendError::NotTrusted);
  // True when nothing needs adding: either the failure is not one of trust, or its reason already
  // holds the phrase, which would otherwise appear twice in the line.
  const bool told = failure.error != SendError::NotTrusted ||
                    failure.reason.find(notTrusted) != std::string::npos;
  return "msgpass: not delivered: " + (told ? "" : std::string(notTrusted) + ": ") +
         failure.reason + "\n";
}

// Prints one message as a first line, its attributes and an empty line. Keys and values go through
// printable, so that a newline sent by a peer cannot start a line of its own.
void showMessage(const Message& msg, const std::string& saveDir, std::ostream& out) {
  // This attribute marks a file message. The path is rebuilt from the save directory and the file
  // name, and the size is that of the file on disk, or 0 when it is not there.
  if (msg.containsKey("sendingFile")) {
    const std::string path = FileSystem::Path::fullPath(saveDir + "/" + msg.file());
    FileSystem::FileInfo info(path);
    out << "file " << Utilities::printable(path, SIZE_MAX) << " ("
        << (info.good() ? info.size() : 0) << " bytes)";
  } else {
    out << "message";
  }
  // On the first line, which no attribute can write, so that a peer cannot pass for another.
  if (!msg.peerIdentity().empty())
    out << " from peer " << Utilities::printable(msg.peerIdentity(), SIZE_MAX);
  out << "\n";
  // Copied into a map so that the attributes come out in the order of their keys, whatever order
  // the message holds them in.
  std::map<std::string, std::string> sorted(msg.attributes().begin(), msg.attributes().end());
  for (const auto& [key, value] : sorted) {
    out << Utilities::printable(key, SIZE_MAX) << ":" << Utilities::printable(value, SIZE_MAX)
        << "\n";
  }
  // Flushed for each message, so that a program reading through a pipe gets it at once.
  out << "\n" << std::flush;
}

namespace {

// The messages until --count, --timeout or a signal ends listening; the exit status.
int receive(const Invocation& inv, Comm& comm, const std::string& saveDir, Console& console,
            std::mutex& errMutex, SignalsHeld& signals) {
  // Signals are looked for between short waits: a pending signal wakes no condition.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  size_t received = 0;
  // The start of the present silence. It moves with each message, so --timeout limits the gap
  // between messages and not the whole run.
  auto quietSince = std::chrono::steady_clock::now();
  while (!signals.taken()) {
    auto wait = std::chrono::milliseconds(kSlice);
    if (inv.timeout) {
      // Rounded up so that a rest of less than a millisecond waits 1 ms instead of turning the
      // loop without a pause. With a time-out of 250 ms and no message, the waits are about 100,
      // 100 and 50 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          quietSince + *inv.timeout - std::chrono::steady_clock::now());
      // Never longer than a slice, so a signal is noticed soon, and not below zero when the time
      // has already passed.
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    std::optional<Message> msg = comm.getMessage(wait);
    if (!msg) {
      // The clock is asked again because an empty result usually means only that a slice has
      // passed.
      if (inv.timeout && std::chrono::steady_clock::now() - quietSince >= *inv.timeout) {
        std::lock_guard<std::mutex> lock(errMutex);
        console.err << "msgpass: no message for "
                    << static_cast<double>(inv.timeout->count()) / 1000.0 << " s\n";
        // With --count 3 and two messages received this fails. Without --count the limit is 0, so
        // the second test is false and it fails only when nothing came at all.
        return received == 0 || received < inv.count ? kFailed : kOk;
      }
      continue;
    }
    showMessage(*msg, saveDir, console.out);
    // Taken after printing, so the time a slow output needs does not count as silence.
    quietSince = std::chrono::steady_clock::now();
    // The number is at least 1 here, so a count of 0, meaning no limit, does not match.
    if (++received == inv.count) break;
  }
  // Reached by the count or by a signal; a signal counts as success even if fewer than N messages
  // came.
  return kOk;
}

// Sets up the Comm, lets receive run until its end condition, then closes the connections and
// prints the table. The early returns happen before anything is received and print no table.
int listen(const Invocation& inv, Console& console) {
  SignalsHeld signals;  // made first: the Comm's threads start with the signals blocked
  std::mutex errMutex;  // the connections' threads write to standard error too
  // Filled inside the block, while the Comm can still be asked, and printed after it.
  std::optional<MsgPassingCommunication::CommCounters> counters;
  int status = kOk;
  {
    Comm comm(inv.endpoint, "msgpass");
    comm.setConsole(&console.err);
    if (inv.acknowledged) {
      MsgPassingCommunication::ReceiveOptions options;
      options.acknowledged = true;
      comm.setReceiveOptions(options);
    }
    // Installed before start, like the event callback below, so that nothing from the first
    // connection is missed.
    comm.onFileDropped([&console, &errMutex](const MsgPassingCommunication::FileDropped& d) {
      std::lock_guard<std::mutex> lock(errMutex);
      console.err << "msgpass: file '" << Utilities::printable(d.file) << "' dropped: " << d.reason
                  << "\n"
                  << std::flush;
    });
    if (inv.stats) {
      comm.onConnectionEvent(
          [&console, &errMutex](const MsgPassingCommunication::ConnectionEvent& e) {
            // Built before the lock is taken, which keeps the time other threads wait for standard
            // error short.
            const std::string line = eventLine(e);
            std::lock_guard<std::mutex> lock(errMutex);
            console.err << line << std::flush;
          });
    }
    if (!secure(comm, inv, console)) return kFailed;
    // The returned path is the one that is checked and that showMessage prints; the error below
    // names the directory as the user wrote it.
    const std::string saveDir = comm.setSaveFilePath(inv.saveDir);
    if (!FileSystem::Directory::exists(saveDir)) {
      console.err << "msgpass: cannot use '" << Utilities::printable(inv.saveDir)
                  << "' as the save directory\n";
      return kFailed;
    }
    comm.start();
    if (!comm.listening()) {
      console.err << "msgpass: cannot listen on " << inv.endpoint.toString()
                  << "; is the port in use?\n";
      return kFailed;
    }
    const Endpoint at = comm.endpoint();
    // An empty address is shown as a star, a form that parseEndpoint accepts. With port 0 this
    // line is where the user learns which port was chosen.
    const std::string shown = at.address.empty() ? "*:" + std::to_string(at.port) : at.toString();
    {
      // Needed from here on, because connections may already be reporting events once start has
      // run.
      std::lock_guard<std::mutex> lock(errMutex);
      console.err << "msgpass: listening on " << shown << " (TCP port "
                  << Sockets::servicePort(at.port) << ")\n"
                  << std::flush;
    }
    status = receive(inv, comm, saveDir, console, errMutex, signals);
    comm.stop();
    // Asked for after stop but within the block, because the counters belong to the Comm.
    if (inv.stats) counters = comm.counters();
  }  // open connections are cut here: their last events come before the table
  // No lock is taken: the Comm has ended, so its callbacks no longer write.
  if (counters) console.err << statsTable(*counters) << std::flush;
  return status;
}

}  // namespace

// Maps each outcome to an exit status: kUsage for words that parse refuses, kOk for help and
// version, and otherwise what send or listen returns.
int run(const std::vector<std::string>& args, Console console) {
  std::string error;
  const std::optional<Invocation> inv = parse(args, error);
  if (!inv) {
    console.err << "msgpass: " << error << "\n" << kUsageText;
    return kUsage;
  }
  // Tested before the switch, because an Invocation with help set has no endpoint filled in and
  // must not reach send or listen.
  if (inv->help) {
    console.out << commandHelp(inv->command);
    return kOk;
  }
  switch (inv->command) {
    case Invocation::Command::Help:
      console.out << kHelpText;
      return kOk;
    case Invocation::Command::Version:
      console.out << "msgpass " << MSGPASS_VERSION_STRING << "\n";
      return kOk;
    case Invocation::Command::Send:
    case Invocation::Command::SendFile:
      return send(*inv, console);
    case Invocation::Command::Listen:
      return listen(*inv, console);
  }
  // Every command above returns; this gives the function a result for a value outside the
  // enumeration.
  return kUsage;
}

}  // namespace MsgPassTool
