/*
 * Runs TLS 1.3 through OpenSSL over sockets that the caller passes in. Context::make loads the
 * keys or certificates once into a server and a client SSL_CTX; a Handshake makes an SSL from one
 * of them and is stepped until it is done, and channel() then moves its State into a TlsChannel
 * that carries the data. The State is what the parts share: the socket BIO, the OpenSSL callbacks
 * and the channel all read or record in it. OpenSSL's per-thread error queue is emptied before
 * each operation, so that the reasons reported belong to that operation.
 */
#include "secure/Security.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "secure/Settings.h"
#include "support/SystemError.h"

namespace Secure {

namespace {

constexpr const char* kSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Set here, not left to the system's OpenSSL settings: a system that puts P-384 first costs
// every handshake a hundred times the exchange of X25519, whose share the client sends first.
constexpr const char* kGroups = "X25519:P-256:P-384";
// The suite of a pre-shared key: its hash is the one the key is used with.
constexpr unsigned char kPskSuite[] = {0x13, 0x01};

// The socket under a connection: MSG_NOSIGNAL on every send, and reads or writes that never
// wait while `now` is set, whatever the socket's own mode.
struct SocketIo {
  int fd = -1;
  bool now = true;
  // Set once recv has returned 0 and not reset after that, whereas `error` is cleared before each
  // operation.
  bool eof = false;
  int error = 0;
};

int ioWrite(BIO* bio, const char* data, int length) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  // A signal that interrupts the call is no failure of the connection, so the send is simply tried
  // again.
  do {
    n = ::send(io->fd, data, static_cast<size_t>(length),
               MSG_NOSIGNAL | (io->now ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The retry flag is what makes SSL_get_error answer "want write"; without it a full socket
    // buffer would look like a broken connection.
    BIO_set_retry_write(bio);
  } else {
    // Kept aside because errno may be overwritten before OpenSSL returns to our caller.
    io->error = errno;
  }
  return -1;
}

int ioRead(BIO* bio, char* data, int length) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  // A flag left from an earlier call would make a real failure now look like a wait.
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(io->fd, data, static_cast<size_t>(length), io->now ? MSG_DONTWAIT : 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    io->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
  } else {
    io->error = errno;
  }
  return -1;
}

long ioControl(BIO* bio, int command, long, void*) {
  const auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after writing handshake messages and takes anything but success as a
      // failure; nothing is buffered here, so there is nothing to do.
      return 1;
    case BIO_CTRL_EOF:
      return io != nullptr && io->eof ? 1 : 0;
    default:
      return 0;
  }
}

int ioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO not marked as initialised. The SocketIo is
  // attached later, by the Handshake constructor.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  // Made on first use, shared by all connections and kept until the program ends; initialisation
  // of a local static is thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
    BIO_meth_set_write(m, ioWrite);
    BIO_meth_set_read(m, ioRead);
    BIO_meth_set_ctrl(m, ioControl);
    BIO_meth_set_create(m, ioCreate);
    return m;
  }();
  return method;
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Each byte gives its high and then its low four bits: 0x0F, 0xA0 becomes "0F:A0".
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string subjectOf(X509* cert) {
  BIO* mem = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  std::string subject(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(mem);
  return subject;
}

// The reasons OpenSSL queued on this thread, most recent last, and the queue emptied.
std::string queuedReasons() {
  std::string why;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    const std::string text =
        reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    // One failure often queues the same reason at several levels; a text already contained in the
    // result is left out.
    if (why.find(text) != std::string::npos) continue;
    if (!why.empty()) why += "; ";
    why += text;
  }
  return why;
}

