#include "kiv/net/attach/ndjson.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/json/json.hpp"
#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/bytes_test.hpp"

namespace kiv::net::ndjson {
namespace {

using R = AttachRecord;

using kiv::platform::testing::bytes;

std::vector<AttachRecord> feed(LineBuffer& buf, std::string_view chunk) {
  auto r = feed_lines(buf, bytes(chunk));
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? std::move(*r) : std::vector<AttachRecord>{};
}

TEST(NdjsonEncode, EveryVariantWritesItsLine) {
  struct Case {
    AttachRecord rec;
    std::string line;
  };
  const Case cases[] = {
      {{R::Request{1, 0, AttachIntent::Control}}, R"({"kind":"request","session_id":1,"from_seq":0,"intent":"control"})"},
      {{R::Request{18446744073709551615u, 5, AttachIntent::Take}},
       R"({"kind":"request","session_id":18446744073709551615,"from_seq":5,"intent":"take"})"},
      {{R::Output{7, "aGk="}}, R"({"kind":"output","seq":7,"data_b64":"aGk="})"},
      {{R::Input{"DQ==", 3}}, R"({"kind":"input","data_b64":"DQ==","op_id":3})"},
      {{R::Resize{24, 80}}, R"({"kind":"resize","rows":24,"cols":80})"},
      {{R::Size{65535, 0}}, R"({"kind":"size","rows":65535,"cols":0})"},
      {{R::Exit{std::nullopt}}, R"({"kind":"exit","code":null})"},
      {{R::Exit{-2147483648}}, R"({"kind":"exit","code":-2147483648})"},
      {{R::Displaced{"n\xc3\xb6""de \"b\"\n"}}, R"({"kind":"displaced","by":"n)" "\xc3\xb6" R"(de \"b\"\n"})"},
  };
  for (const auto& c : cases) {
    const std::string line = encode_record(c.rec);
    EXPECT_EQ(line, c.line + "\n");
    // Every written record is exactly one line and reads back as itself.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(parse_line(std::string_view(line).substr(0, line.size() - 1)), c.rec) << c.line;
  }
}

TEST(NdjsonParse, LineTable) {
  struct Case {
    std::string_view line;
    std::optional<AttachRecord> want;
  };
  const std::optional<AttachRecord> invalid;
  const Case cases[] = {
      // Other key orders and extra keys read the same; an absent intent is control.
      {R"({"from_seq":4,"extra":[1,{"x":2}],"kind":"request","session_id":2})", R{R::Request{2, 4, AttachIntent::Control}}},
      {R"(  {"kind":"request","session_id":2,"from_seq":4,"intent":"viewer"}  )" "\r", R{R::Request{2, 4, AttachIntent::Viewer}}},
      {R"({"kind":"exit"})", R{R::Exit{}}},
      {R"({"kind":"exit","code":null})", R{R::Exit{}}},
      {R"({"kind":"exit","code":3})", R{R::Exit{3}}},
      {R"({"kind":"input","data_b64":"not base64!","op_id":1})", R{R::Input{"not base64!", 1}}},
      {R"({"kind":"resize","rows":65535,"cols":0})", R{R::Resize{65535, 0}}},
      // Array form.
      {R"(["request",3,0])", R{R::Request{3, 0, AttachIntent::Control}}},
      {R"(["request",3,0,"take"])", R{R::Request{3, 0, AttachIntent::Take}}},
      {R"(["output",1,"eA=="])", R{R::Output{1, "eA=="}}},
      {R"(["exit",null])", R{R::Exit{}}},
      {R"(["request",3])", invalid},
      {R"(["request",3,0,"take",1])", invalid},
      {R"(["exit"])", invalid},
      {R"(["size",1,2,3])", invalid},
      {R"([])", invalid},
      // Blank, whitespace, not JSON, trailing text.
      {"", invalid},
      {"   ", invalid},
      {"\r", invalid},
      {"nope", invalid},
      {R"({"kind":"size","rows":1,"cols":2} x)", invalid},
      {R"({"kind":"size","rows":1,"cols":2}{"kind":"size","rows":1,"cols":2})", invalid},
      {R"("request")", invalid},
      // The kind: present, a string, exact, once.
      {R"({"kind":"Output","seq":1,"data_b64":""})", invalid},
      {R"({"kind":"hello"})", invalid},
      {R"({"seq":1,"data_b64":""})", invalid},
      {R"({"kind":1})", invalid},
      {R"({"kind":"exit","kind":"exit"})", invalid},
      // A field twice, a required field absent, nulls outside code.
      {R"({"kind":"size","rows":1,"rows":1,"cols":2})", invalid},
      {R"({"kind":"input","data_b64":"eA=="})", invalid},
      {R"({"kind":"output","seq":null,"data_b64":""})", invalid},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":null})", invalid},
      // Ranges and integer forms.
      {R"({"kind":"resize","rows":65536,"cols":1})", invalid},
      {R"({"kind":"resize","rows":-1,"cols":1})", invalid},
      {R"({"kind":"output","seq":18446744073709551616,"data_b64":""})", invalid},
      {R"({"kind":"output","seq":1.0,"data_b64":""})", invalid},
      {R"({"kind":"output","seq":1e2,"data_b64":""})", invalid},
      {R"({"kind":"exit","code":2147483648})", invalid},
      {R"({"kind":"exit","code":-2147483649})", invalid},
      {R"({"kind":"exit","code":"1"})", invalid},
      // Texts must be strings; intents exact.
      {R"({"kind":"displaced","by":5})", invalid},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":"Control"})", invalid},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":{"viewer":null}})", invalid},
      // Invalid UTF-8 inside a text.
      {"{\"kind\":\"displaced\",\"by\":\"\xff\"}", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line), c.want) << c.line;
}

