/*
 * Drives a Handshake step by step until it is done, fails or runs out of time, and between steps
 * polls the socket for the direction the last step asked for. One deadline covers all rounds, so
 * progress in small pieces does not extend it.
 */
#include <chrono>

#include "secure/Security.h"
#include "sockets/Platform.h"

namespace Secure {

bool handshake(Sockets::Socket& socket, std::shared_ptr<const Context> context,
               Handshake::Role role, std::string& identity, std::string& why,
               std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Has to come before context is moved into the Handshake.
  if (limit.count() <= 0) limit = context->options().handshakeTimeout;
  const Clock::time_point deadline = Clock::now() + limit;
  Handshake shake(std::move(context), role, socket.handle());
  for (;;) {
    const Handshake::Step step = shake.step();
    if (step == Handshake::Step::Failed) {
      why = shake.failure();
      return false;
    }
    if (step == Handshake::Step::Done) {
      identity = shake.identity();
      socket.secure(shake.channel());
      return true;
    }
    // Rounded up, so that 0.3 ms left still polls for 1 ms instead of counting as time run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    Sockets::Platform::PollItem item{socket.handle(),
                                     step == Handshake::Step::WantRead
                                         ? Sockets::Platform::PollRead
                                         : Sockets::Platform::PollWrite,
                                     0};
    if (left <= 0 || Sockets::Platform::poll(&item, 1, static_cast<int>(left)) == 0) {
      why = "TLS handshake failed: not done within " + std::to_string(limit.count()) + " ms";
      return false;
    }
  }
}

}  // namespace Secure
