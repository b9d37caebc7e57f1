#include "comm/Receiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommTestSupport.h"
#include "testsupport/AwaitState.h"

namespace {

using namespace CommTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kMaxText = 16 * 1024 * 1024;

using TestSupport::awaitState;

// A future that is not ready in time fails the test; its thread still uses the test's objects.
template <typename T>
T within(std::future<T>& f, const std::string& what) {
  if (f.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << what;
    std::abort();
  }
  return f.get();
}

// Bytes the kernel holds for `fd` that nobody has read yet.
int unread(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

std::string frame(const Message& header, const std::string& block) {
  return header.toString() + '\0' + block;
}

Message fileHeader(const std::string& file, size_t length, const std::string& tag) {
  Message m;
  m.file(file);
  m.attribute("tag", tag);
  m.contentLength(length);
  return m;
}

// A message text is found wherever the reads happen to cut the stream: the handler gets the
// stream in two reads, the second sent only once the first has been taken in whole.
TEST(ClientHandler, MessagesSplitAcrossReadsAtEveryByte) {
  const std::vector<std::string> texts = {"\n", "command:one\nname:x\n\n", "\n",
                                          "a:1\nno colon\n\r\n\n"};
  std::string stream;
  for (const std::string& t : texts) stream += t;
  SocketTest::Acceptor acceptor;
  ASSERT_TRUE(acceptor.started);
  BlockingQueue<Message> q;
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SocketConnecter client;
    ASSERT_TRUE(client.connect("localhost", acceptor.port()));
    Socket server = acceptor.next();
    const int fd = server.handle();
    ClientHandler handler(&q);
    sendAll(client, stream.substr(0, cut));
    awaitState([&] { return unread(fd) == static_cast<int>(cut); }, "the first part never came");
    auto read = std::async(std::launch::async, [&] {
      std::vector<std::string> got;
      for (size_t i = 0; i < texts.size(); ++i) got.push_back(handler.readMsg(server));
      return got;
    });
    awaitState([&] { return unread(fd) == 0; }, "the first part was not read");
    sendAll(client, stream.substr(cut));
    const std::string where = "cut after byte " + std::to_string(cut);
    EXPECT_EQ(within(read, where), texts) << where;
  }
}

// Many messages, empty ones among them, and a file in one write: all delivered, in order, the
// file's notice in its place.
TEST(ClientHandler, EverythingOfOneWriteArrivesInOrder) {
  fs::path save = fs::temp_directory_path() / ("recv_order_" + std::to_string(::getpid()));
  fs::create_directories(save);
  StartedComm a("a");
  a.setSaveFilePath(save.string());
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    if (i == 150) {
      stream +=
          frame(fileHeader("mid.bin", 3, "f"), "abc") + frame(fileHeader("mid.bin", 0, "f"), "");
      expected.push_back("file mid.bin");
    } else if (i % 7 == 0) {
      stream += "\n";
      expected.push_back("");
    } else {
      Message m;
      m.command(std::to_string(i));
      stream += m.toString();
      expected.push_back(std::to_string(i));
    }
  }
  SocketConnecter peer = connectedTo(a.endpoint());
  sendAll(peer, stream);
  for (const std::string& want : expected) {
    const Message got = next(a);
    EXPECT_EQ(got.file().empty() ? got.command() : "file " + got.file(), want);
  }
  std::ifstream in(save / "mid.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
  fs::remove_all(save);
}

// The limit on one message text is exact: a text of the limit's length is a message, one byte
// more ends the connection without queuing anything.
TEST(ClientHandler, MessageTextLimitIsExact) {
  struct Case {
    size_t length;
    bool accepted;
  } cases[] = {{kMaxText, true}, {kMaxText + 1, false}};
  StartedComm a("a");
  for (const Case& c : cases) {
    const std::string head = "big:";
    std::string text = head + std::string(c.length - head.size() - 2, 'x') + "\n\n";
    ASSERT_EQ(text.size(), c.length);
    SocketConnecter peer = connectedTo(a.endpoint());
    const std::string after = "command:after\n\n";
    peer.send(text.size(), text.data());
    peer.send(after.size(), after.data());
    if (c.accepted) {
      EXPECT_EQ(next(a).value("big").size(), c.length - head.size() - 2);
      EXPECT_EQ(next(a).command(), "after");
    } else {
      char byte;
      EXPECT_FALSE(peer.recv(1, &byte)) << "the connection should have been shut down";
    }
  }
  SocketConnecter polite = connectedTo(a.endpoint());
  sendAll(polite, "command:marker\n\n");
  EXPECT_EQ(next(a).command(), "marker");  // the cut connection queued nothing
}

class ReceivedFile : public FileDirs {
 protected:
  std::string saved(const std::string& name) { return readFile(saveDir_ / name); }
};

// Repeated headers are taken as read before; a header that differs in any way is read anew.
TEST_F(ReceivedFile, HeadersThatChangeMidFileAreReadAnew) {
  StartedComm a("a");
  SocketConnecter peer = connectedTo(a.endpoint());
  std::string stream =
      frame(fileHeader("h.bin", 4, "one"), "1111") + frame(fileHeader("h.bin", 4, "one"), "2222") +
      frame(fileHeader("h.bin", 2, "one"), "33") + frame(fileHeader("h.bin", 3, "two"), "444") +
      frame(fileHeader("h.bin", 0, "last"), "");
  sendAll(peer, stream + "command:after\n\n");
  const Message notice = next(a);
  EXPECT_EQ(notice.file(), "h.bin");
  EXPECT_EQ(notice.value("tag"), "last");
  EXPECT_EQ(notice.contentLength(), 0u);
  EXPECT_EQ(saved("h.bin"), "1111222233444");
  EXPECT_EQ(next(a).command(), "after");
}

// A handler serving a listener of the caller's own puts each message on the caller's queue as
// a message, the file's notice too. That queue is the caller's to bound: the receive queue's
// limit, which only a Receiver gives back, does not hold the handler back.
TEST_F(ReceivedFile, HandlerQueuesEachMessageOnTheCallersQueue) {
  MsgPassingCommunication::ReceiveOptions options;
  options.queueBytes = 16;
  auto limits = std::make_shared<MsgPassingCommunication::ReceiveLimits>(options);
  BlockingQueue<Message> q;
  ClientHandler handler(&q, "own", limits);
  SocketListener listener("localhost", SocketTest::configuredFor(0));
  ASSERT_TRUE(listener.start(handler));
  struct Closer {  // a handler that waits for room must not keep the listener from stopping
    MsgPassingCommunication::ReceiveLimits& limits;
    ~Closer() { limits.close(); }
  } closer{*limits};
  SocketConnecter peer;
  ASSERT_TRUE(peer.connect("localhost", listener.port()));
  const Message last = fileHeader("own.bin", 0, "f");
  sendAll(peer, "a:1\n\nb:2\n\n" + frame(fileHeader("own.bin", 2, "f"), "xy") + frame(last, "") +
                    "c:" + std::string(40, '3') + "\n\n\n");
  using A = Message::Attributes;
  const std::vector<A> expected = {A{{"a", "1"}}, A{{"b", "2"}}, last.attributes(),
                                   A{{"c", std::string(40, '3')}}, A{}};
  for (const A& want : expected) {
    std::optional<Message> got = q.deQUntil(std::chrono::steady_clock::now() + kTimeout);
    ASSERT_TRUE(got) << "no message came";
    EXPECT_EQ(got->attributes(), want);
  }
  EXPECT_EQ(saved("own.bin"), "xy");
}

// The verbose line shows the command whole when it is plain text, and escapes what a terminal
// could act on.
TEST(ClientHandler, VerboseLineShowsTheCommandWholeAndSafe) {
  struct Case {
    std::string command, shown;
  } cases[] = {
      {std::string(300, 'x'), std::string(300, 'x')},
      {"gr\xc3\xbc\xc3\x9f " + std::string(250, 'y'),
       "gr\xc3\xbc\xc3\x9f " + std::string(250, 'y')},
      {"a\x1b[2Jb\tc", "a\\x1b[2Jb\\tc"},
      {"bad\xff\xc3 utf", "bad\\xff\\xc3 utf"},
      {"txt.\xe2\x80\xae"
       "exe",
       "txt.\\xe2\\x80\\xae"
       "exe"},
  };
  std::ostringstream shown;
  auto console = std::make_shared<Utilities::Console>();
  console->attach(&shown);
  MsgPassingCommunication::Receiver r(at(0), "r");
  ClientHandler prototype(r.queue(), "h");
  prototype.console(console);
  ASSERT_TRUE(r.start(prototype));
  SocketConnecter peer = connectedTo(r.endpoint());
  for (const Case& c : cases) sendAll(peer, "verbose:\ncommand:" + c.command + "\n\n");
  for (const Case& c : cases) {
    std::optional<Message> got = r.getMessage(kTimeout);
    ASSERT_TRUE(got) << "no message came";
    EXPECT_EQ(got->command(), c.command);
  }
  const std::string text = shown.str();  // written before each message was queued
  for (const Case& c : cases) {
    EXPECT_NE(text.find("\n  receiving message: \"" + c.shown + "\""), std::string::npos)
        << c.shown << "\nin\n"
        << text;
  }
}

// A consumer waiting on an idle receiver watches only briefly, then sleeps until a message.
TEST(Receiver, IdleGetMessageSleepsAndIsWoken) {
  MsgPassingCommunication::Receiver r(at(0), "r");  // never started: it listens nowhere
  auto got = std::async(std::launch::async, [&r] { return r.getMessage(); });
  awaitState([&] { return r.queue()->waiters() == 1; }, "getMessage never went to sleep");
  r.queue()->enQ(command(at(1), at(2), "wake"));
  EXPECT_EQ(within(got, "getMessage was not woken").command(), "wake");
}

// The handler's look at a text agrees with the parse on every key it acts on.
TEST(ClientHandler, KeysOfATextAreThoseItParsesTo) {
  const std::vector<std::string> texts = {
      "\n",
      "command:quit\n\n",
      "  command:quit \t\r\n\n",
      "command: quit\n\n",
      "command :quit\n\n",
      "command:quit\ncommand:go\nname:a\nname:\n\n",
      "verbose\nsendingFile\n:command:quit\n\n",
      "verbose:\nsendingFile:f.bin\nx:command:quit\n\n",
      "\tverbose :1\n sendingFile:\n\n",
      "name:half\ncommand:cut",
  };
  for (const std::string& text : texts) {
    const ClientHandler::TextKeys keys = ClientHandler::keysOf(text);
    const Message parsed = Message::fromString(text);
    EXPECT_EQ(keys.verbose, parsed.containsKey("verbose")) << text;
    EXPECT_EQ(keys.sendingFile, parsed.containsKey("sendingFile")) << text;
    EXPECT_EQ(keys.command, parsed.command()) << text;
    EXPECT_EQ(keys.name, parsed.name()) << text;
  }
}

// Texts come out of getMessage exactly as they parse, up to a quit that ends the connection;
// a message queued by code, even one with an empty key, comes out as it went in.
TEST(Receiver, GetMessageGivesEachTextAsItParses) {
  const std::vector<std::string> texts = {
      "\n",     "a:1\nb:2\na:3\n\n", "no colon\n:first\n  k : v \t\nurl:http://x:1\nempty:\n\n",
      "\r\n\n", "command:quit\n\n",
  };
  MsgPassingCommunication::Receiver r(at(0), "r");
  ClientHandler prototype(r.queue(), "h");
  ASSERT_TRUE(r.start(prototype));
  SocketConnecter peer = connectedTo(r.endpoint());
  std::string stream;
  for (const std::string& t : texts) stream += t;
  stream += "command:after\n\n";
  sendAll(peer, stream);
  EXPECT_EQ(drain(peer), "");  // the handler hung up after the quit, queueing all before it
  Message coded;
  coded.attribute("", "command:x\n\n");
  coded.attribute("k", "v");
  r.queue()->enQ(coded);
  Message lone;  // looks like nothing a handler queues, so it is not taken for message texts
  lone.attribute("", "command:x\n\n");
  r.queue()->enQ(lone);
  for (const std::string& text : texts) {
    EXPECT_EQ(r.getMessage().attributes(), Message::fromString(text).attributes()) << text;
  }
  EXPECT_EQ(r.getMessage().attributes(), coded.attributes());  // not "after"
  EXPECT_EQ(r.getMessage().attributes(), lone.attributes());
}

// Callers waiting at once each get one message of a batch that arrives in one write.
TEST(Receiver, CallersWaitingTogetherShareABatch) {
  MsgPassingCommunication::Receiver r(at(0), "r");
  ClientHandler prototype(r.queue(), "h");
  ASSERT_TRUE(r.start(prototype));
  auto first = std::async(std::launch::async, [&r] { return r.getMessage().command(); });
  auto second = std::async(std::launch::async, [&r] { return r.getMessage().command(); });
  awaitState([&] { return r.queue()->waiters() == 1; }, "no caller waited on the queue");
  SocketConnecter peer = connectedTo(r.endpoint());
  sendAll(peer, "command:one\n\ncommand:two\n\n");
  std::vector<std::string> got = {within(first, "first caller"), within(second, "second caller")};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

// The peer a connection of `s` shows its listener, as the receiver names it.
std::string ownAddress(const Socket& s, bool withPort) {
  sockaddr_storage a{};
  socklen_t n = sizeof(a);
  EXPECT_EQ(::getsockname(s.handle(), reinterpret_cast<sockaddr*>(&a), &n), 0);
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  bool v6 = false;
  if (a.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
    port = ntohs(in4->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    port = ntohs(in6->sin6_port);
    v6 = !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
    if (v6) {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text));
    }
  }
  const std::string host = text;
  if (!withPort) return host;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

using MsgPassingCommunication::ConnectionEvent;
using MsgPassingCommunication::ConnectionReason;
using MsgPassingCommunication::PeerCounters;

// Where a Watched Comm tells; they outlive it, as its connections tell until it is gone.
struct Told {
  BlockingQueue<ConnectionEvent> events;
  BlockingQueue<MsgPassingCommunication::FileDropped> dropped;
};

// A Comm whose receive side tells each event and each cut file on queues, before `start`.
struct Watched : Told, Comm {
  explicit Watched(const MsgPassingCommunication::ReceiveOptions& o) : Comm(at(0), "watched") {
    setReceiveOptions(o);
    onConnectionEvent([this](const ConnectionEvent& e) {
      if (!e.outgoing) events.enQ(e);
    });
    onFileDropped([this](const MsgPassingCommunication::FileDropped& d) { dropped.enQ(d); });
    start();
    EXPECT_TRUE(listening());
  }
  ~Watched() override { stop(); }
  PeerCounters row(const std::string& host) const {
    for (const PeerCounters& c : counters().receiving) {
      if (c.peer == host) return c;
    }
    ADD_FAILURE() << "no row for " << host;
    return {};
  }
};

// A peer that breaks a limit is told as connected, then closed for that limit with the debug
// log's reason, under its own address, and counted as a drop.
TEST(ReceiveEvents, TooLongMessageEndsTheConnectionAsTold) {
  MsgPassingCommunication::ReceiveOptions o;
  o.maxMessageBytes = 1024;
  Watched c(o);
  SocketConnecter peer = connectedTo(c.endpoint());
  const std::string address = ownAddress(peer, true);
  const ConnectionEvent connected = takeWithin(c.events);
  EXPECT_EQ(connected.kind, ConnectionEvent::Kind::Connected);
  EXPECT_EQ(connected.peer, address);
  EXPECT_EQ(connected.why, ConnectionReason::None);
  sendAll(peer, std::string(2000, 'x'));
  const ConnectionEvent closed = takeWithin(c.events);
  EXPECT_EQ(closed.kind, ConnectionEvent::Kind::Closed);
  EXPECT_EQ(closed.peer, address);
  EXPECT_EQ(closed.why, ConnectionReason::TooLong);
  EXPECT_EQ(closed.reason, "a message longer than 1024 bytes");
  EXPECT_FALSE(closed.outgoing);
  const PeerCounters row = c.row(ownAddress(peer, false));
  EXPECT_EQ(row.drops, 1u);
  EXPECT_EQ(row.messages, 0u);
  EXPECT_GE(row.bytes, 1024u) << "what was read of it: the limit's worth at least";
  EXPECT_LE(row.bytes, 2000u);
}

// A healthy peer's messages and bytes are counted under its host, and its second connection
// as a reconnect; closing is told as the peer's.
TEST(ReceiveEvents, HealthyPeerIsCounted) {
  Watched c{MsgPassingCommunication::ReceiveOptions()};
  const std::string texts = "command:one\n\ncommand:two\n\n";
  std::string host;
  {
    SocketConnecter peer = connectedTo(c.endpoint());
    host = ownAddress(peer, false);
    sendAll(peer, texts);
    EXPECT_EQ(next(c).command(), "one");
    EXPECT_EQ(next(c).command(), "two");
    const PeerCounters row = c.row(host);
    EXPECT_EQ(row.messages, 2u);
    EXPECT_EQ(row.bytes, texts.size());
    EXPECT_EQ(row.drops, 0u);
    EXPECT_EQ(row.reconnects, 0u);
  }
  EXPECT_EQ(takeWithin(c.events).kind, ConnectionEvent::Kind::Connected);
  const ConnectionEvent closed = takeWithin(c.events);
  EXPECT_EQ(closed.kind, ConnectionEvent::Kind::Closed);
  EXPECT_EQ(closed.why, ConnectionReason::PeerClosed);
  SocketConnecter again = connectedTo(c.endpoint());
  sendAll(again, "command:three\n\n");
  EXPECT_EQ(next(c).command(), "three");
  const PeerCounters row = c.row(host);
  EXPECT_EQ(row.messages, 3u);
  EXPECT_EQ(row.reconnects, 1u);
  EXPECT_EQ(c.counters().receiving.size(), 1u);
}

class ReceiveFileEvents : public FileDirs {};

// A file cut by the limit on one file is told with that reason, and counted as a drop; the
// connection goes on.
TEST_F(ReceiveFileEvents, FileCutByItsLimitIsToldAsTooLarge) {
  MsgPassingCommunication::ReceiveOptions o;
  o.maxFileBytes = 10;
  Watched c(o);
  SocketConnecter peer = connectedTo(c.endpoint());
  const std::string stream = frame(fileHeader("big.bin", 8, "f"), "12345678") +
                             frame(fileHeader("big.bin", 8, "f"), "abcdefgh") +
                             frame(fileHeader("big.bin", 0, "f"), "");
  sendAll(peer, stream + "command:after\n\n");
  const MsgPassingCommunication::FileDropped d = takeWithin(c.dropped);
  EXPECT_EQ(d.file, "big.bin");
  EXPECT_EQ(d.why, MsgPassingCommunication::FileDropReason::TooLarge);
  EXPECT_EQ(d.reason, "it is larger than the limit of 10 bytes for one file");
  EXPECT_EQ(next(c).command(), "after");
  const PeerCounters row = c.row(ownAddress(peer, false));
  EXPECT_EQ(row.drops, 1u);
  EXPECT_EQ(row.messages, 1u);
  EXPECT_EQ(row.bytes, stream.size() + 15);
}

}  // namespace

// A message text or file block under way that comes slower than the minimum rate, once its
// reads have waited the grace for the peer, ends its connection as told and logged. One that
// brought enough over its wait goes on, and a healthy peer is served meanwhile.
TEST_F(ReceiveFileEvents, SlowDripsAreCutAtTheMinimumRate) {
  MsgPassingCommunication::ReceiveOptions o;
  o.minimumRate = 1000;
  o.minimumRateGrace = 300ms;
  SocketTest::LogCapture log;
  Watched c(o);
  // 100 KB, then a pause: over its wait it stays above the minimum for 100 s.
  SocketConnecter ample = connectedTo(c.endpoint());
  sendAll(ample, "command:ample\nbody:" + std::string(100'000, 'a'));
  EXPECT_EQ(takeWithin(c.events).kind, ConnectionEvent::Kind::Connected);
  const struct {
    const char* what;
    std::string bytes;
  } drips[] = {
      {"a message text", "command:drip\nbody:d"},
      {"a file block", frame(fileHeader("drip.bin", 1000, "d"), "d")},
  };
  const std::string reason = "a message or block slower than 1000 bytes a second";
  for (const auto& drip : drips) {
    SCOPED_TRACE(drip.what);
    SocketConnecter peer = connectedTo(c.endpoint());
    sendAll(peer, drip.bytes);
    EXPECT_EQ(takeWithin(c.events).kind, ConnectionEvent::Kind::Connected);
    const ConnectionEvent closed = takeWithin(c.events);
    EXPECT_EQ(closed.kind, ConnectionEvent::Kind::Closed);
    EXPECT_EQ(closed.why, ConnectionReason::TooSlow);
    EXPECT_EQ(closed.reason, reason);
    EXPECT_EQ(drain(peer), "");
  }
  SocketConnecter healthy = connectedTo(c.endpoint());
  sendAll(healthy, "command:ping\n\n");
  EXPECT_EQ(next(c).command(), "ping");
  sendAll(ample, "\n\n");
  const Message m = next(c);
  EXPECT_EQ(m.command(), "ample");
  EXPECT_EQ(m.value("body").size(), 100'000u);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("ended a connection: " + reason), std::string::npos) << logged;
}
