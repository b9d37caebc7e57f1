// The build without OpenSSL: every secured setting is refused when a Comm starts.

#include "secure/Security.h"
#include "secure/Settings.h"

namespace Secure {

// Context's unique_ptr can be destroyed only where Impl is complete, so this empty definition has
// to stand before the destructor below.
struct Context::Impl {};
struct Handshake::State {};

namespace {
const char* const kNone =
    "secured connections need a build with OpenSSL 3, and this build has none";
}

bool available() {
  return false;
}

Context::Context(const SecurityOptions& options, std::unique_ptr<Impl> impl)
    : options_(options), impl_(std::move(impl)) {}

Context::~Context() = default;

std::shared_ptr<const Context> Context::make(const SecurityOptions& options, std::string& error) {
  error.clear();
  // Options that fail their own check keep the reason checkOptions gave; options that pass it get
  // kNone instead. Either way no Context comes back.
  if (checkOptions(options, error)) error = kNone;
  return nullptr;
}

Handshake::Handshake(std::shared_ptr<const Context>, Role, Sockets::SOCKET) : failure_(kNone) {}

Handshake::~Handshake() = default;

Handshake::Step Handshake::step() {
  return Step::Failed;
}

std::unique_ptr<Sockets::Channel> Handshake::channel() {
  return nullptr;
}

}  // namespace Secure
