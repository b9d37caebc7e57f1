// What a peer that sends files can and cannot do to the save directory: each test states what
// the receiving side promises against one kind of hostile or broken sender.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "comm/CommTestSupport.h"
#include "support/Logger.h"
#include "testsupport/AwaitState.h"

namespace {

using namespace CommTest;
using namespace std::string_literals;
namespace fs = std::filesystem;
using MsgPassingCommunication::ReceiveOptions;
using TestSupport::awaitState;
using Utilities::DebugLog;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string probe(const std::string& what) {
  return "command:" + what + "\n\n";
}

// The debug log's lines while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    DebugLog::attach(&out_);
    DebugLog::start();
  }
  ~DebugCapture() { stop(); }
  // Everything logged so far; the log takes nothing after this.
  std::string text() {
    stop();
    return out_.str();
  }

 private:
  void stop() {
    DebugLog::stop();
    DebugLog::attach(nullptr);
  }
  std::ostringstream out_;
};

class SavedFile : public FileDirs {
 protected:
  // The save directory's entries but the given ones: what a transfer left behind.
  std::set<std::string> leftOver(std::set<std::string> expected = {}) {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(saveDir_)) {
      const std::string rel = e.path().lexically_relative(saveDir_).string();
      if (expected.count(rel) == 0) found.insert(rel);
    }
    return found;
  }
};

// Links planted in the save directory lead nowhere: a file is never written through one, and a
// link at a file's own name is replaced by the file, its target left alone.
TEST_F(SavedFile, LinksPlantedInsideLeadNowhere) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target.txt") << "outside";
  fs::create_directories(saveDir_ / "sub");
  fs::create_directory_symlink(outside, saveDir_ / "linkdir");
  fs::create_directory_symlink("..", saveDir_ / "sub" / "up");
  fs::create_directory_symlink("sub", saveDir_ / "inner");
  fs::create_symlink(outside / "target.txt", saveDir_ / "victim.txt");
  fs::create_symlink(outside / "new.txt", saveDir_ / "dangling.txt");
  struct Case {
    std::string name;
    bool saved;
  } cases[] = {
      {"linkdir/pwned.txt", false}, {"sub/up/linkdir/pwned.txt", false},
      {"inner/x.txt", false},       {"linkdir/../victim2.txt", true},
      {"victim.txt", true},         {"dangling.txt", true},
  };
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  for (const auto& c : cases) {
    CoutCapture out;
    sendAll(peer, frames(c.name, "new " + c.name) + probe("after"));
    if (c.saved) {
      EXPECT_EQ(next(a).file(), c.name);
    }
    EXPECT_EQ(next(a).command(), "after") << c.name;
    EXPECT_EQ(out.text().find("can't open save file"), c.saved ? std::string::npos : 3) << c.name;
  }
  EXPECT_EQ(readFile(outside / "target.txt"), "outside");
  std::set<std::string> outsideNow;
  for (const auto& e : fs::directory_iterator(outside)) outsideNow.insert(e.path().filename());
  EXPECT_EQ(outsideNow, std::set<std::string>{"target.txt"});
  // Textually inside, so resolved before the link could matter.
  EXPECT_EQ(readFile(saveDir_ / "victim2.txt"), "new linkdir/../victim2.txt");
  for (const std::string name : {"victim.txt", "dangling.txt"}) {
    EXPECT_FALSE(fs::is_symlink(saveDir_ / name)) << name;
    EXPECT_EQ(readFile(saveDir_ / name), "new " + name);
  }
  EXPECT_TRUE(fs::is_symlink(saveDir_ / "linkdir"));
}

