/*
 * Checks the settings for secured connections and reads the pre-shared key file. checkOptions
 * looks at the options alone and opens no file; readKeys first has privateToOwner check the file's
 * mode, then parses it line by line with fromHex. fingerprint turns a pin's text into bytes and
 * also serves checkOptions as a syntax check. Failures come back as false, with a message in
 * `error` where the function takes one.
 */
#include "secure/Settings.h"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace Secure {

bool privateToOwner(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "can't read " + path;
    return false;
  }
  // Any permission for group or others refuses the file, not only reading: 0640 & 077 leaves 040,
  // while 0600 and 0400 leave 0. stat follows symbolic links, so the target's mode counts.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "the key file " + path + " is open to others (mode " + mode +
            "): make it its owner's alone (chmod 600)";
    return false;
  }
  return true;
}

// Joins hex digits in pairs: `half` holds a byte's first digit, or -1 between bytes. On false,
// `out` may be partly filled.
bool fingerprint(const std::string& text, Fingerprint& out) {
  size_t n = 0;
  int half = -1;
  // As `openssl x509 -fingerprint -sha256` prints it, "sha256 Fingerprint=" and all.
  const size_t equals = text.rfind('=');
  for (const char c : equals == std::string::npos ? text : text.substr(equals + 1)) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (half < 0) {
      half = v;
      continue;
    }
    // Tested before the write, so that surplus digits can't run past the end of `out`.
    if (n == out.size()) return false;
    out[n++] = static_cast<unsigned char>(half * 16 + v);
    half = -1;
  }
  // Too few bytes or a lone last digit also fail: "12:34" stops with n at 2.
  return n == out.size() && half < 0;
}

namespace {

bool fromHex(const std::string& hex, std::vector<unsigned char>& key) {
  if (hex.size() % 2 != 0) return false;
  key.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string byte = hex.substr(i, 2);
    // stoi would accept a sign or a leading blank and stop quietly at a bad second digit, so both
    // characters are tested first.
    if (!std::isxdigit(static_cast<unsigned char>(byte[0])) ||
        !std::isxdigit(static_cast<unsigned char>(byte[1]))) {
      return false;
    }
    key.push_back(static_cast<unsigned char>(std::stoi(byte, nullptr, 16)));
  }
  return true;
}

}  // namespace

bool readKeys(const std::string& path, std::vector<SharedKey>& keys, std::string& error) {
  if (!privateToOwner(path, error)) return false;
  std::ifstream in(path);
  if (!in) {
    error = "can't read " + path;
    return false;
  }
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // For "alice 00ff", first is 0, gap 5 and key 6. With nothing after the identity, key stays
    // npos and `k` stays empty, which the test below refuses.
    const size_t gap = line.find_first_of(" \t", first);
    const size_t key = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
    SharedKey k;
    if (key != std::string::npos) {
      k.identity = line.substr(first, gap - first);
      const size_t end = line.find_last_not_of(" \t");
      // Bad hex leaves an empty key, so the length test below refuses it together with short ones.
      if (!fromHex(line.substr(key, end + 1 - key), k.key)) k.key.clear();
    }
    // The line number only: the line holds a secret.
    if (k.identity.empty() || k.key.size() < 16) {
      error = path + " line " + std::to_string(number) +
              ": not \"identity key\" with a key of at least 16 bytes in hex";
      return false;
    }
    // Entries keep the file's order, duplicates included. Those already added stay in `keys` when
    // a later line fails.
    keys.push_back(std::move(k));
  }
  if (keys.empty()) {
    error = path + " holds no key";
    return false;
  }
  return true;
}

// The verdict is whether `error` is still empty, so it must be empty on entry. A bad pin's message
// replaces an earlier one.
bool checkOptions(const SecurityOptions& o, std::string& error) {
  using Mode = SecurityOptions::Mode;
  if (o.mode == Mode::Certificates) {
    if (o.certificateFile.empty() || o.keyFile.empty()) {
      error = "certificates need a certificate file and a key file";
    } else if (o.caFile.empty() && o.pinnedCertificates.empty()) {
      error = "certificates need a CA file or pinned fingerprints to trust peers by";
    }
    for (const std::string& pin : o.pinnedCertificates) {
      Fingerprint f;
      if (!fingerprint(pin, f)) error = "not a SHA-256 fingerprint: " + pin;
    }
  } else if (o.mode == Mode::PreSharedKeys) {
    if (o.pskFile.empty()) error = "pre-shared keys need a key file";
  } else {
    error = "security is off";
  }
  if (error.empty() && o.handshakeTimeout.count() <= 0)
    error = "the handshake time-out must be positive";
  return error.empty();
}

bool Context::maySendFiles(const std::string& identity) const {
  const std::vector<std::string>& listed = options_.fileSenders;
  // The match is exact, letter case and spacing included.
  return listed.empty() || std::find(listed.begin(), listed.end(), identity) != listed.end();
}

}  // namespace Secure
