#pragma once

// What both builds, with OpenSSL or without, read and check of SecurityOptions.

#include <array>
#include <string>
#include <vector>

#include "secure/Security.h"

namespace Secure {

using Fingerprint = std::array<unsigned char, 32>;

struct SharedKey {
  std::string identity;
  std::vector<unsigned char> key;
};

// False, with why, unless `path` is a file its group and others may not read or write.
bool privateToOwner(const std::string& path, std::string& error);
// A SHA-256 fingerprint in hex, colons and spaces between its bytes allowed.
bool fingerprint(const std::string& text, Fingerprint& out);
// The lines "identity key" of a pre-shared key file that is its owner's alone.
bool readKeys(const std::string& path, std::vector<SharedKey>& keys, std::string& error);
// Whether the options name what their mode needs; false, with why, otherwise.
bool checkOptions(const SecurityOptions& options, std::string& error);

}  // namespace Secure