// One slot for the whole process, in which each SSL keeps a pointer to its State. Callbacks that
// are given just the SSL find their connection through it.
int stateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// Certificate verification holds a raw pointer to this object, so its address must stay the same;
// moving the unique_ptr that owns it is fine.
struct Context::Impl {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  bool withCa = false;
  std::vector<Fingerprint> pins;
  std::vector<SharedKey> keys;
  // Stays 0, the first key, when the options name no identity.
  size_t own = 0;  // of keys: the one this side presents
  // SSL_CTX_free accepts null, so an Impl whose set-up stopped half way is released correctly too.
  ~Impl() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

struct Handshake::State {
  // Points into `context`, whose shared ownership keeps the keys, pins and SSL_CTX alive for as
  // long as this connection.
  const Context::Impl* impl = nullptr;
  std::shared_ptr<const Context> context;
  SSL* ssl = nullptr;
  SocketIo io;
  Role role = Role::Client;
  bool shaken = false;     // the TLS handshake itself is done
  bool confirmed = false;  // a client: the server has taken its proof
  std::string refusal;     // a reason of our own, when a check of ours refused the peer
  std::string identity;    // the pre-shared key's identity the peer used
  // Frees the BIO as well, which the SSL owns. The body of a destructor runs before the members
  // go, so `io` and `context` still exist at this point.
  ~State() { SSL_free(ssl); }
};

namespace {

Handshake::State* stateOf(SSL* ssl) {
  return static_cast<Handshake::State*>(SSL_get_ex_data(ssl, stateIndex()));
}

// Trust by the CA, the pins, or both; a pinned certificate must still be within its dates.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  const auto* impl = static_cast<const Context::Impl*>(arg);
  if (impl->withCa && X509_verify_cert(store) <= 0) return 0;
  // With a CA and no pins, the chain check above decides alone.
  if (impl->pins.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  // X509_verify_cert has already looked at the dates when there is a CA; with pins alone they are
  // checked here.
  if (!impl->withCa) {
    // The comparison is negative for a time in the past and positive for one in the future: an end
    // in the past means expired, a beginning in the future not yet valid.
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
      return 0;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_NOT_YET_VALID);
      return 0;
    }
  }
  Fingerprint got{};
  unsigned int n = 0;
  // The digest covers the whole certificate, so a renewed one needs a new pin even if its key
  // stays the same.
  X509_digest(leaf, EVP_sha256(), got.data(), &n);
  if (std::find(impl->pins.begin(), impl->pins.end(), got) != impl->pins.end()) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (Handshake::State* state = ssl != nullptr ? stateOf(ssl) : nullptr) {
    state->refusal = "certificate not pinned (SHA-256 " + hex(got.data(), got.size()) + ")";
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Wraps the raw key as a TLS 1.3 session, the form in which OpenSSL's callbacks take a pre-shared
// key. The caller owns the result; null means that some part could not be set.
SSL_SESSION* keySession(SSL* ssl, const SharedKey& key) {
  const SSL_CIPHER* suite = SSL_CIPHER_find(ssl, kPskSuite);
  SSL_SESSION* session = SSL_SESSION_new();
  if (suite == nullptr || session == nullptr ||
      !SSL_SESSION_set1_master_key(session, key.key.data(), key.key.size()) ||
      !SSL_SESSION_set_cipher(session, suite) ||
      !SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION)) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

// The client's side of a pre-shared key. Returning 0 aborts the handshake, while 1 with a null
// session goes on without the key. The identity is handed over as a pointer into the Impl's key
// list, which must therefore not change while connections use it.
int usePsk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idLength,
           SSL_SESSION** session) {
  Handshake::State* state = stateOf(ssl);
  *session = nullptr;
  if (state == nullptr) return 0;
  const SharedKey& own = state->impl->keys[state->impl->own];
  SSL_SESSION* made = keySession(ssl, own);
  if (made == nullptr) return 0;
  if (md != nullptr && SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(made)) != md) {
    SSL_SESSION_free(made);  // a second call, for a suite the key was not made for
    return 1;
  }
  *id = reinterpret_cast<const unsigned char*>(own.identity.data());
  *idLength = own.identity.size();
  *session = made;
  // A server with a pre-shared key shows no certificate, so step() reports this identity, the
  // client's own, as the peer's.
  state->identity = own.identity;
  return 1;
}

// The server's side: looks up the identity the client sent. On a match the session passes to
// OpenSSL and the identity is kept for step() to report.
int findPsk(SSL* ssl, const unsigned char* id, size_t idLength, SSL_SESSION** session) {
  Handshake::State* state = stateOf(ssl);
  *session = nullptr;
  if (state == nullptr) return 0;
  const std::string identity(reinterpret_cast<const char*>(id), idLength);
  for (const SharedKey& key : state->impl->keys) {
    if (key.identity != identity) continue;
    *session = keySession(ssl, key);
    state->identity = identity;
    return *session != nullptr ? 1 : 0;
  }
  std::string shown;
  // The identity is the peer's text, so it is cut to 64 bytes and its unprintable characters
  // become '?' before it goes into an error message.
  for (const char c : identity.substr(0, 64))
    shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  state->refusal = "unknown pre-shared key identity \"" + shown + "\"";
  return 1;  // goes on without a key, and so fails
}

