#include "message/Endpoint.h"

#include <utility>

#include "support/StringHelpers.h"

namespace MsgPassingCommunication {

namespace {

// "[...]" around a text with a colon: an IPv6 literal. Brackets around anything else belong to
// the address, so that every address without a colon survives the text form.
bool bracketedLiteral(const std::string& text, size_t close) {
  return !text.empty() && text.front() == '[' && close != std::string::npos &&
         text.find(':') < close;
}

}  // namespace

Endpoint::Endpoint(Address anAddress, Port aPort) : address(std::move(anAddress)), port(aPort) {
  if (address.size() >= 2 && address.back() == ']' &&
      bracketedLiteral(address, address.size() - 1)) {
    address = address.substr(1, address.size() - 2);
  }
}

std::string Endpoint::toString() const {
  const std::string portText = Utilities::Converter<Port>::toString(port);
  // Only an IPv6 address holds a colon; the brackets keep the port apart from it.
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + portText;
  return address + ":" + portText;
}

Endpoint Endpoint::fromString(const std::string& str) {
  const size_t close = str.find("]:");
  if (bracketedLiteral(str, close)) {
    return Endpoint(str.substr(1, close - 1),
                    Utilities::Converter<Port>::toValue(str.substr(close + 2)));
  }
  const size_t colon = str.find(':');
  if (colon == std::string::npos) return Endpoint();
  return Endpoint(str.substr(0, colon), Utilities::Converter<Port>::toValue(str.substr(colon + 1)));
}

}  // namespace MsgPassingCommunication
