/*
 * Checks the socket ids and names against a pinned hash and pairs of path spellings, and the clear
 * requests against the exact bytes a listener receives. Tests that use the current home create a
 * ScopedHome first, because the socket names depend on it. The HubClear tests play both ends of
 * the connection in one thread.
 */
#include "kiv/services/sockets.hpp"

#include <gtest/gtest.h>

#include "kiv/proto/codec.hpp"
#include "kiv/services/test_util_test.hpp"

namespace kiv::services {
namespace {

TEST(SocketId, WorkedExampleAndNames) {
  // The one absolute hash here; the pair test below would still pass if all ids changed together.
  // The stream is 8 bytes of prefix kind, the drive letter, 26 component bytes and 8 bytes of
  // length mix: 43 in all, so five whole blocks and a 3-byte tail.
  EXPECT_EQ(socket_id_of("C:\\Users\\a\\AppData\\Local\\kiv-core"), "3093d2e09e0eb3c5");
  testing::ScopedHome home;
  const std::string id = socket_id_of(home.path().string());
  EXPECT_EQ(socket_id(), id);
  EXPECT_EQ(seed_socket_name(), "kiv-daemon-seed-" + id + ".sock");
  EXPECT_EQ(broker_socket_name(), "kiv-daemon-broker-" + id + ".sock");
  EXPECT_EQ(drive_socket_name(), "kiv-daemon-drive-" + id + ".sock");
  EXPECT_EQ(tunnel_socket_name(), "kiv-daemon-tunnel-" + id + ".sock");
}

TEST(SocketId, SpellingsOfOneHomeAgreeAndOthersDiffer) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"C:\\a\\b", "C:/a/b", true},
      {"C:\\a\\b", "C:\\a\\\\b\\", true},
      {"C:\\a\\b", "C:\\a\\.\\b", true},
      {"C:\\a\\b", "C:a\\b", true},        // a separator after the drive adds nothing
      {"c:\\a", "C:\\a", true},            // the drive letter's case does not count
      {"/home/u/.kiv", "/home/u/./.kiv/", true},
      {"C:\\A", "C:\\a", false},           // every other character's does
      {"C:\\a\\..\\b", "C:\\b", false},    // ".." is not resolved
      {"C:\\ab\\c", "C:\\a\\bc", false},   // component lengths count
      {"C:\\a", "D:\\a", false},
      {"\\\\srv\\share\\x", "//srv/share/x", true},
      {"\\\\srv\\share\\x", "C:\\srv\\share\\x", false},
      {"\\\\?\\C:\\a", "C:\\a", false},    // verbatim is a prefix kind of its own
      {"\\\\?\\C:\\a\\.", "\\\\?\\C:\\a", false},  // and keeps its "." components
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x", false},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x\\", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = socket_id_of(c.a);
    EXPECT_EQ(a.size(), 16u);
    // Comparing the equality with the flag makes the false rows check that the ids differ.
    EXPECT_EQ(a == socket_id_of(c.b), c.same);
  }
}

TEST(HubClear, WritesHelloThenOneFrameByteForByte) {
  testing::ScopedHome home;
  struct Case {
    bool drive;
    std::string owner, shell;
    std::string_view body;
  };
  const Case cases[] = {
      {true, "own", "sh", R"({"protocol_version":1,"kind":"drive_clear","payload":{"owner":"own","shell_id":"sh"}})"},
      {false, "", "", R"({"protocol_version":1,"kind":"tunnel_clear","payload":{"owner":"","shell_id":""}})"},
  };
  for (const auto& c : cases) {
    const std::string name = c.drive ? drive_socket_name() : tunnel_socket_name();
    // The listener must exist before the send, which connects, writes and closes before accept is
    // called below.
    auto listener = proto::transport::listen(name);
    ASSERT_TRUE(listener.has_value());
    auto sent = c.drive ? send_drive_clear(name, c.owner, c.shell) : send_tunnel_clear(name, c.owner, c.shell);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    auto conn = listener->accept();
    ASSERT_TRUE(conn.has_value());
    // Consumes the hello, so that what is read afterwards is the frame alone.
    ASSERT_TRUE(proto::transport::accept_hello(*conn, proto::Role::Brain).has_value());
    std::string rest;
    std::uint8_t buf[512];
    while (auto n = conn->read(buf)) {
      // A read of zero bytes is the end of the stream, which comes because the sender has closed
      // its connection.
      if (*n == 0) break;
      rest.append(reinterpret_cast<const char*>(buf), *n);
    }
    const std::uint32_t len = static_cast<std::uint32_t>(c.body.size());
    // The frame starts with the body length in four bytes, highest first, not counting those four.
    // The drive body is 85 bytes, so its prefix is 00 00 00 55 in hex. The brace list keeps the
    // zero bytes, where a C string would stop at the first.
    std::string expected{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                         static_cast<char>(len)};
    expected += c.body;
    EXPECT_EQ(rest, expected);  // nothing after the one frame: the connection was closed
  }
}

TEST(HubClear, NoHubIsTheConnectError) {
  testing::ScopedHome home;
  auto sent = send_drive_clear(drive_socket_name(), "own", "sh");
  ASSERT_FALSE(sent.has_value());
  // With no listener in this home, a direct connect supplies the expected error, so the test need
  // not spell out a platform's error text.
  auto direct = proto::transport::connect(drive_socket_name());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(sent.error().kind, direct.error().kind);
  EXPECT_EQ(sent.error().text(), direct.error().text());
}

}  // namespace
}  // namespace kiv::services
