/*
 * Checks the exact JSON text of the hello message for a full agent and for a hub that only
 * streams, the short pong, busy and screenshot replies, string escaping, and base64 encoding.
 */
#include <gtest/gtest.h>

#include "protocol/messages.h"

namespace mero {
namespace {

TEST(Messages, HelloKeysInWireOrder) {
  // The capability names come out in the order given.
  const auto hello = server_hello("TILL-07", "d1703937-daa7-494f-9519-95dc493c57a0", "192.168.1.10", 1920, 1080,
                                  {"usbip-host", "serial-host", "raw-host", "raw-client", "serial-tcp-client",
                                   "usbip-proxy-client"});
  // Keys come in a fixed order, not sorted; fields not passed in, such as os, version and
  // agentVersion, come out as constants.
  EXPECT_EQ(hello_json(hello),
            R"({"hello":1,"os":"windows","model":"TILL-07","id":"d1703937-daa7-494f-9519-95dc493c57a0",)"
            R"("android":"","version":"10.0","lan":"192.168.1.10","w":1920,"h":1080,"canTouch":true,)"
            R"("canInstall":true,"canStream":true,"canScan":true,"agentVersion":"0.4.2","canUsb":true,)"
            R"("usbCapabilities":["usbip-host","serial-host","raw-host","raw-client","serial-tcp-client",)"
            R"("usbip-proxy-client"]})");
}

TEST(Messages, HubHelloOnlyStreams) {
  EXPECT_EQ(hello_json(hub_hello("M", "I", "127.0.0.1", 800, 600)),
            R"({"hello":1,"os":"windows","model":"M","id":"I","android":"","version":"10.0","lan":"127.0.0.1",)"
            R"("w":800,"h":600,"canTouch":false,"canInstall":false,"canStream":true,"canScan":false,)"
            R"("agentVersion":"0.4.2","canUsb":false,"usbCapabilities":[]})");
}

TEST(Messages, SmallReplies) {
  EXPECT_EQ(pong_message(), R"({"pong":"here","detail":""})");
  // The detail key comes first, then the given key with the value busy.
  EXPECT_EQ(busy_message("update", "update already in progress"),
            R"({"detail":"update already in progress","update":"busy"})");
  EXPECT_EQ(busy_message("netscan", "a sweep is already running"),
            R"({"detail":"a sweep is already running","netscan":"busy"})");
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00};
  // Five bytes are one full 3-byte group (4 characters) and a 2-byte tail (3 characters and one
  // '=').
  EXPECT_EQ(shot_message(jpeg), R"({"shot":"/9j/4AA=","mime":"image/jpeg"})");
}

TEST(Messages, EscapingAndBadText) {
  const auto hello = server_hello("a\"b\\c\n\x01\xC3\xA9", "\xFF", "l", 1, 1, {});
  const auto text = hello_json(hello);
  EXPECT_NE(text.find(R"("model":"a\"b\\c\n\u0001é")"), std::string::npos) << text;
  // A byte that is not valid UTF-8 is replaced rather than copied.
  EXPECT_NE(text.find("\"id\":\"\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(Messages, Base64) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}, Case{std::string(3 * 1048576 + 1, 'a'), ""}}) {
    const auto enc = base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
    if (!c.out.empty() || c.in.empty()) {
      EXPECT_EQ(enc, c.out);
    } else {
      // Crosses the internal chunk boundary: length and tail must still be right.
      EXPECT_EQ(enc.size(), 4 * ((c.in.size() + 2) / 3));
      EXPECT_EQ(enc.substr(enc.size() - 4), "YQ==");
      EXPECT_EQ(enc.find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace mero
