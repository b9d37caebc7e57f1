#pragma once

#include <cstddef>
#include <string>

#include "support/Export.h"

namespace MsgPassingCommunication {

// A communication endpoint: host (name, IPv4 or IPv6 address) and configured port.
// Text form "address:port", with an IPv6 address in brackets: "[fd77::2]:9303". The port is
// kept whole; the socket layer uses its low 16 bits.
// A plain value, resolved nowhere here: nothing waits, and bad text gives a default rather
// than an error. Like std::string, const calls may come from several threads at once.
struct MSGPASS_API Endpoint {
  using Address = std::string;
  using Port = size_t;

  // An IPv6 address given in brackets ("[::1]") is kept without them; brackets around a text
  // without a colon are part of the address.
  explicit Endpoint(Address anAddress = "", Port aPort = 0);
  std::string toString() const;
  // "[address]:port" where the address holds a colon, or else split at the first colon; no
  // colon gives the default endpoint, and a port part that does not begin with a number gives 0.
  static Endpoint fromString(const std::string& str);

  Address address;
  Port port;
};

}  // namespace MsgPassingCommunication