// A client learns that the server took its proof from the ticket the server sends after it.
int ticketCame(SSL* ssl, SSL_SESSION*) {
  if (Handshake::State* state = stateOf(ssl)) state->confirmed = true;
  return 0;  // not kept: sessions are never resumed
}

// Tickets are sent, as the client's sign, but never taken back: every connection proves anew.
SSL_TICKET_RETURN ignoreTicket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS,
                               void*) {
  return SSL_TICKET_RETURN_IGNORE_RENEW;
}

SSL_CTX* makeSide(bool server, const SecurityOptions& o, Context::Impl& impl, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    error = "can't make a TLS context: " + queuedReasons();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, kSuites);
  SSL_CTX_set1_groups_list(ctx, kGroups);
  // A write may take just part of the data, and a write repeated after EAGAIN may pass the same
  // bytes from another address; without the moving-buffer mode OpenSSL would reject such a repeat.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without the TLS closing alert is treated as an ordinary end of the stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // One recv may now bring in several records, which is why read() and pending() ask
  // SSL_has_pending.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (server) {
    // One ticket is enough, since the client needs it just as a sign that its proof was accepted.
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_ticket_cb(ctx, nullptr, ignoreTicket, nullptr);
  } else {
    // OpenSSL calls the new-session callback only with client caching on; NO_INTERNAL keeps it
    // from storing the sessions itself.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, ticketCame);
  }
  if (o.mode == SecurityOptions::Mode::PreSharedKeys) {
    if (server) {
      SSL_CTX_set_psk_find_session_callback(ctx, findPsk);
    } else {
      SSL_CTX_set_psk_use_session_callback(ctx, usePsk);
    }
    // No certificate is loaded in this mode, so a server that finds no matching key has nothing
    // else to go on with.
    return ctx;
  }
  // The certificate goes in before the key, so that loading the key also checks that the two
  // belong together.
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certificateFile.c_str()) != 1) {
    error = "can't use the certificate file " + o.certificateFile + ": " + queuedReasons();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "can't use the key file " + o.keyFile + ": " + queuedReasons();
  } else if (!o.caFile.empty() &&
             SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) {
    error = "can't use the CA file " + o.caFile + ": " + queuedReasons();
  }
  // `error` doubles as the failure flag of the steps above, so it must be empty on entry.
  if (!error.empty()) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // On a server this both asks for the client's certificate and refuses a client that sends none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, &impl);
  return ctx;
}

// A secured connection's stream, once its handshake is done.
class TlsChannel : public Sockets::Channel {
 public:
  explicit TlsChannel(std::unique_ptr<Handshake::State> state) : state_(std::move(state)) {}

  // Takes every record already read ahead, not just one, as a plain read takes all that came.
  ssize_t read(Sockets::SOCKET s, char* data, size_t length, bool now) override {
    if (length == 0) return 0;
    size_t total = 0;
    prepare(s, now);
    // The first pass waits or not as the caller asked, and later ones only collect what is already
    // here. With room for 100 bytes and records of 30 and 50 read ahead, the first pass gives 30,
    // the second brings the total to 80, and 80 is returned.
    for (;;) {
      size_t got = 0;
      if (SSL_read_ex(state_->ssl, data + total, length - total, &got) != 1) {
        const int code = SSL_get_error(state_->ssl, 0);
        // Bytes already collected are returned first; the wait or the end of the stream shows up
        // again on the next call.
        if (total > 0 && (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_ZERO_RETURN)) break;
        return failed(code);
      }
      total += got;
      if (total == length || !SSL_has_pending(state_->ssl)) break;
      state_->io.now = true;  // a partial record left must not make this wait
    }
    return static_cast<ssize_t>(total);
  }

