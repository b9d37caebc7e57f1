// PROTOCOL.md's byte-for-byte example, held against what a Comm really writes and reads, so the
// document cannot drift from the code.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "comm/CommTestSupport.h"
#include "testsupport/MachineLock.h"

namespace {

using namespace CommTest;
namespace fs = std::filesystem;

// The example's peers: its "to" (localhost:3170) is TCP port 25100, its "from"
// (localhost:3426) TCP port 25101. Only the "to" is listened on, as the Comm must connect
// where the bytes say; it lies below the ephemeral range, and other runs of the suite wait
// for it (kPeerLock).
constexpr size_t kPeerPort = 25100;
constexpr size_t kSenderPort = 25101;
const char* const kPeerLock = "msgpass-wireformat-25100.lock";
const std::string kFileName = "hello.txt";
const std::string kFileBytes = "Hello, peer!\n";

Message greeting() {
  Message m(at(kPeerPort), at(kSenderPort));
  m.command("hello");
  m.name("greeting");
  return m;
}

Message upload() {
  Message m(at(kPeerPort), at(kSenderPort));
  m.file(kFileName);
  return m;
}

// The fenced block that follows `marker` in the document, without its fences.
std::string fencedAfter(const std::string& doc, const std::string& marker) {
  const size_t at = doc.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << marker << " in " << MSGPASS_PROTOCOL_DOC;
    return {};
  }
  const size_t open = doc.find("```", at);
  const size_t first = doc.find('\n', open);
  const size_t close = doc.find("\n```", first);
  if (open == std::string::npos || first == std::string::npos || close == std::string::npos) {
    ADD_FAILURE() << "no fenced block after " << marker;
    return {};
  }
  return doc.substr(first + 1, close - first);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The escaped form: the block's own line breaks are no bytes; "\n" is a line feed, "\0" one
// zero byte, "\\" a backslash, "\xhh" the byte hh; every other character is itself.
std::string unescape(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') continue;
    if (c != '\\') {
      bytes += c;
      continue;
    }
    const char e = i + 1 < text.size() ? text[++i] : '?';
    if (e == 'n') {
      bytes += '\n';
    } else if (e == '0') {
      bytes += '\0';
    } else if (e == '\\') {
      bytes += '\\';
    } else if (e == 'x' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      ADD_FAILURE() << "unknown escape \\" << e << " at " << i;
    }
  }
  return bytes;
}

// The inverse, as the document writes it: a line break after each line feed and zero byte.
std::string escape(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n\n";
    } else if (c == '\0') {
      text += "\\0\n";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (u < 0x20 || u > 0x7e) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", u);
      text += hex;
    } else {
      text += c;
    }
  }
  return text;
}

// Lines of "offset  hh hh ...  |text|"; the offsets must count the bytes before them.
std::string unhex(const std::string& dump) {
  std::string bytes;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line.substr(0, line.find('|')));
    std::string offset;
    if (!(fields >> offset)) continue;
    EXPECT_EQ(std::stoul(offset, nullptr, 16), bytes.size()) << line;
    for (std::string pair; fields >> pair;) {
      EXPECT_TRUE(pair.size() == 2 && hexDigit(pair[0]) >= 0 && hexDigit(pair[1]) >= 0) << line;
      bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
  }
  return bytes;
}

std::string hex(const std::string& bytes) {
  std::string dump;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    char field[32];
    std::snprintf(field, sizeof(field), "%08zx ", at);
    dump += field;
    std::string shown;
    for (size_t i = at; i < at + 16; ++i) {
      if (i == at + 8) dump += ' ';
      if (i < bytes.size()) {
        const auto u = static_cast<unsigned char>(bytes[i]);
        std::snprintf(field, sizeof(field), " %02x", u);
        shown += u >= 0x20 && u <= 0x7e ? bytes[i] : '.';
      } else {
        std::snprintf(field, sizeof(field), "   ");
      }
      dump += field;
    }
    dump += "  |" + shown + "|\n";
  }
  return dump;
}

// The example's bytes; its hex dump must say the same.
std::string example() {
  std::ifstream in(MSGPASS_PROTOCOL_DOC, std::ios::binary);
  const std::string doc(std::istreambuf_iterator<char>(in), {});
  EXPECT_FALSE(doc.empty()) << "cannot read " << MSGPASS_PROTOCOL_DOC;
  const std::string bytes = unescape(fencedAfter(doc, "<!-- wire example: escaped -->"));
  EXPECT_EQ(unhex(fencedAfter(doc, "<!-- wire example: hex -->")), bytes)
      << "the hex dump differs from the escaped block; it should read:\n"
      << hex(bytes);
  return bytes;
}

class WireFormat : public FileDirs {};

// A Comm posts the example's message and file to a raw listener: the connection carries the
// example's bytes, and nothing else, until the Comm closes it.
TEST_F(WireFormat, ACommWritesTheExample) {
  const std::string expected = example();
  std::ofstream(sendDir_ / kFileName, std::ios::binary) << kFileBytes;
  const TestSupport::MachineLock lock(kPeerLock);
  RawPeer peer(kPeerPort);
  Comm sender(at(0), "sender");  // the example's "from" is only text
  sender.start();
  sender.postMessage(greeting());
  sender.postMessage(upload());
  sender.stop();
  Socket s = peer.next();
  const std::string wire = drain(s);
  EXPECT_EQ(wire, expected) << "what the Comm wrote, as the document writes it:\n"
                            << escape(wire) << "\n"
                            << hex(wire);
}

// The example's bytes from a raw peer reach a Comm as the document says: the message as it
// was, the file saved under its name with no part file left, its last header as the notice,
// and the stream still in step for a plain message right after the last terminator.
TEST_F(WireFormat, ACommReadsTheExample) {
  StartedComm reader("reader");
  SocketConnecter peer = connectedTo(reader.endpoint());
  sendAll(peer, example() + "command:after\n\n");

  EXPECT_EQ(next(reader).attributes(), greeting().attributes());
  Message notice = upload();
  notice.contentLength(0);
  EXPECT_EQ(next(reader).attributes(), notice.attributes());
  EXPECT_EQ(next(reader).command(), "after");

  EXPECT_EQ(readFile(saveDir_ / kFileName), kFileBytes);
  std::set<std::string> saved;
  for (const auto& entry : fs::directory_iterator(saveDir_)) {
    saved.insert(entry.path().filename().string());
  }
  EXPECT_EQ(saved, std::set<std::string>{kFileName});
}

}  // namespace
