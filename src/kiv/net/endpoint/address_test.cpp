/*
 * Follows an EndpointAddr from JSON text to its fields and back. The first test sends a full
 * address through from_json, to_json and from_json again, comparing both the text and the value.
 * The second fills a table of bad inputs with the shared id and expects from_json to return an
 * error for each. Only the marked place is meant to be wrong in such a case, so a refusal points
 * to the part under test.
 */
#include "kiv/net/endpoint/address.hpp"

#include <gtest/gtest.h>

namespace kiv::net {
namespace {

using nlohmann::ordered_json;

// 64 hex digits for 32 bytes: the run 00 to ff twice, so id[0] is 0x00 and id[31] is 0xff.
const std::string kId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(EndpointAddr, JsonRoundTrip) {
  auto addr = EndpointAddr::from_json(ordered_json::parse(
      R"({"id":")" + kId + R"(","addrs":["127.0.0.1:4433","[::1]:9","[fe80::1%2]:7","0.0.0.0:0"]})"));
  ASSERT_TRUE(addr.has_value()) << addr.error();
  EXPECT_EQ(addr->id[0], 0x00);
  EXPECT_EQ(addr->id[31], 0xff);
  ASSERT_EQ(addr->addrs.size(), 4u);
  EXPECT_EQ(addr->addrs[1].port(), 9);
  auto json = addr->to_json();
  // ordered_json keeps insertion order, so comparing text also fixes "id" before "addrs".
  EXPECT_EQ(json.dump(), R"({"id":")" + kId + R"(","addrs":["127.0.0.1:4433","[::1]:9","[fe80::1%2]:7","0.0.0.0:0"]})");
  EXPECT_EQ(EndpointAddr::from_json(ordered_json::parse(json.dump())), addr);

  // An identity alone is an address too; upper-case digits read as the same id.
  std::string upper = kId;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bare = EndpointAddr::from_json(ordered_json{{"id", upper}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->id, addr->id);
  EXPECT_TRUE(bare->addrs.empty());
}

TEST(EndpointAddr, RefusesMalformedJson) {
  const char* cases[] = {
      R"([])",
      R"("x")",
      R"({})",
      R"({"id":5})",
      R"({"id":"0011"})",
      R"({"id":"zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})",
      R"({"id":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00"})",
      R"({"id":"@ID","addrs":"127.0.0.1:1"})",
      R"({"id":"@ID","addrs":[1]})",
      R"({"id":"@ID","addrs":["localhost:80"]})",
      R"({"id":"@ID","addrs":["127.0.0.1"]})",
      R"({"id":"@ID","addrs":["127.0.0.1:65536"]})",
      R"({"id":"@ID","addrs":["127.0.0.1:-1"]})",
      R"({"id":"@ID","addrs":["::1:80"]})",
      R"({"id":"@ID","addrs":["[::1]"]})",
      R"({"id":"@ID","addrs":["[::1]:"]})",
      R"({"id":"@ID","addrs":["[::1%]:1"]})",
      R"({"id":"@ID","addrs":["1.2.3.4:5 "]})",
      // inet_pton and if_nametoindex stop at a NUL; what follows it must not be dropped.
      R"({"id":"@ID","addrs":["127.0.0.1\u0000garbage:80"]})",
      R"({"id":"@ID","addrs":["[::1\u0000x]:1"]})",
      R"({"id":"@ID","addrs":["[::1%lo\u0000x]:1"]})",
  };
  // Taken by value, as the placeholder is replaced in the copy.
  for (std::string text : cases) {
    if (auto at = text.find("@ID"); at != std::string::npos) text.replace(at, 3, kId);
    EXPECT_FALSE(EndpointAddr::from_json(ordered_json::parse(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace kiv::net