  ssize_t write(Sockets::SOCKET s, const char* data, size_t length, bool now) override {
    if (length == 0) return 0;
    size_t put = 0;
    prepare(s, now);
    // `put` may be less than `length`, and the caller then has to send the rest.
    if (SSL_write_ex(state_->ssl, data, length, &put) == 1) return static_cast<ssize_t>(put);
    return failed(SSL_get_error(state_->ssl, 0));
  }

  size_t pending() const override {
    const int decrypted = SSL_pending(state_->ssl);
    if (decrypted > 0) return static_cast<size_t>(decrypted);
    // A record read ahead but not yet decrypted has no known data size, so 1 merely says that
    // something is there. Polling the socket would not show it, as its bytes have already left the
    // kernel.
    return SSL_has_pending(state_->ssl) ? 1 : 0;
  }

  void end(Sockets::SOCKET s) override {
    if (ended_) return;
    ended_ = true;
    prepare(s, true);
    // Sends the closing alert without waiting for the peer's. OpenSSL forbids this call after a
    // fatal error, hence `failed_`.
    if (!failed_) SSL_shutdown(state_->ssl);
    ERR_clear_error();
  }

  const char* failure() const override { return why_.c_str(); }

 private:
  void prepare(Sockets::SOCKET s, bool now) {
    // SSL_get_error also looks at the thread's error queue; an entry left by another connection
    // would turn a mere wait into a failure.
    ERR_clear_error();
    state_->io.fd = s;
    state_->io.now = now;
    state_->io.error = 0;
  }

  // Translates an OpenSSL result into what a plain socket call gives: 0 for the end of the stream,
  // or -1 with errno set. Only protocol errors fill `why_`; for a socket error errno is the whole
  // account.
  ssize_t failed(int code) {
    switch (code) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // Both directions become EAGAIN, because either call may need the other one, for instance
        // a read that has to answer the peer first.
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        if (state_->io.error == 0 && state_->io.eof) return 0;
        // With no error recorded by the BIO, errno would hold a stale value, so a definite one is
        // set.
        errno = state_->io.error != 0 ? state_->io.error : ECONNRESET;
        failed_ = true;
        return -1;
      default:
        why_ = queuedReasons();
        failed_ = true;
        errno = EPROTO;
        return -1;
    }
  }

  std::unique_ptr<Handshake::State> state_;
  std::string why_;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace

bool available() {
  return true;
}

Context::Context(const SecurityOptions& options, std::unique_ptr<Impl> impl)
    : options_(options), impl_(std::move(impl)) {}

Context::~Context() = default;

std::shared_ptr<const Context> Context::make(const SecurityOptions& options, std::string& error) {
  error.clear();
  if (!checkOptions(options, error)) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (options.mode == SecurityOptions::Mode::PreSharedKeys) {
    if (!readKeys(options.pskFile, impl->keys, error)) return nullptr;
    if (!options.pskIdentity.empty()) {
      const auto own = std::find_if(impl->keys.begin(), impl->keys.end(), [&](const SharedKey& k) {
        return k.identity == options.pskIdentity;
      });
      if (own == impl->keys.end()) {
        error = "no key for the identity " + options.pskIdentity + " in " + options.pskFile;
        return nullptr;
      }
      impl->own = static_cast<size_t>(own - impl->keys.begin());
    }
  } else {
    if (!privateToOwner(options.keyFile, error)) return nullptr;
    impl->withCa = !options.caFile.empty();
    for (const std::string& pin : options.pinnedCertificates) {
      Fingerprint f{};
      fingerprint(pin, f);
      impl->pins.push_back(f);
    }
  }
  impl->server = makeSide(true, options, *impl, error);
  // The client side is tried only after the server side succeeded, so the null check below covers
  // both; `impl` frees whatever was made.
  if (impl->server != nullptr) impl->client = makeSide(false, options, *impl, error);
  if (impl->client == nullptr) return nullptr;
  return std::shared_ptr<const Context>(new Context(options, std::move(impl)));
}

