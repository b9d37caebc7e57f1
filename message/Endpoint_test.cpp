#include "message/Endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using MsgPassingCommunication::Endpoint;

TEST(Endpoint, TextForm) {
  EXPECT_EQ(Endpoint().toString(), ":0");
  EXPECT_EQ(Endpoint("localhost", 8081).toString(), "localhost:8081");
  EXPECT_EQ(Endpoint("h", 70000).toString(), "h:70000");  // not cut to 16 bits
  EXPECT_EQ(Endpoint("fd77::2", 9303).toString(), "[fd77::2]:9303");
  EXPECT_EQ(Endpoint("[::1]", 1).toString(), "[::1]:1");
  EXPECT_EQ(Endpoint("[x]", 1).toString(), "[x]:1");  // not an IPv6 literal: kept as given
}

TEST(Endpoint, FromStringCases) {
  struct Case {
    std::string text;
    std::string address;
    size_t port;
  } cases[] = {
      {":0", "", 0},
      {":8081", "", 8081},
      {"host:", "host", 0},
      {"no colon 8081", "", 0},
      {"localhost:8081", "localhost", 8081},
      {"h: 8081x", "h", 8081},
      {"a:b:8081", "a", 0},  // an IPv6 address without brackets is not one
      {"[fd77::2]:9303", "fd77::2", 9303},
      {"[::1]:8081", "::1", 8081},
      {"[fd77::2]", "[fd77", 0},  // a literal without "]:" is split at its first colon
      {"[fd77::2:9303", "[fd77", 0},
      {"[x]:5", "[x]", 5},  // brackets without a colon in them are part of a host name
      {"[]:5", "[]", 5},
      {"h:70000", "h", 70000},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    Endpoint ep = Endpoint::fromString(c.text);
    EXPECT_EQ(ep.address, c.address) << c.text;
    EXPECT_EQ(ep.port, c.port) << c.text;
  }
}

// Every address without a colon comes back as given, brackets included; an IPv6 one too.
TEST(Endpoint, RoundTrip) {
  const struct {
    const char* address;
    size_t port;
  } cases[] = {{"localhost", 8082},
               {"10.0.0.1", 0},
               {"", 65535},
               {"name with blanks", 1},
               {"fd77::2", 9303},
               {"::", 2},
               {"[x]", 3},
               {"[]", 4},
               {"[", 5},
               {"x]", 6},
               {"[x", 7},
               {"]x[", 8},
               {"[x]]", 9},
               {"[[x]]", 10},
               {"h", 70000}};
  for (const auto& c : cases) {
    const Endpoint ep(c.address, c.port);
    EXPECT_EQ(ep.address, c.address);
    const Endpoint back = Endpoint::fromString(ep.toString());
    EXPECT_EQ(back.address, c.address) << ep.toString();
    EXPECT_EQ(back.port, c.port) << ep.toString();
  }
}

}  // namespace
