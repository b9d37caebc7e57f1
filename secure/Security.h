#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sockets/Channel.h"
#include "sockets/Platform.h"
#include "sockets/Socket.h"
#include "support/Export.h"

namespace Secure {

// How a Comm's connections are secured: not at all (the default: the bytes on the wire are
// the plain format's), or TLS 1.3 with both sides proving who they are, by certificates or by
// pre-shared keys. Files are read once, when the Comm starts; nothing secret is ever logged.
struct MSGPASS_API SecurityOptions {
  enum class Mode { Off, Certificates, PreSharedKeys };
  Mode mode = Mode::Off;

  // Certificates. This side's certificate, then any intermediate ones (PEM), and its private
  // key (PEM, unencrypted), which is refused when its group or others may read it. Peers are
  // trusted when their certificate chains to one in `caFile` (PEM, one or more), or when its
  // SHA-256 fingerprint is one of `pinnedCertificates` (hex, colons and case as you like, or
  // the whole line `openssl x509 -noout -fingerprint -sha256` prints); with both set, both must
  // hold. Expired certificates, and those not yet valid, are refused either way.
  std::string certificateFile;
  std::string keyFile;
  std::string caFile;
  std::vector<std::string> pinnedCertificates;

  // Pre-shared keys. A file of lines "identity key", the key in hex (at least 16 bytes), one
  // line per peer; refused when its group or others may read it. This side presents
  // `pskIdentity` (empty: the file's first line) and accepts peers that present any identity
  // of the file with its key.
  std::string pskFile;
  std::string pskIdentity;

  // When not empty, only peers that proved one of these identities may send files: others'
  // files are refused and nothing of them is written. An identity is the certificate subject
  // as RFC 2253 prints it ("CN=alice,O=Example"), or the pre-shared key's identity.
  std::vector<std::string> fileSenders;

  // A handshake not done by then ends its connection, on either side.
  std::chrono::milliseconds handshakeTimeout{10'000};
};

// Whether this build can secure connections at all (it was built with OpenSSL 3).
MSGPASS_API bool available();

// The settings of SecurityOptions, read and checked once, shared by every connection of a
// Comm. Immutable once made: any thread may use it, several at once.
class MSGPASS_API Context {
 public:
  // Null, with `error` saying why, when the settings cannot be used: a file missing or
  // malformed, a key open to others, a mode this build lacks.
  static std::shared_ptr<const Context> make(const SecurityOptions& options, std::string& error);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const SecurityOptions& options() const { return options_; }
  // Whether `identity` may send files.
  bool maySendFiles(const std::string& identity) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  Context(const SecurityOptions& options, std::unique_ptr<Impl> impl);
  SecurityOptions options_;
  std::unique_ptr<Impl> impl_;
};

// One connection's handshake, stepped without ever waiting, so that one event loop can run
// many: call `step` when the socket is ready as the last step asked, until Done or Failed.
// The client side is Done only once the server has said that it took the client's proof, so a
// refusal is known before a byte of data is written. One thread uses it at a time.
class MSGPASS_API Handshake {
 public:
  enum class Role { Client, Server };
  enum class Step { Done, WantRead, WantWrite, Failed };
  Handshake(std::shared_ptr<const Context> context, Role role, Sockets::SOCKET s);
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  Step step();
  // After Failed: why, for people ("certificate verify failed: certificate has expired").
  const std::string& failure() const { return failure_; }
  // After Done: who the peer proved to be.
  const std::string& identity() const { return identity_; }
  // After Done: the secured stream, for Socket::secure; the handshake is spent.
  std::unique_ptr<Sockets::Channel> channel();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::string failure_;
  std::string identity_;
};

// Runs a handshake on `socket` to its end, waiting at most `limit` in all (0: the context's
// handshakeTimeout); for threads that may wait, such as a connection's own. On success the socket
// is secured and `identity` holds the peer's; otherwise false, and `why` says why. A shutdown of
// the socket ends the wait.
MSGPASS_API bool handshake(Sockets::Socket& socket, std::shared_ptr<const Context> context,
                           Handshake::Role role, std::string& identity, std::string& why,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(0));

}  // namespace Secure