TEST(NdjsonFeed, ChunkBordersAnywhere) {
  LineBuffer buf;
  const std::string a = encode_record({R::Size{1, 2}});
  const std::string b = encode_record({R::Output{3, "eA=="}});
  const std::string c = encode_record({R::Displaced{"\xe2\x82\xac-node"}});  // a three-byte character

  // Two whole records and half of a third.
  auto got = feed(buf, a + b + c.substr(0, 10));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (R{R::Size{1, 2}}));
  EXPECT_EQ(got[1], (R{R::Output{3, "eA=="}}));
  EXPECT_EQ(buf.size(), 10u);

  // The rest in three chunks, borders inside the euro sign.
  const std::size_t euro = c.find('\xe2');
  EXPECT_TRUE(feed(buf, c.substr(10, euro + 1 - 10)).empty());
  EXPECT_TRUE(feed(buf, c.substr(euro + 1, 1)).empty());
  got = feed(buf, c.substr(euro + 2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (R{R::Displaced{"\xe2\x82\xac-node"}}));
  EXPECT_TRUE(buf.empty());

  // One byte at a time.
  for (char ch : a) got = feed(buf, std::string_view(&ch, 1));
  ASSERT_EQ(got.size(), 1u);
}

TEST(NdjsonFeed, InvalidLinesSkippedAndTrailingTextKept) {
  LineBuffer buf;
  const std::string a = encode_record({R::Exit{0}});
  auto got = feed(buf, "\n   \n\r\n" + a + "{\"kind\":\"Output\"}\n" + a + "{\"kind\":\"si");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (R{R::Exit{0}}));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "{\"kind\":\"si");
  EXPECT_TRUE(feed(buf, "ze\",\"rows\":1").empty());
  got = feed(buf, ",\"cols\":1}\r\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (R{R::Size{1, 1}}));
}

// A line that never ends cannot grow the buffer past the frame limit.
TEST(NdjsonFeed, OverlongLineIsAnError) {
  LineBuffer buf;
  const std::string big(kMaxLine, 'x');
  EXPECT_TRUE(feed(buf, big).empty());  // exactly the limit is still a line in waiting
  auto r = feed_lines(buf, bytes("y"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, platform::IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().text(), "attach line longer than 16777216 bytes");
  EXPECT_TRUE(buf.empty());

  // Also when the long line arrives whole in one chunk.
  auto whole = feed_lines(buf, bytes(big + "yy\n"));
  ASSERT_FALSE(whole.has_value());
  // A line of exactly the limit, finished, is read (and skipped as invalid here).
  auto fine = feed_lines(buf, bytes(big + "\n"));
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(fine->empty());
}

constexpr std::size_t kKiB = 1024;

// An output record line of exactly `len` bytes, without its line feed.
std::string output_line(std::size_t len) {
  std::string line = R"({"kind":"output","seq":1,"data_b64":")";
  line.resize(len - 2, 'A');
  return line + "\"}";
}

