#include "message/Endpoint.h"

#include <utility>

#include "support/StringHelpers.h"

namespace MsgPassingCommunication {

Endpoint::Endpoint(Address anAddress, Port aPort) : address(std::move(anAddress)), port(aPort) {}

std::string Endpoint::toString() const {
  return address + ":" + Utilities::Converter<Port>::toString(port);
}

Endpoint Endpoint::fromString(const std::string& str) {
  const size_t colon = str.find(':');
  if (colon == std::string::npos) return Endpoint();
  return Endpoint(str.substr(0, colon), Utilities::Converter<Port>::toValue(str.substr(colon + 1)));
}

}  // namespace MsgPassingCommunication
