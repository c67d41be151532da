// What the device panel accepts from a request: the address it listens on
// and the bodies of its controls. Anything but the exact form is refused.
#include <gtest/gtest.h>

#include <string>

#include "sim/panel.h"

namespace {

using namespace sim::panel_input;

// Each case feeds parseAddress one text. An accepted case must give exactly the listed host and
// port; a refused case must leave a non-empty error. Only the two loopback spellings pass, and
// only with a decimal port from 0 to 65535 that has no sign, space, trailing text or padding
// zeros; 65536 is one past the top.
TEST(PanelInput, ListensOnLoopbackAddressesOnly) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"localhost:8080", true, "localhost", 8080},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"0.0.0.0:8080", false, "", 0},
      {"192.168.1.5:8080", false, "", 0},
      {":8080", false, "", 0},
      {"8080", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1: 80", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"127.0.0.1:0000080", false, "", 0},
      {"[::1]:8080", false, "", 0},
      {"localhost.evil.com:80", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host, error;
    // The port starts at -1, so a parse that reports success without writing the port fails the
    // comparison in the case that expects 0.
    int port = -1;
    EXPECT_EQ(parseAddress(c.address, host, port, error), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_FALSE(error.empty()) << c.address;
    }
  }
}

// loopbackHost judges a host value, with or without a port. Refused are the empty text, other
// domains, lookalikes that only start with a loopback name, a trailing dot, another loopback
// address, an empty or out-of-range port, trailing characters after the port, and a second colon.
TEST(PanelInput, AnswersRequestsAddressedToThisMachineOnly) {
  for (const char* host :
       {"127.0.0.1:8080", "localhost:8080", "localhost:1", "127.0.0.1", "localhost"}) {
    EXPECT_TRUE(loopbackHost(host)) << host;
  }
  for (const char* host :
       {"", "evil.com:8080", "127.0.0.1.evil.com:8080", "localhost.:80", "127.0.0.2:8080",
        "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:80x", "localhost:8080:80", "LOCALHOST:80x"}) {
    EXPECT_FALSE(loopbackHost(host)) << host;
  }
}

// printerState returns the state word itself only when the body is an object whose single key
// "state" holds one of the four lowercase words. Other case, added whitespace, other JSON types,
// extra keys, a differently cased key, bare text, a form body, an empty body, an unclosed object
// and an empty object all give a false result and an error.
TEST(PanelInput, PrinterStateIsOneOfTheFourTheBoardKnows) {
  std::string error;
  for (const char* s : {"ok", "near-end", "out", "off"}) {
    EXPECT_EQ(printerState(std::string(R"({"state":")") + s + "\"}", error), s);
  }
  for (const char* body :
       {R"({"state":"OUT"})", R"({"state":"out\n"})", R"({"state":" out"})", R"({"state":"paper"})",
        R"({"state":1})", R"({"state":null})", R"({"state":["out"]})",
        R"({"state":"out","extra":1})", R"({"State":"out"})", R"("out")", "out", "state=out", "",
        R"({"state":"out")", R"({})"}) {
    // The error is cleared for each body so that a message left by an earlier body cannot satisfy
    // the check below.
    error.clear();
    EXPECT_FALSE(printerState(body, error)) << body;
    EXPECT_FALSE(error.empty()) << body;
  }
}

// "in" and "out" give true and false. A boolean, uppercase, an empty string, an extra key or the
// object wrapped in an array is refused.
TEST(PanelInput, CardIsInOrOut) {
  std::string error;
  EXPECT_EQ(cardInserted(R"({"card":"in"})", error), true);
  EXPECT_EQ(cardInserted(R"({"card":"out"})", error), false);
  for (const char* body : {R"({"card":true})", R"({"card":"IN"})", R"({"card":""})",
                           R"({"card":"in","state":"ok"})", R"([{"card":"in"}])"}) {
    EXPECT_FALSE(cardInserted(body, error)) << body;
  }
}

// Only "cut" and "on" are actions. "off", uppercase, a boolean, an extra key, the wrong key and a
// bare word are each refused with an error.
TEST(PanelInput, PowerIsCutOrSwitchedOn) {
  std::string error;
  EXPECT_EQ(powerAction(R"({"power":"cut"})", error), "cut");
  EXPECT_EQ(powerAction(R"({"power":"on"})", error), "on");
  for (const char* body : {R"({"power":"off"})", R"({"power":"CUT"})", R"({"power":true})",
                           R"({"power":"on","card":"in"})", R"({"state":"on"})", "on"}) {
    error.clear();
    EXPECT_FALSE(powerAction(body, error)) << body;
    EXPECT_FALSE(error.empty()) << body;
  }
}

// The time must be a JSON integer from kEarliestTime to kLatestTime inclusive, and those bounds
// are pinned here at 946684800 and 4102444799. Refused are one past either end, zero, a negative,
// a fraction, exponent form, a quoted number, one more than the largest unsigned 64-bit value, a
// boolean and an extra key.
TEST(PanelInput, BoardTimeIsAWholeNumberWithinTheCentury) {
  std::string error;
  EXPECT_EQ(boardTime(R"({"time":946684800})", error), kEarliestTime);
  EXPECT_EQ(boardTime(R"({"time":4102444799})", error), kLatestTime);
  EXPECT_EQ(boardTime(R"({"time":1797348298})", error), 1797348298u);
  for (const char* body :
       {R"({"time":946684799})", R"({"time":4102444800})", R"({"time":-1})", R"({"time":0})",
        R"({"time":1797348298.5})", R"({"time":1.8e9})", R"({"time":"1797348298"})",
        R"({"time":18446744073709551616})", R"({"time":true})", R"({"time":1797348298,"x":0})"}) {
    error.clear();
    EXPECT_FALSE(boardTime(body, error)) << body;
    EXPECT_FALSE(error.empty()) << body;
  }
}

}  // namespace
