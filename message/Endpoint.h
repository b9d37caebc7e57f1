#pragma once

#include <cstddef>
#include <string>

namespace MsgPassingCommunication {

// A communication endpoint: host (name or numeric address) and configured port.
// Text form "address:port". The port is kept whole; the socket layer uses its low 16 bits.
struct Endpoint {
  using Address = std::string;
  using Port = size_t;

  explicit Endpoint(Address anAddress = "", Port aPort = 0);
  std::string toString() const;
  // Splits at the first colon; no colon gives the default endpoint, and a port part
  // that does not begin with a number gives port 0.
  static Endpoint fromString(const std::string& str);

  Address address;
  Port port;
};

}  // namespace MsgPassingCommunication