// A line holds room once it grows past 64 KiB, taken in doublings, and gives it back when it
// ends; one of exactly 64 KiB takes none, one of exactly the limit one whole text's.
TEST(NdjsonFeed, LongLineHoldsRoomUntilItEnds) {
  struct Case {
    std::size_t len;
    std::size_t chunk;
    std::size_t room;  // held before the line feed
  };
  const Case cases[] = {
      {json::kUngatedText, 4096, 0},
      {json::kUngatedText + 1, 4096, 128 * kKiB},
      {300000, 1, 512 * kKiB},  // a byte at a time
      {kMaxLine, 1 << 20, kMaxLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string line = output_line(c.len);
    LineBuffer buf("peer");
    for (std::size_t at = 0; at < line.size(); at += c.chunk) {
      ASSERT_TRUE(feed(buf, std::string_view(line).substr(at, c.chunk)).empty());
    }
    EXPECT_EQ(buf.size(), c.len);
    EXPECT_EQ(buf.room(), c.room);
    EXPECT_EQ(json::held_room_in_use(), c.room);
    EXPECT_EQ(buf.deadline().has_value(), c.room != 0);
    auto got = feed(buf, "\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<R::Output>(got[0].v).data_b64.size(), c.len - 39);
    EXPECT_TRUE(buf.empty());
    EXPECT_FALSE(buf.deadline().has_value());
    EXPECT_EQ(json::held_room_in_use(), 0u);
  }
}

TEST(NdjsonFeed, LongLineUnfinishedPastItsBoundIsAnError) {
  LineBuffer buf("peer", std::chrono::milliseconds(1));
  EXPECT_TRUE(feed(buf, std::string(json::kUngatedText + 1, ' ')).empty());
  ASSERT_TRUE(buf.deadline().has_value());
  std::this_thread::sleep_until(*buf.deadline() + std::chrono::milliseconds(1));
  auto r = feed_lines(buf, bytes(" \n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, platform::IoErrorKind::InvalidData);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(json::held_room_in_use(), 0u);
  // A short line in waiting has no bound.
  EXPECT_TRUE(feed(buf, std::string(json::kUngatedText, ' ')).empty());
  EXPECT_FALSE(buf.deadline().has_value());
}

// A line that grows past 64 KiB waits for its room (its caller reading nothing meanwhile);
// short lines on other streams never wait.
TEST(NdjsonFeed, LongLineWaitsForItsRoomShortOnesNever) {
  std::vector<json::HeldRoom> full;
  for (std::size_t i = 0; i < json::kHeldTextBudget / json::kMaxHeldText; ++i) full.emplace_back(json::kMaxHeldText);
  LineBuffer waiting("peer");
  EXPECT_TRUE(feed(waiting, std::string(json::kUngatedText, ' ')).empty());  // not past it yet
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    EXPECT_TRUE(feed(waiting, " ").empty());
    fed = true;
  });
  const auto until = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(10));
  while (json::held_room_waiting() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(json::held_room_waiting(), 1u);

  LineBuffer other("peer");
  const std::string record = encode_record({R::Size{1, 2}});
  EXPECT_EQ(feed(other, record + record.substr(0, 5)).size(), 1u);
  EXPECT_EQ(feed(other, record.substr(5)).size(), 1u);
  EXPECT_FALSE(fed.load());

  full.pop_back();
  feeder.join();
  EXPECT_EQ(waiting.room(), 128 * kKiB);
  EXPECT_EQ(waiting.size(), json::kUngatedText + 1);
}

}  // namespace
}  // namespace kiv::net::ndjson
