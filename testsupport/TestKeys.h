#pragma once

// Test helper: the keys and certificates of make-keys.sh, made once per test process in a
// directory of its own and removed at its exit.

#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "secure/Security.h"

namespace TestSupport {

class TestKeys {
 public:
  // Empty when the keys could not be made (no openssl program).
  static const std::string& dir() {
    static const TestKeys keys;
    return keys.dir_;
  }
  static std::string file(const std::string& name) { return dir() + "/" + name; }
  // A line of the file, as the tests read fingerprints.
  static std::string firstLine(const std::string& name) {
    std::ifstream in(file(name));
    std::string line;
    std::getline(in, line);
    return line;
  }

  // Settings for `who` (alice, bob, expired, mallory, carol) trusting the test CA.
  static Secure::SecurityOptions certificates(const std::string& who) {
    return certificatesIn(dir(), who);
  }
  // The same from keys made elsewhere, in `keys` (by make-keys.sh, or as the README shows).
  static Secure::SecurityOptions certificatesIn(const std::string& keys, const std::string& who) {
    Secure::SecurityOptions o;
    o.mode = Secure::SecurityOptions::Mode::Certificates;
    o.certificateFile = keys + "/" + who + ".pem";
    o.keyFile = keys + "/" + who + ".key";
    o.caFile = keys + "/ca.pem";
    return o;
  }
  // Settings for the pre-shared keys of `psk` (alice, bob, wrong) presenting `identity`.
  static Secure::SecurityOptions sharedKeys(const std::string& psk,
                                            const std::string& identity = "") {
    Secure::SecurityOptions o;
    o.mode = Secure::SecurityOptions::Mode::PreSharedKeys;
    o.pskFile = file(psk + ".psk");
    o.pskIdentity = identity;
    return o;
  }

 private:
  TestKeys() {
    char name[] = "/tmp/msgpass-keys-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    const std::string made = name;
    const std::string command = std::string("sh '") + MSGPASS_MAKE_KEYS + "' '" + made + "'";
    if (std::system(command.c_str()) == 0) {
      dir_ = made;
    } else {
      std::filesystem::remove_all(made);
    }
  }
  ~TestKeys() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

}  // namespace TestSupport