// A transfer that ends before its last header, however it ends, leaves the file that was there
// as it was, no part file, no notice, and a line in the debug log.
TEST_F(SavedFile, CutTransfersLeaveWhatWasThere) {
  enum How { Close, Reset };
  struct Case {
    const char* what;
    size_t sent;  // bytes of the new content sent before the end
    How how;
  } cases[] = {
      {"closed inside a block", 3572, Close},
      {"reset inside a block", 3572, Reset},
      {"closed while pieces are written", 700 * 1024 + 100, Close},
      {"reset between blocks", 2048, Reset},
  };
  const std::string before = randomBytes(10'000, 1);
  std::ofstream(saveDir_ / "keep.bin", std::ios::binary) << before;
  DebugCapture log;
  BlockingQueue<MsgPassingCommunication::FileDropped> dropped;
  Comm a(at(0), "a");
  a.onFileDropped([&dropped](const MsgPassingCommunication::FileDropped& d) { dropped.enQ(d); });
  a.start();
  ASSERT_TRUE(a.listening());
  for (const auto& c : cases) {
    const std::string wire = frames("keep.bin", randomBytes(1024 * 1024, 2), false);
    // Whole blocks and their headers, then part of the next block.
    const size_t header = frames("keep.bin", std::string(1024, 'x'), false).size() - 1024;
    const size_t cut =
        c.sent / 1024 * (header + 1024) + (c.sent % 1024 ? header + c.sent % 1024 : 0);
    {
      SocketConnecter peer = connectedTo(a.endpoint());
      sendAll(peer, wire.substr(0, cut));
      awaitState([&] { return leftOver({"keep.bin"}).size() == 1; }, "the file under way");
      if (c.how == Reset) {
        const linger hardClose{1, 0};  // closing sends a reset
        ::setsockopt(peer.handle(), SOL_SOCKET, SO_LINGER, &hardClose, sizeof hardClose);
      }
    }
    awaitState([&] { return leftOver({"keep.bin"}).empty(); }, c.what);
    // Told after its debug-log line is written, so the count below finds every one.
    EXPECT_EQ(takeWithin(dropped).reason, "the connection ended before the file did") << c.what;
    EXPECT_TRUE(readFile(saveDir_ / "keep.bin") == before) << c.what;
    SocketConnecter other = connectedTo(a.endpoint());
    sendAll(other, probe(c.what));
    EXPECT_EQ(next(a).command(), c.what) << "no notice came first";
  }
  const std::string text = log.text();
  EXPECT_EQ(SocketTest::count(
                text, "cut the file \"keep.bin\": the connection ended before the file did"),
            std::size(cases))
      << text;
}

// Peers sending one name at once each save a whole file of their own; the last to finish is
// what the name holds, and each queues its notice.
TEST_F(SavedFile, PeersSendingOneNameAtOnceEachSaveTheirWholeFile) {
  const std::string first = randomBytes(300 * 1024, 3);
  const std::string second = randomBytes(200 * 1024, 4);
  StartedComm a("a");
  SocketConnecter p1 = connectedTo(a.endpoint());
  SocketConnecter p2 = connectedTo(a.endpoint());
  const std::string w1 = frames("same.bin", first, false);
  const std::string w2 = frames("same.bin", second, false);
  // Half of each, so both files are under way before either ends.
  sendAll(p1, w1.substr(0, w1.size() / 2));
  sendAll(p2, w2.substr(0, w2.size() / 2));
  awaitState([&] { return leftOver().size() == 2; }, "both files under way");
  sendAll(p1, w1.substr(w1.size() / 2));
  sendAll(p2, w2.substr(w2.size() / 2));
  sendAll(p1, frames("same.bin", "") + probe("one"));
  EXPECT_EQ(next(a).file(), "same.bin");
  EXPECT_EQ(next(a).command(), "one");
  EXPECT_TRUE(readFile(saveDir_ / "same.bin") == first);
  sendAll(p2, frames("same.bin", "") + probe("two"));
  EXPECT_EQ(next(a).file(), "same.bin");
  EXPECT_EQ(next(a).command(), "two");
  EXPECT_TRUE(readFile(saveDir_ / "same.bin") == second);
  EXPECT_EQ(leftOver({"same.bin"}), std::set<std::string>{});
}

// Names that hold control bytes, components no file system holds, part-file names, or that
// need a directory made are refused; the line shows the name escaped and cut, and the
// connection keeps step.
TEST_F(SavedFile, NamesWithControlsOrLongComponentsAreRefused) {
  fs::create_directories(saveDir_ / "sub");
  const std::string longest(255, 'n');
  const std::string huge(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string shown;  // after the save directory and "/" on the console line
  } cases[] = {
      {"ok.txt\0.attacker"s, "ok.txt\\0.attacker"},
      {"\x1b[2J\x1b[Hcleared.txt", "\\x1b[2J\\x1b[Hcleared.txt"},
      {"bell\a\x01\x7f.txt", "bell\\x07\\x01\\x7f.txt"},
      {"tab\tname", "tab\\tname"},
      {longest + "n", longest + "n"},
      {"sub/" + longest + "n/f", "sub/" + longest + "n/f"},
      {".msgpass-part-1-1", ".msgpass-part-1-1"},
      {"sub/.msgpass-part-x", "sub/.msgpass-part-x"},
      {"newdir/f.txt", "newdir/f.txt"},
      {"sub", "sub"},
      {huge, huge},
  };
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  for (const auto& c : cases) {
    CoutCapture out;
    sendAll(peer, frames(c.name, "content") + probe("after"));
    EXPECT_EQ(next(a).command(), "after") << c.shown.substr(0, 100);
    std::string spec = saveDir_.string() + "/" + c.shown;
    if (spec.size() > 200) {
      spec = spec.substr(0, 200) + "...[" +
             std::to_string(saveDir_.string().size() + 1 + c.name.size()) + " bytes]";
    }
    EXPECT_EQ(out.text(), "\n  can't open save file \"" + spec + "\"");
  }
  EXPECT_EQ(leftOver({"sub"}), std::set<std::string>{});
  // The longest a component may be is still saved.
  sendAll(peer, frames("sub/" + longest, "content"));
  EXPECT_EQ(next(a).file(), "sub/" + longest);
  EXPECT_EQ(readFile(saveDir_ / "sub" / longest), "content");
}

// A file that passes a limit while it arrives is cut and its blocks dropped, so the connection
// keeps step; a cut file gives back what it counted, and each file counts at least 4 KiB. A
// write that fails cuts the file too, although the writer thread finds it.
TEST_F(SavedFile, FilesPastALimitAreCut) {
  struct Step {
    std::string name;
    size_t size;
    bool kept;
  };
  struct Case {
    const char* what;
    std::uint64_t maxFileBytes;
    std::uint64_t maxSavedBytes;
    rlim_t fileSizeLimit;  // the process's, to make a write fail; 0 for none
    std::vector<Step> steps;
    const char* why;  // in the debug log's line for the cut one
  } cases[] = {
      {"one file",
       10'000,
       0,
       0,
       {{"at.bin", 10'000, true}, {"past.bin", 10'001, false}, {"big.bin", 3 << 20, false}},
       "larger than the limit of 10000 bytes for one file"},
      {"all files",
       0,
       20'000,
       0,
       {{"one.bin", 12'000, true}, {"two.bin", 12'000, false}, {"three.bin", 3'900, true}},
       "this Comm has saved its limit of 20000 bytes"},
      {"empty files",
       0,
       3 * 4096,
       0,
       {{"e1", 0, true}, {"e2", 1, true}, {"e3", 4096, true}, {"e4", 0, false}},
       "this Comm has saved its limit"},
      {"a failed write",
       0,
       0,
       1 << 20,
       {{"toolarge.bin", 2 << 20, false}, {"small.bin", 1000, true}},
       "writing it failed: File too large"},
  };
  for (const auto& c : cases) {
    FileDirs::TearDown();
    FileDirs::SetUp();
    ReceiveOptions o;
    o.maxFileBytes = c.maxFileBytes;
    o.maxSavedBytes = c.maxSavedBytes;
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    if (c.fileSizeLimit != 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      small.rlim_cur = c.fileSizeLimit;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    DebugCapture log;
    Bounded b(o);
    SocketConnecter peer = connectedTo(b.endpoint());
    std::set<std::string> kept;
    for (const Step& s : c.steps) {
      const std::string content = randomBytes(s.size, static_cast<unsigned>(s.size));
      sendAll(peer, frames(s.name, content) + probe("after " + s.name));
      if (s.kept) {
        EXPECT_EQ(next(b).file(), s.name) << c.what;
        EXPECT_TRUE(readFile(saveDir_ / s.name) == content) << c.what << ": " << s.name;
        kept.insert(s.name);
      }
      EXPECT_EQ(next(b).command(), "after " + s.name) << c.what;
      EXPECT_EQ(leftOver(kept), std::set<std::string>{}) << c.what << ": " << s.name;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    const std::string text = log.text();
    EXPECT_NE(text.find(" cut the file \""), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << c.what << ": " << text;
  }
}

// The owner hears of every file that was cut, with its name as given and why, once; a file
// kept or one whose name is refused is not told there.
TEST_F(SavedFile, CutFilesAreToldToTheOwner) {
  ReceiveOptions o;
  o.maxFileBytes = 10'000;
  BlockingQueue<MsgPassingCommunication::FileDropped> dropped;
  Comm b(at(0), "b");
  b.setConsole(nullptr);  // the refused name's line
  b.setReceiveOptions(o);
  b.onFileDropped([&dropped](const MsgPassingCommunication::FileDropped& d) { dropped.enQ(d); });
  b.start();
  ASSERT_TRUE(b.listening());
  {
    SocketConnecter peer = connectedTo(b.endpoint());
    sendAll(peer, frames("at.bin", randomBytes(10'000, 1)) +
                      frames("past.bin", randomBytes(10'001, 2)) + frames("../out.bin", "x") +
                      frames("cut.bin", randomBytes(3000, 3), false));
    EXPECT_EQ(next(b).file(), "at.bin");
  }  // closed before cut.bin is whole
  const struct {
    const char* file;
    const char* reason;
  } expected[] = {{"past.bin", "it is larger than the limit of 10000 bytes for one file"},
                  {"cut.bin", "the connection ended before the file did"}};
  for (const auto& e : expected) {
    const MsgPassingCommunication::FileDropped d = takeWithin(dropped);
    EXPECT_EQ(d.file, e.file);
    EXPECT_EQ(d.reason, e.reason) << e.file;
  }
  b.stop();
  EXPECT_EQ(dropped.size(), 0u);
  EXPECT_EQ(leftOver({"at.bin"}), std::set<std::string>{});
}

}  // namespace

namespace {

// A broken frame ends its connection: the file is cut with nothing left under its name or
// beside it, nothing is queued for it, and no byte after it is taken as a message, even one
// that arrived in the same read.
TEST_F(SavedFile, BrokenFramesEndTheirConnection) {
  ReceiveOptions o;
  o.maxMessageBytes = 64 * 1024;
  Bounded c(o);
  const auto header = [](const char* length, const std::string& file = "broken.bin") {
    Message h;
    h.file(file);
    if (length != nullptr) h.attribute("content-length", length);
    return h.toString();
  };
  const std::string abc = frames("broken.bin", "abc", false);
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"negative length", header("-1") + '\0' + "abc"},
      {"23 digits", header("12345678901234567890123") + '\0' + "abc"},
      {"empty length", header("") + '\0'},
      {"beyond the bound", header("65537") + '\0' + std::string(1000, 'x')},
      {"trailing text", header("12abc") + '\0' + "abc"},
      {"wrong terminator", header("3") + 'X' + "abc" + header("0") + '\0'},
      {"wrong last terminator", abc + header("0") + '\n'},
      {"no terminator after a header without a length", header(nullptr) + "command:x\n\n"},
      {"closing header names another file", abc + header("0", "other.bin") + '\0'},
      {"closing header names a path outside", abc + header("0", "/tmp/outside.bin") + '\0'},
      {"a block's header names another file",
       abc + header("3", "other.bin") + '\0' + "def" + header("0") + '\0'},
  };
  for (const Case& k : cases) {
    SocketConnecter peer = connectedTo(c.endpoint());
    sendAll(peer, "sendingFile:\n" + k.wire + probe("after"));
    EXPECT_EQ(drain(peer), "") << k.what;
    SocketConnecter marker = connectedTo(c.endpoint());
    sendAll(marker, probe("marker"));
    EXPECT_EQ(next(c).command(), "marker") << k.what << ": something was queued";
    // The handler removes the part file as it ends, which may come after the peer saw the end.
    TestSupport::awaitState([&] { return leftOver().empty(); }, k.what);
  }
}

}  // namespace

namespace {

// What a peer may leave out of, or add to, a file's headers without breaking the frame: a
// blank after the colon of "content-length", as after any other colon; no length, which ends
// the file as a length of 0 does; a closing header without the message's attributes, whose
// notice still names the file that was saved.
TEST_F(SavedFile, LaxHeadersFrameTheirFile) {
  struct Case {
    const char* what;
    std::string name;
    std::string wire;
    std::string content;
  } cases[] = {
      {"a blank after the colon", "blank.bin",
       "sendingFile:blank.bin\ncontent-length: 5\n\n"s + '\0' + "hello" +
           "sendingFile:blank.bin\ncontent-length:\t0\n\n" + '\0',
       "hello"},
      {"no length in the only header", "nolength.bin", "sendingFile:nolength.bin\n\n"s + '\0', ""},
      {"no length in the closing header", "noend.bin",
       frames("noend.bin", "abc", false) + "sendingFile:noend.bin\n\n" + '\0', "abc"},
      {"no name in the closing header", "noname.bin",
       frames("noname.bin", "abc", false) + "content-length:0\nname:last\n\n" + '\0', "abc"},
      {"nothing in the closing header", "bare.bin", frames("bare.bin", "abc", false) + "\n" + '\0',
       "abc"},
  };
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  for (const Case& c : cases) {
    sendAll(peer, c.wire + probe(c.what));
    const Message notice = next(a);
    EXPECT_EQ(notice.file(), c.name) << c.what;
    EXPECT_EQ(notice.contentLength(), 0u) << c.what;
    EXPECT_EQ(next(a).command(), c.what);
    EXPECT_EQ(readFile(saveDir_ / c.name), c.content) << c.what;
  }
}

}  // namespace

namespace {

// A Comm that starts on a save directory removes the part files a receiver killed while saving
// left there, under this build's names or an earlier build's (process id and count, the same
// again after a restart), so the next file is saved. Only plain files of that name go, directly
// in the directory: links, directories, other names and what lies in subdirectories stay, and
// so does the part file another Comm is writing.
TEST_F(SavedFile, AStartingCommRemovesPartFilesLeftByAnEarlierRun) {
  StartedComm writing("writing");
  SocketConnecter peer = connectedTo(writing.endpoint());
  const std::string live = randomBytes(300 * 1024, 5);
  const std::string liveWire = frames("live.bin", live);
  sendAll(peer, liveWire.substr(0, liveWire.size() / 2));
  awaitState([&] { return leftOver().size() == 1; }, "a file under way");
  const std::set<std::string> underWay = leftOver();

  const fs::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "outside";
  std::set<std::string> left;
  const auto plant = [&](const std::string& name) {
    if (fs::exists(saveDir_ / name)) return;
    std::ofstream(saveDir_ / name) << "left";
    left.insert(name);
  };
  for (int n = 1; n <= 150; ++n)
    plant(".msgpass-part-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  plant(".msgpass-part-1-7");
  plant(".msgpass-part-0123456789abcdef-3");
  fs::create_directories(saveDir_ / "sub");
  fs::create_directories(saveDir_ / ".msgpass-part-1-500");
  fs::create_symlink(outside, saveDir_ / ".msgpass-part-1-501");
  std::set<std::string> kept = {"sub", ".msgpass-part-1-500", ".msgpass-part-1-501"};
  for (const std::string name :
       {".msgpass-part-notours", ".msgpass-part-12-", "sub/.msgpass-part-1-1", "keep.txt"}) {
    std::ofstream(saveDir_ / name) << "kept";
    kept.insert(name);
  }
  kept.insert(underWay.begin(), underWay.end());

  StartedComm restarted("restarted");
  EXPECT_EQ(leftOver(), kept);
  EXPECT_EQ(readFile(outside), "outside");
  SocketConnecter other = connectedTo(restarted.endpoint());
  sendAll(other, frames("after1.bin", "after") + probe("after"));
  EXPECT_EQ(next(restarted).file(), "after1.bin");
  EXPECT_EQ(next(restarted).command(), "after");
  EXPECT_EQ(readFile(saveDir_ / "after1.bin"), "after");

  sendAll(peer, liveWire.substr(liveWire.size() / 2));
  EXPECT_EQ(next(writing).file(), "live.bin");
  EXPECT_TRUE(readFile(saveDir_ / "live.bin") == live);
}

}  // namespace