Handshake::Handshake(std::shared_ptr<const Context> context, Role role, Sockets::SOCKET s)
    : state_(std::make_unique<State>()) {
  // Must come before the move of `context` below, which leaves the parameter empty.
  state_->impl = &context->impl();
  state_->role = role;
  state_->context = std::move(context);
  state_->io.fd = s;
  ERR_clear_error();
  state_->ssl = SSL_new(role == Role::Server ? state_->impl->server : state_->impl->client);
  BIO* bio = state_->ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    failure_ = "can't start a TLS handshake: " + queuedReasons();
    return;
  }
  // The BIO and the ex data keep raw addresses into the State. It lives on the heap, so they stay
  // valid when channel() moves the owning pointer.
  BIO_set_data(bio, &state_->io);
  // The SSL takes over the BIO; one reference serves when the same BIO is given for reading and
  // writing.
  SSL_set_bio(state_->ssl, bio, bio);
  SSL_set_ex_data(state_->ssl, stateIndex(), state_.get());
  if (role == Role::Server) {
    SSL_set_accept_state(state_->ssl);
  } else {
    SSL_set_connect_state(state_->ssl);
  }
}

Handshake::~Handshake() = default;

namespace {

// One go at the handshake, and for a client at the server's word after it: the OpenSSL error
// code it stopped at, SSL_ERROR_NONE once done.
int advance(Handshake::State& st) {
  if (!st.shaken) {
    const int r = SSL_do_handshake(st.ssl);
    if (r != 1) return SSL_get_error(st.ssl, r);
    st.shaken = true;
  }
  // A server finishes its handshake only after checking the client's proof. In TLS 1.3 the client
  // finishes before that check, so it must wait for a sign from the server.
  if (st.role == Handshake::Role::Server || st.confirmed) return SSL_ERROR_NONE;
  char probe;
  size_t got = 0;
  // Peeking makes OpenSSL process whatever has arrived but leaves application data for the
  // channel. A ticket taken in here sets `confirmed` through ticketCame while the peek itself
  // still wants to read, which the last line counts as done.
  const int r = SSL_peek_ex(st.ssl, &probe, 1, &got);
  if (r == 1) {
    st.confirmed = true;  // data came, so it took our proof
    return SSL_ERROR_NONE;
  }
  const int code = SSL_get_error(st.ssl, r);
  return code == SSL_ERROR_WANT_READ && st.confirmed ? SSL_ERROR_NONE : code;
}

// Picks the most specific reason: our own refusal, then the certificate check, then OpenSSL's
// queue. A socket failure is added to it, and with no reason at all the text says that the
// connection was closed or how it failed.
std::string failureOf(const Handshake::State& st, int code) {
  std::string why = st.refusal;
  const long verified = SSL_get_verify_result(st.ssl);
  const std::string queued = queuedReasons();
  if (why.empty() && verified != X509_V_OK) {
    why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  }
  if (why.empty()) why = queued;
  if (why.empty() || code == SSL_ERROR_SYSCALL) {
    const std::string how =
        st.io.error != 0 ? "failed (" + Utilities::systemError(st.io.error) + ")" : "was closed";
    why = (why.empty() ? "" : why + "; ") + "the connection " + how + " during the handshake";
  }
  return "TLS handshake failed: " + why;
}

}  // namespace

Handshake::Step Handshake::step() {
  // After channel() has taken the state, further steps give Failed.
  if (!failure_.empty() || !state_) return Step::Failed;
  State& st = *state_;
  ERR_clear_error();
  // A step does not wait: the caller waits until the socket is ready in the direction returned and
  // then calls again.
  st.io.now = true;
  st.io.error = 0;
  const int code = advance(st);
  if (code == SSL_ERROR_WANT_READ) return Step::WantRead;
  if (code == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
  if (code != SSL_ERROR_NONE) {
    failure_ = failureOf(st, code);
    return Step::Failed;
  }
  // A borrowed pointer, not to be freed; it is null when a pre-shared key was used, and the key's
  // identity then stands in.
  X509* cert = SSL_get0_peer_certificate(st.ssl);
  identity_ = cert != nullptr ? subjectOf(cert) : st.identity;
  return Step::Done;
}

// To be called once, after step() has returned Done; the state moves into the channel, so a second
// call gives null.
std::unique_ptr<Sockets::Channel> Handshake::channel() {
  if (!state_ || !failure_.empty()) return nullptr;
  return std::make_unique<TlsChannel>(std::move(state_));
}

}  // namespace Secure
