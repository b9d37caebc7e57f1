/*
 * Tests the msgpass command line, mostly by running the built program and comparing its exit
 * status, standard output and standard error. A one-shot run goes through runToEnd. A long-lived
 * listen goes through Listener, which starts on a port of the system's choice and reads the real
 * port back from the first line of standard error, so a test checks that port before it sends
 * anything. Where a child process cannot serve, as for progress on a terminal, parsing details or
 * the stats formats, the tests call the MsgPassTool functions directly. Tests that touch files
 * share the Tool fixture's directory, and the secured ones skip themselves when the build has no
 * secured connections.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/tool/RunningProgram.h"
#include "apps/tool/Tool.h"
#include "comm/Comm.h"
#include "comm/Events.h"
#include "sockets/Socket.h"
#include "sockets/SocketListener.h"
#include "support/Version.h"
#include "testsupport/TestKeys.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::TestKeys;
using ToolTest::RunningProgram;
using ToolTest::runToEnd;

// A separate copy of the usage text, not kUsageText itself, so that a change of the tool's wording
// shows as a failure. Bad usage must end with exactly this text, and --help must begin with it;
// both need this literal changed along with the tool.
const char* const kUsage =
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

// "localhost:P", P being the configured port of TCP port `tcpPort` (from this test's range).
std::string local(size_t tcpPort) {
  // servicePort is used in both directions here and in listeningPort. That works because the swap
  // of two bytes, which the help text describes, is its own inverse: 25011 is 0x61B3, swapped
  // 0xB361, so the endpoint reads "localhost:45921", and swapping again gives 25011.
  return "localhost:" + std::to_string(Sockets::servicePort(tcpPort));
}

// A directory of its own for each test.
class Tool : public ::testing::Test {
 protected:
  // The process id and the test's name together keep test processes that run at the same time out
  // of each other's files.
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("tool_" + std::to_string(::getpid()) + "_" + test->name());
    // Process ids come round again, so a directory left by a run that was killed could bear the
    // same name; it is emptied first, since tests compare or count what they find here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // GoogleTest calls this after a failed ASSERT too, so tests can return early without cleaning
  // up.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `size` bytes to `name` in the test's directory and returns them for comparison with the
  // copy that arrives. The size is also the seed, so a given size gives the same bytes in each run
  // and a failure can be repeated.
  std::string writeRandomFile(const std::string& name, size_t size) {
    std::mt19937 gen(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    // Keeps the low eight bits of each number, so zero bytes and newlines turn up too, and a
    // transfer that treated the file as text would be noticed.
    for (char& c : bytes) c = static_cast<char>(gen());
    // The stream is a temporary, destroyed at the end of this statement; the file is therefore
    // flushed and closed before a child process is told to read it.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return bytes;
  }

  // Made by SetUp and removed by TearDown; the saved files, key copies and test data all live
  // below it.
  fs::path dir_;
};

// `text` with the port of every "from:localhost:" line written as P: the senders' own ports
// are the system's choice.
std::string anyFromPort(std::string text) {
  // The leading newline ties the match to the start of a line, so the same words inside an
  // attribute's value stay as they are.
  const std::string from = "\nfrom:localhost:";
  // The search resumes one past the last match, which still stands in the text after the
  // replacement; starting at `at` again would find it for ever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
    const size_t port = at + from.size();
    // Replaces up to the end of the line: "\nfrom:localhost:40312\nto:" becomes
    // "\nfrom:localhost:P\nto:". Without a closing newline the count is huge, and replace cuts it
    // at the end of the text.
    text.replace(port, text.find('\n', port) - port, "P");
  }
  return text;
}

// The configured port in the first line of a listener's standard error, "msgpass: listening
// on localhost:P (TCP port T)", once it has checked that T is P's TCP port.
size_t listeningPort(const std::string& err) {
  // Returns 0 for a line that is incomplete or not as expected. No listener can report port 0 as
  // its real one, so callers take 0 as failure.
  const std::string begin = "msgpass: listening on localhost:";
  const size_t end = err.find('\n');
  if (err.compare(0, begin.size(), begin) != 0 || end == std::string::npos) return 0;
  // stoul stops at the first character that is no digit, here the space before "(TCP port".
  const size_t port = std::stoul(err.substr(begin.size()));
  // The line is built anew from the port just read and compared whole, so a wrong TCP port or
  // extra text is caught as well as a wrong beginning.
  const std::string line = begin + std::to_string(port) + " (TCP port " +
                           std::to_string(Sockets::servicePort(port)) + ")";
  EXPECT_EQ(err.substr(0, end), line);
  // A mismatch also gives 0, so that a caller's ASSERT on the port stops the test instead of
  // letting it send to a doubtful address.
  return err.substr(0, end) == line ? port : 0;
}

// `msgpass listen localhost:0 ARGS...`, started, once it has said where it listens.
class Listener : public RunningProgram {
 public:
  // The base class starts the program before this body runs; the body then waits for the first
  // full line of standard error. Once a Listener is built with a port other than 0, it can be sent
  // to at once, with no sleeping.
  explicit Listener(std::vector<std::string> args)
      : RunningProgram(MSGPASS_PATH, withEndpoint(std::move(args))) {
    // Waits for the newline and not just for some text, because output may arrive in pieces and
    // half a port number would still parse.
    if (readUntil([this] { return err.find('\n') != std::string::npos; }, "the listening line"))
      port = listeningPort(err);
  }
  // Means something only when `port` is not 0; tests assert that first.
  std::string endpoint() const { return "localhost:" + std::to_string(port); }
  // Stays 0 when the listening line did not come or did not match.
  size_t port = 0;

 private:
  // Static because it runs while the base class's arguments are being worked out, before there is
  // an object to call a member on.
  static std::vector<std::string> withEndpoint(std::vector<std::string> args) {
    // Puts the command and endpoint before the options: {"--count", "1"} becomes listen
    // localhost:0 --count 1. Port 0 leaves the choice to the system, so tests running side by side
    // do not contend for one.
    args.insert(args.begin(), {"listen", "localhost:0"});
    return args;
  }
};

// Splits at newlines and drops them. A closing newline adds no empty last line: "a\nb\n" gives two
// lines, so back() is the last line with text in it.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What follows `prefix` in the first of `lines` that begins with it; empty when none does.
std::string afterFirst(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  // A line equal to the prefix gives the same empty result as no line at all; callers compare with
  // text that is not empty, so both count as failure.
  return "";
}

// Also the whole table when nobody has connected, which several tests rely on by comparing the end
// of standard error with this alone.
const char* const kStatsHeader = "msgpass: stats side peer messages bytes drops reconnects\n";

// A "connected" line for a peer, and a table at the end whose one row is that peer host's, with
// `messages` messages, some bytes, no drops and no reconnects.
void expectTableOfOnePeer(const std::string& err, int messages) {
  // Call it once the listener has finished, since it takes the last two lines of `err` as the
  // table. Its ASSERTs leave this helper only, not the test that called it.
  const std::vector<std::string> lines = linesOf(err);
  const std::string peer = afterFirst(lines, "msgpass: connected in ");
  ASSERT_NE(peer, "") << err;
  // The connected line, the header and one row make three; the check also keeps the index size() -
  // 2 below from wrapping round.
  ASSERT_GE(lines.size(), 3u);
  // linesOf has taken the newline off, and the header constant has one, so it is put back.
  EXPECT_EQ(lines[lines.size() - 2] + "\n", kStatsHeader) << err;
  // Cuts at the last colon, since an IPv6 host has colons of its own: "[::1]:40312" gives "[::1]".
  const std::string host = peer.substr(0, peer.rfind(':'));  // rows are per host
  const std::string row = "msgpass: stats in " + host + " " + std::to_string(messages) + " ";
  const std::string counts = afterFirst({lines.back()}, row);
  // Checks that the byte count does not begin with 0; the exact number is left open because it
  // depends on the length of the messages.
  EXPECT_NE(counts.substr(0, 1), "0") << err;
  // Also the check that fails when the row did not match: `counts` is then empty, find gives npos,
  // npos + 1 wraps to 0, and the empty rest differs from "0 0".
  EXPECT_EQ(counts.substr(counts.find(' ') + 1), "0 0") << err;
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened reads as empty,
// so a comparison with data that is not empty fails as it should.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error is compared whole: the prefix "msgpass: ", the case's line, then the usage, and
// nothing on standard output. Port 0 is refused as the place to send to but allowed for listen and
// --from, hence the two wordings, "PORT 1 to 65535" and "PORT up to 65535".
TEST(ToolUsage, BadInvocationsSayWhatIsWrongThenTheUsageAndExitTwo) {
  // `line` leaves out the "msgpass: " before it and the newline after it; the loop adds both. The
  // command "quit" is listed twice because it can be set by --command or by a command=quit
  // attribute, and the later attribute wins over --command go.
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"send"}, "missing HOST:PORT"},
      {{"send", "localhost"}, "bad endpoint 'localhost' (HOST:PORT, PORT 1 to 65535)"},
      {{"send", "localhost:0"}, "bad endpoint 'localhost:0' (HOST:PORT, PORT 1 to 65535)"},
      {{"send", "localhost:65536"}, "bad endpoint 'localhost:65536' (HOST:PORT, PORT 1 to 65535)"},
      {{"send", "localhost:80x"}, "bad endpoint 'localhost:80x' (HOST:PORT, PORT 1 to 65535)"},
      {{"send", ":9000"}, "bad endpoint ':9000' (HOST:PORT, PORT 1 to 65535)"},
      {{"send", "::1:9000"}, "bad endpoint '::1:9000' (HOST:PORT, PORT 1 to 65535)"},
      {{"send", "localhost:9000", "--bogus"}, "unknown option '--bogus' for send"},
      {{"send", "localhost:9000", "--count", "1"}, "unknown option '--count' for send"},
      {{"send-file", "localhost:9000", "f", "--stats"}, "unknown option '--stats' for send-file"},
      {{"listen", "localhost:9000", "--stats", "--count"}, "--count needs a value"},
      {{"send", "localhost:9000", "--command"}, "--command needs a value"},
      {{"send", "localhost:9000", "novalue"},
       "bad attribute 'novalue' (KEY=VALUE, KEY without a colon)"},
      {{"send", "localhost:9000", "=v"}, "bad attribute '=v' (KEY=VALUE, KEY without a colon)"},
      {{"send", "localhost:9000", "a:b=c"},
       "bad attribute 'a:b=c' (KEY=VALUE, KEY without a colon)"},
      {{"send", "localhost:9000", "to=x:1"}, "'to' is set by msgpass itself"},
      {{"send", "localhost:9000", "--command", "a\nb"}, "an attribute holds a newline"},
      {{"send", "localhost:9000", "k=a\nb"}, "an attribute holds a newline"},
      // A sender's own stop signal: it would never leave, yet be reported as sent.
      {{"send", "localhost:9000", "--command", "quit"},
       "the command 'quit' is never sent: a sender takes it as its own stop signal"},
      {{"send", "localhost:9000", "--command", "go", "command=quit"},
       "the command 'quit' is never sent: a sender takes it as its own stop signal"},
      {{"send", "localhost:9000", "--from", "nowhere"},
       "bad endpoint 'nowhere' for --from (HOST:PORT, PORT up to 65535)"},
      {{"send-file", "localhost:9000"}, "missing FILE"},
      {{"send-file", "localhost:9000", "a", "b"}, "unexpected argument 'b'"},
      {{"send-file", "localhost:9000", "a", "--command", "c"},
       "unknown option '--command' for send-file"},
      {{"listen"}, "missing HOST:PORT"},
      {{"listen", "[::1:9000"}, "bad endpoint '[::1:9000' (HOST:PORT, PORT up to 65535)"},
      {{"listen", "localhost:9000", "extra"}, "unexpected argument 'extra'"},
      {{"listen", "localhost:9000", "--from", "localhost:1"}, "unknown option '--from' for listen"},
      {{"listen", "localhost:9000", "--count", "0"}, "bad count '0' (a whole number above 0)"},
      {{"listen", "localhost:9000", "--count", "many"},
       "bad count 'many' (a whole number above 0)"},
      {{"listen", "localhost:9000", "--timeout", "-1"}, "bad time-out '-1' (seconds above 0)"},
      {{"listen", "localhost:9000", "--timeout", "1.5s"}, "bad time-out '1.5s' (seconds above 0)"},
      {{"listen", "localhost:9000", "--timeout", "0"}, "bad time-out '0' (seconds above 0)"},
  };
  for (const auto& c : cases) {
    const ToolTest::Ran r = runToEnd(c.args);
    // Put on each check, since the cases share one loop and a failure must tell which arguments it
    // belongs to.
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err, "msgpass: " + std::string(c.line) + "\n" + kUsage) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(ToolUsage, HelpAndVersionGoToStandardOutput) {
  const ToolTest::Ran help = runToEnd({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Only the beginning is compared, as the whole help goes on after the usage.
  EXPECT_EQ(help.out.substr(0, std::string(kUsage).size()), kUsage);
  // Searches for the phrase on one line, so wrapping the help text in the middle of it makes this
  // fail.
  EXPECT_NE(help.out.find("TCP port is PORT with its two bytes swapped"), std::string::npos);
  const ToolTest::Ran version = runToEnd({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version is joined to the text as neighbouring string literals, so MSGPASS_VERSION_STRING
  // must stay a macro for a literal.
  EXPECT_EQ(version.out, "msgpass " MSGPASS_VERSION_STRING "\n");
}

// COMMAND --help prints that command's help, whatever else is given, and runs nothing.
TEST(ToolUsage, EachCommandHasItsOwnHelp) {
  // `begins` must stand at the very start of the output and `tells` somewhere in it. The second
  // case gives --command quit after --help: refused in a real send, but help wins over the rest of
  // the arguments.
  const struct {
    std::vector<std::string> args;
    const char* begins;
    const char* tells;
  } cases[] = {
      {{"send", "--help"}, "usage: msgpass send HOST:PORT [--command NAME]", "command quit"},
      {{"send", "localhost:9", "k=v", "--help", "--command", "quit"},
       "usage: msgpass send HOST:PORT",
       "attribute for each"},
      {{"send-file", "--help"}, "usage: msgpass send-file HOST:PORT FILE", "saves it"},
      {{"listen", "--help"}, "usage: msgpass listen HOST:PORT [--save-dir DIR]", "SIGTERM"},
  };
  for (const auto& c : cases) {
    const ToolTest::Ran r = runToEnd(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.err, "") << shown;
    // rfind with position 0 can match only at the start, so this is a test of the prefix.
    EXPECT_EQ(r.out.rfind(c.begins, 0), 0u) << shown << ": " << r.out;
    EXPECT_NE(r.out.find(c.tells), std::string::npos) << shown;
    // This and the next check look for the parts that the help of all three commands has in
    // common: the port rule and the exit statuses.
    EXPECT_NE(r.out.find("two bytes swapped"), std::string::npos) << shown;
    EXPECT_NE(r.out.find("\nExit status: 0 when"), std::string::npos) << shown;
  }
}

// The man page names every command and option of the usage, and each exit status.
TEST(ToolUsage, ManPageNamesEveryCommandAndOption) {
  // The usage text is the list to check against, so an option added there without an entry in the
  // man page fails here with its name.
  std::string page = readFile(MSGPASS_MAN_PAGE);
  // Roff writes a minus as "\-". Taking out the backslashes turns "\-\-count" into "--count", so
  // that the usage's words can be searched for as they are. After the erase `at` stands on the
  // minus, and the search goes on from there.
  for (size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at))
    page.erase(at, 1);
  // Split at white space, which also breaks the lines of the usage into words.
  std::istringstream usage(MsgPassTool::kUsageText);
  for (std::string word; usage >> word;) {
    // Takes off the brackets of optional parts: "[--count" becomes "--count" and "[--stats]"
    // becomes "--stats".
    word.erase(
        std::remove_if(word.begin(), word.end(), [](char c) { return c == '[' || c == ']'; }),
        word.end());
    if (word.rfind("--", 0) == 0) {  // an entry of its own under OPTIONS
      // An option with a value is set with .BI and followed by a space, one without with .B and
      // the end of the line. That closing character keeps a longer option with the same beginning
      // from passing for this one.
      const bool entry = page.find("\n.BI " + word + " ") != std::string::npos ||
                         page.find("\n.B " + word + "\n") != std::string::npos;
      EXPECT_TRUE(entry) << word;
    } else if (word == "send" || word == "send-file" || word == "listen") {
      // The endpoint must follow the name, so an entry for send-file does not count as one for
      // send.
      EXPECT_NE(page.find("\n.B " + word + " \\fIHOST:PORT"), std::string::npos) << word;
    }
  }
  for (const char* status : {"\n.B 0\n", "\n.B 1\n", "\n.B 2\n"})
    EXPECT_NE(page.find(status), std::string::npos) << status;
}

// Calls parse in this process, because the Invocation's fields cannot be seen from outside the
// program.
TEST(ToolUsage, EndpointsAndValuesAreReadAsWritten) {
  std::string error;
  // Covers the brackets taken off an IPv6 host, a value that itself holds "=" (split at the first
  // one, so "k=a=b" is k with "a=b"), an empty value, and port 0 allowed for --from.
  const auto send = MsgPassTool::parse(
      {"send", "[::1]:9000", "k=a=b", "--command", "go", "empty=", "--from", "host:0"}, error);
  ASSERT_TRUE(send) << error;
  EXPECT_EQ(send->endpoint.address, "::1");
  EXPECT_EQ(send->endpoint.port, 9000u);
  EXPECT_EQ(send->messageCommand, "go");
  EXPECT_EQ(send->from->toString(), "host:0");
  // The order of the command line is kept, and --command is not among the attributes but in its
  // own field.
  const std::vector<std::pair<std::string, std::string>> attributes{{"k", "a=b"}, {"empty", ""}};
  EXPECT_EQ(send->attributes, attributes);
  // Both ways to write "any host" give the same empty address, which only listen accepts; ":9000"
  // is refused for send.
  for (const char* any : {"*:0", ":0"}) {
    const auto listen = MsgPassTool::parse({"listen", any, "--timeout", "1.25"}, error);
    ASSERT_TRUE(listen) << any << ": " << error;
    EXPECT_EQ(listen->endpoint.address, "") << any;
    // Fractions of a second are kept as milliseconds: 1.25 becomes 1250.
    EXPECT_EQ(listen->timeout->count(), 1250);
  }
}

TEST_F(Tool, MessageAndFileFromTwoProcessesToAListeningOne) {
  // Not made beforehand, so the test also shows that the listener creates its save directory.
  const fs::path save = dir_ / "saved";
  // The message and the file make two, after which the listener ends by itself; finish() then
  // needs no signal before it.
  Listener listener({"--save-dir", save.string(), "--count", "2"});
  ASSERT_NE(listener.port, 0u) << listener.err;
  const std::string listenAt = listener.endpoint();

  const ToolTest::Ran sent =
      runToEnd({"send", listenAt, "--command", "hello", "greeting=hi there", "n=1"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err + sent.out, "");
  // The file goes once the message is shown, so the two cannot pass each other.
  ASSERT_TRUE(listener.readUntil([&] { return listener.out.find("\n\n") != std::string::npos; },
                                 "the message"));
  const std::string bytes = writeRandomFile("data.bin", 5000);
  const ToolTest::Ran file = runToEnd({"send-file", listenAt, (dir_ / "data.bin").string()});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.err + file.out, "") << "no progress shown when standard error is no terminal";

  EXPECT_EQ(listener.finish(), 0);
  // Each send is a process of its own with a port from the system, so the ports are evened out
  // before the whole output is compared.
  const std::string shown = anyFromPort(listener.out);
  // Attributes come out in the order of their keys, not as given: command, from, greeting, n, to.
  // The file's first line names the path it was saved under and its size.
  EXPECT_EQ(shown,
            "message\n"
            "command:hello\n"
            "from:localhost:P\n"
            "greeting:hi there\n"
            "n:1\n"
            "to:" +
                listenAt +
                "\n"
                "\n"
                "file " +
                (save / "data.bin").string() +
                " (5000 bytes)\n"
                "content-length:0\n"
                "from:localhost:P\n"
                "sendingFile:data.bin\n"
                "to:" +
                listenAt +
                "\n"
                "\n");
  EXPECT_EQ(readFile(save / "data.bin"), bytes);
}

// Acknowledged both ways, a send ends once the listener has the message and the file, whose
// notice carries its digest; to a listener that does not acknowledge, nothing goes and the
// send fails.
TEST_F(Tool, AcknowledgedSendsEndOnceTheListenerHasThem) {
  const fs::path save = dir_ / "saved";
  fs::create_directories(save);
  Listener listener({"--save-dir", save.string(), "--count", "2", "--acknowledged"});
  ASSERT_NE(listener.port, 0u) << listener.err;
  // Unlike the test before, nothing waits for the message to be shown before the file is sent: an
  // acknowledged send does not end until the listener has it, which already fixes the order.
  const ToolTest::Ran sent = runToEnd({"send", listener.endpoint(), "--acknowledged", "n=1"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err + sent.out, "");
  const std::string bytes = writeRandomFile("data.bin", 5000);
  const ToolTest::Ran file =
      runToEnd({"send-file", listener.endpoint(), (dir_ / "data.bin").string(), "--acknowledged"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(listener.finish(), 0);
  // No --command was given, so "from" is the first attribute to follow the first line.
  EXPECT_NE(listener.out.find("message\nfrom:"), std::string::npos) << listener.out;
  EXPECT_NE(listener.out.find("\ndigest:xxh64:"), std::string::npos) << listener.out;
  EXPECT_EQ(readFile(save / "data.bin"), bytes);

  // Without --acknowledged. Its time-out of 5 s outlasts the 3000 ms the sender waits for an
  // answer, so the sender gives up while the listener is still there.
  Listener plain({"--count", "1", "--timeout", "5"});
  ASSERT_NE(plain.port, 0u) << plain.err;
  const ToolTest::Ran refused = runToEnd({"send", plain.endpoint(), "--acknowledged", "n=2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("msgpass: not delivered: " + plain.endpoint() +
                             " did not say within 3000 ms that it acknowledges"),
            std::string::npos)
      << refused.err;
  // Ends by its time-out with status 1, which shows that the refused message was not counted.
  EXPECT_EQ(plain.finish(), 1) << "it got nothing";
  EXPECT_EQ(plain.out, "");
}

TEST_F(Tool, WhatCannotBeSentFailsWithOneLine) {
  const std::string nobody = local(25011);  // nothing of this test listens there
  const std::string missing = (dir_ / "missing.bin").string();
  // The connect error ends in the system's own words, so only the beginning of each line is given.
  // The two unreadable files are sent to the same address where nobody listens, yet the error is
  // about the file: that is found out first.
  const struct {
    std::vector<std::string> args;
    std::string begins;
  } cases[] = {
      {{"send", nobody, "--command", "hello"},
       "msgpass: not delivered: cannot connect to " + nobody + ": "},
      {{"send-file", nobody, missing}, "msgpass: cannot read '" + missing + "': no such file"},
      {{"send-file", nobody, dir_.string()},
       "msgpass: cannot read '" + dir_.string() + "': a directory"},
  };
  writeRandomFile("data.bin", 10);
  for (const auto& c : cases) {
    const ToolTest::Ran r = runToEnd(c.args);
    EXPECT_EQ(r.status, 1) << c.begins;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.begins.size()), c.begins);
    // The first newline is also the last character, so there is exactly one line. An empty `err`
    // has already failed the check above.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // The file can be read this time, so the failure comes from the connection.
  const ToolTest::Ran file = runToEnd({"send-file", nobody, (dir_ / "data.bin").string()});
  EXPECT_EQ(file.status, 1);
  // 24 is the length of "msgpass: not delivered: ".
  EXPECT_EQ(file.err.substr(0, 24), "msgpass: not delivered: ");
}

// A file cut on its way in, here by a write past the listener's file-size limit as on a full
// disk, leaves nothing and is told in one line on standard error.
TEST_F(Tool, ListenTellsOfAFileItDropped) {
  const fs::path save = dir_ / "saved";
  // Written before the limit is lowered below; afterwards this process could not write 256 KiB
  // either.
  writeRandomFile("big.bin", 256 * 1024);
  // An optional lets the listener be started inside the block with the lowered limit and live on
  // after it.
  std::optional<Listener> listener;
  {
    // Ignored signals and limits pass to the programs started meanwhile.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit changes. The hard one stays, so the old value can be put back without
    // special rights.
    rlimit small = saved;
    // 65536 bytes, a quarter of the file's 262144, so the write fails part of the way through.
    // With SIGXFSZ ignored, the write returns the error "File too large" instead of the signal
    // ending the listener.
    small.rlim_cur = 64 * 1024;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The constructor returns after the listening line, so the child has long taken over the limit
    // when it is restored here.
    listener.emplace(std::vector<std::string>{"--save-dir", save.string()});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
  }
  ASSERT_NE(listener->port, 0u) << listener->err;
  const ToolTest::Ran sent =
      runToEnd({"send-file", listener->endpoint(), (dir_ / "big.bin").string()});
  // Without --acknowledged the sender knows only that the file went out, so it reports success
  // although the listener drops it.
  EXPECT_EQ(sent.status, 0) << sent.err;
  const std::string line = "msgpass: file 'big.bin' dropped: writing it failed: File too large\n";
  // Waits before the signal is sent; otherwise the listener might be stopped before it had come to
  // the failed write.
  listener->readUntil([&] { return listener->err.find(line) != std::string::npos; }, line.c_str());
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->finish(), 0);
  // Skips the listening line; after it there must be this one line and no more.
  EXPECT_EQ(listener->err.substr(listener->err.find('\n') + 1), line);
  EXPECT_EQ(listener->out, "");
  // The part written up to the limit must be gone too, not left under the file's name or another.
  EXPECT_TRUE(fs::is_empty(save));
}

TEST_F(Tool, ListenEndsCleanlyOnSignalsAndAfterItsTimeOut) {
  // The constructor has seen the listening line before the signal goes out, so the listener is
  // stopped while it runs and not while it starts. Status 0 is due although no message came.
  for (int sig : {SIGINT, SIGTERM}) {
    Listener listener({"--save-dir", dir_.string()});
    ASSERT_NE(listener.port, 0u) << listener.err;
    listener.signal(sig);
    EXPECT_EQ(listener.finish(), 0) << sig;
    EXPECT_EQ(listener.out, "");
  }
  // A time-out, in contrast to a signal, counts as failure. The seconds are told as they were
  // given, 0.2.
  const ToolTest::Ran quiet = runToEnd({"listen", "localhost:0", "--timeout", "0.2"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_NE(listeningPort(quiet.err), 0u) << quiet.err;
  EXPECT_EQ(quiet.err.substr(quiet.err.find('\n') + 1), "msgpass: no message for 0.2 s\n");
}

TEST_F(Tool, ListenCannotTakeAPortInUse) {
  Listener first({});
  ASSERT_NE(first.port, 0u) << first.err;
  // Names the port that the first listener got from the system, so the clash is certain.
  const ToolTest::Ran second = runToEnd({"listen", first.endpoint()});
  EXPECT_EQ(second.status, 1);
  // Compared whole, so the second listener must not have said that it is listening.
  EXPECT_EQ(second.err,
            "msgpass: cannot listen on " + first.endpoint() + "; is the port in use?\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.finish(), 0);
}

// Runs the tool inside this process, because Console's errIsTerminal can be set here, while a
// child started by the tests has no terminal for its standard error.
TEST_F(Tool, ProgressOnATerminalEndsAtTheWholeFile) {
  using namespace MsgPassingCommunication;
  // Port 0 again; the endpoint to send to is asked for after start(), when the receiver is
  // listening.
  Comm receiver(Endpoint("localhost", 0), "receiver");
  receiver.setSaveFilePath((dir_ / "saved").string());
  receiver.start();
  ASSERT_TRUE(receiver.listening());
  writeRandomFile("big.bin", 300 * 1024);
  std::ostringstream out, err;
  const int status = MsgPassTool::run(
      {"send-file", receiver.endpoint().toString(), (dir_ / "big.bin").string()}, {out, err, true});
  EXPECT_EQ(status, 0) << err.str();
  // 300 * 1024 is 307200. Each progress line begins with a carriage return to overwrite the one
  // before, and the last one ends with a newline.
  const std::string last = "\rsending big.bin: 307200 of 307200 bytes (100%)\n";
  // Keeps the subtraction below from wrapping round when too little was written.
  ASSERT_GE(err.str().size(), last.size());
  EXPECT_EQ(err.str().substr(err.str().size() - last.size()), last);
  // 18 is the length of the text, the carriage return included.
  EXPECT_EQ(err.str().substr(0, 18), "\rsending big.bin: ");
  // More text than the last line alone means that progress was shown on the way and not just at
  // the end.
  EXPECT_GT(err.str().size(), last.size()) << "lines before the last: " << err.str();
  // Bounded, so that a lost file fails the test instead of hanging it.
  std::optional<Message> notice = receiver.getMessage(std::chrono::seconds(20));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->file(), "big.bin");
  receiver.stop();
}

// A file that the stop grace cuts is not sent: the tool says so and fails.
TEST_F(Tool, AFileCutAtTheStopFails) {
  // Only bind() is used; listen() follows by hand further down, since the buffer size has to be
  // set between the two.
  Sockets::SocketListener listener{0};
  ASSERT_TRUE(listener.bind());
  const int small = 4096;  // with slow reads, the transfer cannot finish within the grace
  // Set before listen() because an accepted socket takes its receive buffer from the listening
  // one; set later, the connection could already have offered a larger window.
  ASSERT_EQ(::setsockopt(listener.handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(::listen(listener.handle(), 4), 0);
  // 2 MiB is 2048 reads of 1 KiB, at half a second each about 17 minutes, so what the system
  // buffers cannot make up for the slow reader.
  writeRandomFile("big.bin", 2u << 20);
  // Plays the slow receiver in a thread, because run() below blocks until the send has ended. It
  // uses `listener` by reference and so must be joined before that goes.
  std::thread reader([&listener] {
    const int fd = ::accept(listener.handle(), nullptr, nullptr);
    if (fd < 0) return;
    // Bounds each recv to 20 s, so the thread ends, and join() returns, even if the connection
    // should fall silent without being cut.
    const timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buf[1024];
    // 1 KiB each half second, until the connection is cut.
    while (::recv(fd, buf, sizeof buf, 0) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(fd);
  });
  std::ostringstream out, err;
  const int status = MsgPassTool::run(
      {"send-file", "localhost:" + std::to_string(listener.port()), (dir_ / "big.bin").string()},
      {out, err, false});
  // Returns once recv has read what was still buffered and then meets the end or an error of the
  // cut connection.
  reader.join();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str().substr(0, 24), "msgpass: not delivered: ") << err.str();
  // The prefix alone would also fit a failed connect; this phrase shows that it was the stop that
  // cut the transfer.
  EXPECT_NE(err.str().find("after the stop; connection cut\n"), std::string::npos) << err.str();
}

// The lines of listen --stats, with texts from the network escaped.
TEST(ToolStats, EventLinesAndCountersTable) {
  using MsgPassingCommunication::ConnectionEvent;
  using MsgPassingCommunication::ConnectionReason;
  using Kind = ConnectionEvent::Kind;
  // The second field is the direction: false is written "in", true "out". A reason of None leaves
  // out the brackets, and an empty text leaves out the colon. In the last case the newline inside
  // the peer is written as \n, so one event stays one line.
  const struct {
    ConnectionEvent event;
    const char* line;
  } cases[] = {
      {{Kind::Connected, false, "127.0.0.1:40312", ConnectionReason::None, ""},
       "msgpass: connected in 127.0.0.1:40312\n"},
      {{Kind::Closed, false, "[::1]:40312", ConnectionReason::PeerClosed, ""},
       "msgpass: closed in [::1]:40312 (peer closed)\n"},
      {{Kind::Refused, false, "10.0.0.1:9", ConnectionReason::TooManyConnections, "at most 2"},
       "msgpass: refused in 10.0.0.1:9 (too many connections): at most 2\n"},
      {{Kind::Retrying, true, "host:8081", ConnectionReason::ConnectFailed, "Connection refused"},
       "msgpass: retrying out host:8081 (connect failed): Connection refused\n"},
      {{Kind::Closed, false, "a\nmsgpass: connected in x", ConnectionReason::TooLong,
        "line\n\x1b[2J"},
       "msgpass: closed in a\\nmsgpass: connected in x (message too long): line\\n\\x1b[2J\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MsgPassTool::eventLine(c.event), c.line) << c.line;

  MsgPassingCommunication::CommCounters counters;
  // The values follow the header: peer, messages, bytes, drops, reconnects. The rows are given out
  // of order on purpose, as the table sorts them by peer and puts the receiving side before the
  // sending one.
  counters.receiving = {{"127.0.0.2:7", 1, 40, 1, 0}, {"127.0.0.1:5", 2, 154, 0, 3}};
  // The carriage return must appear as \r in the table, or a terminal would go back and write over
  // the start of the row.
  counters.sending = {{"evil\rhost:1", 5, 9, 0, 1}};
  EXPECT_EQ(MsgPassTool::statsTable(counters), std::string(kStatsHeader) +
                                                   "msgpass: stats in 127.0.0.1:5 2 154 0 3\n"
                                                   "msgpass: stats in 127.0.0.2:7 1 40 1 0\n"
                                                   "msgpass: stats out evil\\rhost:1 5 9 0 1\n");
  EXPECT_EQ(MsgPassTool::statsTable({}), kStatsHeader);
}

TEST(ToolStats, ListenHelpTellsTheFormats) {
  const ToolTest::Ran r = runToEnd({"listen", "--help"});
  EXPECT_EQ(r.status, 0);
  // The help must carry the same header line that the table prints, so a new column has to be told
  // there too.
  for (const char* tells : {"[--stats]", "msgpass: KIND DIRECTION PEER[ (WHY)][: REASON]",
                            "msgpass: stats side peer messages bytes drops reconnects\n"})
    EXPECT_NE(r.out.find(tells), std::string::npos) << tells;
  EXPECT_NE(runToEnd({"--help"}).out.find("with --stats"), std::string::npos);
}

// However listen ends, --stats ends it with the table; with nobody connected, its header alone.
TEST_F(Tool, ListenWithStatsEndsWithTheCountersTable) {
  const ToolTest::Ran quiet = runToEnd({"listen", "localhost:0", "--stats", "--timeout", "0.2"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_NE(listeningPort(quiet.err), 0u) << quiet.err;
  // The order matters: the reason for ending comes first and the table last, since those who read
  // it take it from the end.
  EXPECT_EQ(quiet.err.substr(quiet.err.find('\n') + 1),
            std::string("msgpass: no message for 0.2 s\n") + kStatsHeader);
  EXPECT_EQ(quiet.out, "");

  Listener signalled({"--stats"});
  ASSERT_NE(signalled.port, 0u) << signalled.err;
  signalled.signal(SIGTERM);
  EXPECT_EQ(signalled.finish(), 0);
  // A signal adds no line of its own, so the header follows the listening line directly.
  EXPECT_EQ(signalled.err.substr(signalled.err.find('\n') + 1), kStatsHeader);

  Listener plain({"--timeout", "0.2"});  // without --stats, no table
  EXPECT_EQ(plain.finish(), 1);
  EXPECT_EQ(plain.err.find("msgpass: stats"), std::string::npos) << plain.err;
}

// Needs the Comm's connection events and peer counters, which are not yet filled in: enable it
// once they are.
TEST_F(Tool, ListenWithStatsTellsTheConnectionAndCountsItsMessages) {
  using namespace MsgPassingCommunication;
  Listener listener({"--stats", "--count", "2"});
  ASSERT_NE(listener.port, 0u) << listener.err;
  {
    // Both messages on one connection, so one peer address.
    Comm sender(Endpoint("localhost", 0), "sender");
    sender.setConsole(nullptr);
    sender.start();
    for (const char* n : {"1", "2"}) {
      // The receiver is the first argument and the sender the second, as "to" and "from" in the
      // output show.
      Message msg(Endpoint("localhost", listener.port), sender.endpoint());
      msg.command("hello");
      msg.attribute("n", n);
      sender.postMessage(msg);
    }
    // The listener ends by its count while the sender is still connected, and the table must come
    // even so; the sender is stopped only after that.
    ASSERT_TRUE(listener.readUntil(
        [&] { return listener.err.find(kStatsHeader) != std::string::npos; }, "the table"));
    sender.stop();
  }
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(anyFromPort(listener.out).find("message\ncommand:hello\n"), 0u) << listener.out;

  expectTableOfOnePeer(listener.err, 2);
}

// The secured flags' settings, written out to compare whole.
std::string describe(const Secure::SecurityOptions& o) {
  using Mode = Secure::SecurityOptions::Mode;
  // A mode other than the two named is written as pre-shared keys, so a new mode needs a branch
  // here.
  std::string d = o.mode == Mode::Off            ? "off"
                  : o.mode == Mode::Certificates ? "certificates"
                                                 : "pre-shared keys";
  // Joins as "[a,b]", and "[]" when empty. A comma inside an item is not marked: CN=alice and
  // CN=carol,O=Example come out as [CN=alice,CN=carol,O=Example].
  const auto list = [](const std::vector<std::string>& items) {
    std::string l;
    for (const std::string& item : items) l += (l.empty() ? "" : ",") + item;
    return "[" + l + "]";
  };
  // Each field is written even when empty, so a flag that lands in the wrong field shows up in the
  // comparison. The time-out is in milliseconds.
  return d + " cert=" + o.certificateFile + " key=" + o.keyFile + " ca=" + o.caFile +
         " pins=" + list(o.pinnedCertificates) + " psk=" + o.pskFile +
         " identity=" + o.pskIdentity + " files=" + list(o.fileSenders) +
         " timeout=" + std::to_string(o.handshakeTimeout.count());
}

// 32 bytes in hex, as certificate fingerprints are written.
const std::string kPin =
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:"
    "E8:F9";

TEST(ToolSecured, WholeSetsOfSecuredFlagsAreTaken) {
  // The same 32 bytes as kPin, in lower case and without colons.
  const std::string bare = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
  // Fingerprints and identities are kept as written and in the order given, not brought to one
  // form. Parsing does not look for the files, so made-up names will do. Without --tls-timeout the
  // setting is 10000 ms, and 2.5 becomes 2500.
  const struct {
    std::vector<std::string> args;
    std::string settings;
  } cases[] = {
      {{"send", "localhost:9000", "k=v"},
       "off cert= key= ca= pins=[] psk= identity= files=[] timeout=10000"},
      {{"send", "localhost:9000", "--tls-cert", "a.pem", "--tls-key", "a.key", "--tls-ca", "ca.pem",
        "k=v"},
       "certificates cert=a.pem key=a.key ca=ca.pem pins=[] psk= identity= files=[] timeout=10000"},
      {{"send-file", "localhost:9000", "f", "--tls-pin", kPin, "--tls-cert", "a.pem", "--tls-key",
        "a.key", "--tls-pin", bare},
       "certificates cert=a.pem key=a.key ca= pins=[" + kPin + "," + bare +
           "] psk= identity= files=[] timeout=10000"},
      // As openssl prints it.
      {{"send", "localhost:9000", "--tls-cert", "a.pem", "--tls-key", "a.key", "--tls-pin",
        "sha256 Fingerprint=" + kPin},
       "certificates cert=a.pem key=a.key ca= pins=[sha256 Fingerprint=" + kPin +
           "] psk= identity= files=[] timeout=10000"},
      {{"listen", "localhost:0", "--tls-cert", "b.pem", "--tls-key", "b.key", "--tls-ca", "ca.pem",
        "--tls-pin", kPin, "--allow-files", "CN=alice", "--allow-files", "CN=carol,O=Example",
        "--tls-timeout", "2.5"},
       "certificates cert=b.pem key=b.key ca=ca.pem pins=[" + kPin +
           "] psk= identity= files=[CN=alice,CN=carol,O=Example] timeout=2500"},
      {{"send", "localhost:9000", "--psk-file", "a.psk"},
       "pre-shared keys cert= key= ca= pins=[] psk=a.psk identity= files=[] timeout=10000"},
      {{"listen", "localhost:0", "--psk-file", "b.psk", "--psk-identity", "bob", "--allow-files",
        "alice", "--tls-timeout", "1"},
       "pre-shared keys cert= key= ca= pins=[] psk=b.psk identity=bob files=[alice] timeout=1000"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto inv = MsgPassTool::parse(c.args, error);
    const std::string shown = ::testing::PrintToString(c.args);
    ASSERT_TRUE(inv) << shown << ": " << error;
    EXPECT_EQ(describe(inv->security), c.settings) << shown;
  }
}

// A set that is not whole would leave the connections plain, or half set: each is refused
// before anything runs.
TEST(ToolSecured, SecuredFlagsThatAreNoWholeSetAreBadUsage) {
  const std::string at = "localhost:9000";
  // A wrong value is told before an incomplete set: the bad fingerprints without a certificate get
  // the fingerprint's error, while a good one alone gets "needs --tls-cert and --tls-key".
  // Dropping kPin's first digit leaves 63, an odd number; adding ":00" makes 33 bytes.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"send", at, "--tls-cert", "a.pem", "--tls-ca", "ca.pem"}, "--tls-cert needs --tls-key"},
      {{"send", at, "--tls-key", "a.key", "--tls-ca", "ca.pem"}, "--tls-key needs --tls-cert"},
      {{"send-file", at, "f", "--tls-ca", "ca.pem"}, "--tls-ca needs --tls-cert and --tls-key"},
      {{"listen", at, "--tls-pin", kPin}, "--tls-pin needs --tls-cert and --tls-key"},
      {{"send", at, "--tls-cert", "a.pem", "--tls-key", "a.key"},
       "--tls-cert needs --tls-ca or --tls-pin to trust peers by"},
      {{"send", at, "--psk-file", "a.psk", "--tls-cert", "a.pem", "--tls-key", "a.key"},
       "--psk-file and --tls-cert exclude each other (pre-shared keys or certificates)"},
      {{"listen", at, "--tls-ca", "ca.pem", "--psk-file", "a.psk"},
       "--psk-file and --tls-ca exclude each other (pre-shared keys or certificates)"},
      {{"send", at, "--psk-identity", "alice"}, "--psk-identity needs --psk-file"},
      {{"listen", at, "--allow-files", "CN=alice"},
       "--allow-files needs --tls-cert or --psk-file: only a secured peer has an identity"},
      {{"send", at, "--tls-timeout", "5"}, "--tls-timeout needs --tls-cert or --psk-file"},
      {{"send", at, "--psk-file", "a.psk", "--tls-timeout", "0"},
       "bad time-out '0' for --tls-timeout (seconds above 0)"},
      {{"send", at, "--tls-cert", "a.pem", "--tls-key", "a.key", "--tls-pin", "not-hex"},
       "bad fingerprint 'not-hex' for --tls-pin (SHA-256: 32 bytes in hex)"},
      {{"send", at, "--tls-pin", kPin.substr(1)},
       "bad fingerprint '" + kPin.substr(1) + "' for --tls-pin (SHA-256: 32 bytes in hex)"},
      {{"send", at, "--tls-pin", kPin + ":00"},
       "bad fingerprint '" + kPin + ":00' for --tls-pin (SHA-256: 32 bytes in hex)"},
      {{"send", at, "--allow-files", "alice"}, "unknown option '--allow-files' for send"},
      {{"send-file", at, "f", "--allow-files", "alice"},
       "unknown option '--allow-files' for send-file"},
      {{"listen", at, "--tls-cert"}, "--tls-cert needs a value"},
  };
  for (const auto& c : cases) {
    const ToolTest::Ran r = runToEnd(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err, "msgpass: " + c.line + "\n" + kUsage) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(ToolSecured, ANotTrustedSendIsToldLikeOtherFailures) {
  using MsgPassingCommunication::SendError;
  // The third NotTrusted reason already says "not trusted", so the words are not put before it a
  // second time; the second lacks them and gets them.
  const struct {
    SendError error;
    const char* reason;
    const char* line;
  } cases[] = {
      {SendError::ConnectFailed, "cannot connect to h:1: Connection refused",
       "msgpass: not delivered: cannot connect to h:1: Connection refused\n"},
      {SendError::NotTrusted, "h:1: certificate verify failed: certificate has expired",
       "msgpass: not delivered: not trusted: h:1: certificate verify failed: certificate has "
       "expired\n"},
      {SendError::NotTrusted, "h:1 not trusted: closed",
       "msgpass: not delivered: h:1 not trusted: closed\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MsgPassTool::failureLine({{}, c.error, c.reason}), c.line) << c.reason;
}

// The identity goes on the first line, which no attribute can write: an attribute "peer" of
// the sender's own stays an attribute.
TEST_F(Tool, ListenShowsWhoThePeerProvedToBe) {
  using MsgPassingCommunication::Endpoint;
  using MsgPassingCommunication::Message;
  writeRandomFile("data.bin", 10);
  // Resolved, since the temporary directory may be reached through a symbolic link and the
  // expected line holds the path in its final form.
  const std::string path = fs::canonical(dir_ / "data.bin").string();
  // An empty identity stands for a plain connection, and the first line then says nothing of a
  // peer. A newline in an identity is escaped, so it cannot start a line that looks like another
  // message.
  const struct {
    std::string identity;
    bool file;
    std::string first;
  } cases[] = {
      {"", false, "message\n"},
      {"CN=alice", false, "message from peer CN=alice\n"},
      {"CN=a\nmessage", false, "message from peer CN=a\\nmessage\n"},
      {"", true, "file " + path + " (10 bytes)\n"},
      {"alice", true, "file " + path + " (10 bytes) from peer alice\n"},
  };
  for (const auto& c : cases) {
    Message msg(Endpoint("localhost", 9000), Endpoint("localhost", 9001));
    if (c.file) {
      msg.file("data.bin");
    } else {
      msg.command("hello");
    }
    // Set in all cases, also the plain ones, to show that it is printed among the attributes and
    // does not reach the first line.
    msg.attribute("peer", "CN=bob");
    if (!c.identity.empty()) msg.peerIdentity(std::make_shared<const std::string>(c.identity));
    std::ostringstream out;
    // The message carries no size; the 10 bytes shown come from the file in the save directory,
    // which therefore has to exist.
    MsgPassTool::showMessage(msg, dir_.string(), out);
    const std::string attributes = c.file ? "from:localhost:9001\npeer:CN=bob\n"
                                            "sendingFile:data.bin\nto:localhost:9000\n\n"
                                          : "command:hello\nfrom:localhost:9001\npeer:CN=bob\n"
                                            "to:localhost:9000\n\n";
    EXPECT_EQ(out.str(), c.first + attributes) << c.identity;
  }
}

// A copy of the test key `name` in `dir` with the mode `mode`.
std::string copyOfKey(const std::string& name, const fs::path& dir, fs::perms mode) {
  // Works on a copy, so that the shared test keys keep the modes that other tests need.
  const fs::path copy = dir / name;
  fs::copy_file(TestKeys::file(name), copy, fs::copy_options::overwrite_existing);
  // Replaces the mode whole, as the copy begins with the permissions of the original.
  fs::permissions(copy, mode);
  return copy.string();
}

// Secured settings that cannot be used end the run before anything is sent or listened for,
// with the reason and without a word of the key.
TEST_F(Tool, SecuredSettingsThatCannotBeUsedEndTheRun) {
  if (!Secure::available()) GTEST_SKIP() << "a build without secured connections";
  // A build with secured connections but without test keys is a failure and not a reason to skip;
  // otherwise these checks could drop out unnoticed.
  ASSERT_FALSE(TestKeys::dir().empty()) << "the test keys could not be made";
  // Adds up to 0644, the mode named in the expected message.
  const auto open = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::others_read;
  const std::string key = copyOfKey("alice.key", dir_, open);
  const std::string psk = copyOfKey("alice.psk", dir_, open);
  const std::string missing = (dir_ / "missing.psk").string();
  const std::string openTo =
      " is open to others (mode 0644): make it its owner's alone (chmod 600)\n";
  // A whole set of flags, so that parsing succeeds and the key file's mode is the one thing left
  // to object to.
  const std::vector<std::string> certificates{"--tls-cert", TestKeys::file("alice.pem"),
                                              "--tls-key",  key,
                                              "--tls-ca",   TestKeys::file("ca.pem")};
  writeRandomFile("data.bin", 10);
  // Since a connection would fail here anyway, an error about the key shows that the settings are
  // looked at before connecting.
  const std::string nobody = local(25013);  // nothing of this test listens there
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"send", nobody, "--command", "hello"}, "msgpass: the key file " + key + openTo},
      {{"send-file", nobody, (dir_ / "data.bin").string()},
       "msgpass: the key file " + key + openTo},
      {{"listen", "localhost:0", "--timeout", "5"}, "msgpass: the key file " + key + openTo},
      {{"send", nobody, "--psk-file", psk}, "msgpass: the key file " + psk + openTo},
      {{"listen", "localhost:0", "--psk-file", psk}, "msgpass: the key file " + psk + openTo},
      {{"listen", "localhost:0", "--psk-file", missing}, "msgpass: can't read " + missing + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Cases without pre-shared keys get the certificate flags added here, which keeps the table
    // short; the two kinds exclude each other.
    if (std::find(args.begin(), args.end(), "--psk-file") == args.end())
      args.insert(args.end(), certificates.begin(), certificates.end());
    const ToolTest::Ran r = runToEnd(args);
    const std::string shown = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 1) << shown;
    // Compared whole, so for listen it also shows that no listening line was written first.
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST_F(Tool, ABuildWithoutSecuredConnectionsRefusesThem) {
  // The opposite of the condition in the test before, so a given build runs one of the two and
  // skips the other.
  if (Secure::available()) GTEST_SKIP() << "this build has secured connections";
  // Never created: the message must be about the build, not about a file that cannot be read.
  const std::string psk = (dir_ / "any.psk").string();
  const std::string none =
      "msgpass: secured connections need a build with OpenSSL 3, and this build has none\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", local(25014), "--psk-file", psk},
        std::vector<std::string>{"listen", "localhost:0", "--tls-cert", "a.pem", "--tls-key",
                                 "a.key", "--tls-ca", "ca.pem"}}) {
    const ToolTest::Ran r = runToEnd(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, none) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// Appends `b` to a copy of `a`, so that a test can write the command and add the secured flags
// with +. It lives in this namespace because argument lookup for vectors of strings searches std
// alone.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `who`'s certificate and key, trusting the peers that `ca` signed.
std::vector<std::string> certificatesOf(const std::string& who, const std::string& ca = "ca") {
  // `ca` picks whom `who` trusts, not who signed its certificate: certificatesOf("alice",
  // "rogue-ca") still shows alice's usual certificate but accepts only peers signed by the other
  // CA.
  return {"--tls-cert", TestKeys::file(who + ".pem"), "--tls-key", TestKeys::file(who + ".key"),
          "--tls-ca",   TestKeys::file(ca + ".pem")};
}

// Passes once the Comm's connections are secured: until then they go in the clear, and no
// message tells a peer.
TEST_F(Tool, SecuredSendAndListenTellWhoThePeerIs) {
  if (!Secure::available()) GTEST_SKIP() << "a build without secured connections";
  ASSERT_FALSE(TestKeys::dir().empty()) << "the test keys could not be made";
  // Three ways to trust: a common CA, each side pinning the other's fingerprint with no CA at all,
  // and pre-shared keys. With certificates the identity is the subject, "CN=alice"; with keys it
  // is the bare name "alice".
  const struct {
    const char* name;
    std::vector<std::string> listener;
    std::vector<std::string> sender;
    std::string identity;
  } cases[] = {
      {"certificates", certificatesOf("bob"), certificatesOf("alice"), "CN=alice"},
      {"pins",
       {"--tls-cert", TestKeys::file("carol.pem"), "--tls-key", TestKeys::file("carol.key"),
        "--tls-pin", TestKeys::firstLine("alice.sha256")},
       {"--tls-cert", TestKeys::file("alice.pem"), "--tls-key", TestKeys::file("alice.key"),
        "--tls-pin", TestKeys::firstLine("carol.sha256")},
       "CN=alice"},
      {"keys",
       {"--psk-file", TestKeys::file("bob.psk")},
       {"--psk-file", TestKeys::file("alice.psk")},
       "alice"},
  };
  const std::string bytes = writeRandomFile("data.bin", 3000);
  for (const auto& c : cases) {
    // A directory for each case, so a file saved by an earlier one cannot stand in for one that
    // did not arrive.
    const fs::path save = dir_ / c.name;
    // The sender's identity is allowed to send files; the flags of the case are added at the end
    // with the operator above.
    Listener listener(std::vector<std::string>{"--save-dir", save.string(), "--count", "2",
                                               "--allow-files", c.identity} +
                      c.listener);
    ASSERT_NE(listener.port, 0u) << c.name << ": " << listener.err;
    const std::string at = listener.endpoint();
    const ToolTest::Ran sent =
        runToEnd(std::vector<std::string>{"send", at, "--command", "hello"} + c.sender);
    EXPECT_EQ(sent.status, 0) << c.name << ": " << sent.err;
    EXPECT_EQ(sent.err + sent.out, "") << c.name;
    // As in the plain test, the file waits until the message is shown, because the output is
    // compared in a fixed order.
    ASSERT_TRUE(listener.readUntil([&] { return listener.out.find("\n\n") != std::string::npos; },
                                   "the message"));
    const ToolTest::Ran file = runToEnd(
        std::vector<std::string>{"send-file", at, (dir_ / "data.bin").string()} + c.sender);
    EXPECT_EQ(file.status, 0) << c.name << ": " << file.err;
    EXPECT_EQ(listener.finish(), 0) << c.name << ": " << listener.err;
    EXPECT_EQ(anyFromPort(listener.out),
              "message from peer " + c.identity + "\ncommand:hello\nfrom:localhost:P\nto:" + at +
                  "\n\nfile " + (save / "data.bin").string() + " (3000 bytes) from peer " +
                  c.identity +
                  "\ncontent-length:0\nfrom:localhost:P\nsendingFile:data.bin\nto:" + at + "\n\n")
        << c.name;
    EXPECT_EQ(readFile(save / "data.bin"), bytes) << c.name;
  }
}

// Passes once the Comm's connections are secured. Either side may refuse: the listener a
// sender it does not trust, the sender a listener it does not; nothing gets through.
TEST_F(Tool, ASendThatIsNotTrustedFails) {
  if (!Secure::available()) GTEST_SKIP() << "a build without secured connections";
  ASSERT_FALSE(TestKeys::dir().empty()) << "the test keys could not be made";
  const std::vector<std::string> keys{"--psk-file", TestKeys::file("bob.psk")};
  // In the first two cases the listener has reason to refuse the sender's certificate. In the
  // third the sender trusts only another CA and refuses the listener. The last two have keys that
  // differ, and one side with certificates against one with keys.
  const struct {
    const char* name;
    std::vector<std::string> listener;
    std::vector<std::string> sender;
  } cases[] = {
      {"signed by another CA", certificatesOf("bob"), certificatesOf("mallory")},
      {"expired", certificatesOf("bob"), certificatesOf("expired")},
      {"the listener not trusted", certificatesOf("bob"), certificatesOf("alice", "rogue-ca")},
      {"another key", keys, {"--psk-file", TestKeys::file("wrong.psk")}},
      {"certificates to keys", keys, certificatesOf("alice")},
  };
  for (const auto& c : cases) {
    Listener listener(c.listener);
    ASSERT_NE(listener.port, 0u) << c.name << ": " << listener.err;
    const ToolTest::Ran r = runToEnd(
        std::vector<std::string>{"send", listener.endpoint(), "--command", "hello"} + c.sender);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The reasons differ from case to case, so only the beginning, the words "not trusted" and the
    // single line are checked.
    EXPECT_EQ(r.err.rfind("msgpass: not delivered: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("not trusted"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line: " << r.err;
    // No --count or --timeout was given, so the listener goes on after the refusal until it is
    // told to stop; status 0 then shows that the refusal did not bring it down.
    listener.signal(SIGTERM);
    EXPECT_EQ(listener.finish(), 0) << c.name;
    EXPECT_EQ(listener.out, "") << c.name << ": nothing got through";
  }
}

}  // namespace
