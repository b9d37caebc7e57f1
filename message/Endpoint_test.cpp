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
      {"[fd77::2]", "", 0},
      {"[fd77::2:9303", "", 0},
      {"[]:5", "", 5},
      {"h:70000", "h", 70000},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    Endpoint ep = Endpoint::fromString(c.text);
    EXPECT_EQ(ep.address, c.address) << c.text;
    EXPECT_EQ(ep.port, c.port) << c.text;
  }
}

TEST(Endpoint, RoundTrip) {
  for (const Endpoint& ep :
       {Endpoint("localhost", 8082), Endpoint("10.0.0.1", 0), Endpoint("", 65535),
        Endpoint("name with blanks", 1), Endpoint("fd77::2", 9303), Endpoint("::", 2)}) {
    Endpoint back = Endpoint::fromString(ep.toString());
    EXPECT_EQ(back.address, ep.address);
    EXPECT_EQ(back.port, ep.port);
  }
}

}  // namespace
