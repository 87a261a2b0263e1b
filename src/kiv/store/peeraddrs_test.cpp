/*
 * Runs the address store against real files in temporary directories. The tests go mostly through
 * record_peer_addr, then read the text, the inode or a freshly loaded store to see what reached
 * the disk. One table tests json_same by itself.
 */
#include "kiv/store/peeraddrs.hpp"

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

json::Value v(std::string_view text) { return json::parse(text).value(); }

TEST(PeerAddrs, RecordCreatesSortsAndReplaces) {
  TempDir tmp;
  auto path = tmp.path() / "identity" / "peer-addrs.json";
  // The identity directory does not exist yet, so the save has to create it.
  ASSERT_TRUE(record_peer_addr(path, "bb", v(R"({"id":"b","addrs":["1.2.3.4:5"]})")));
  ASSERT_TRUE(record_peer_addr(path, "aa", v(R"({"id":"a"})")));
  // "bb" was recorded first but prints second, because the map orders node ids. Inside an address
  // the members keep the order they came in: "id" stays before "addrs".
  EXPECT_EQ(read_to_string(path).value(),
            "{\n  \"addrs\": {\n    \"aa\": {\n      \"id\": \"a\"\n    },\n"
            "    \"bb\": {\n      \"id\": \"b\",\n      \"addrs\": [\n        \"1.2.3.4:5\"\n      ]\n"
            "    }\n  }\n}");
  ASSERT_TRUE(record_peer_addr(path, "bb", v(R"({"id":"b2"})")));
  auto store = PeerAddrStore::load_from(path);
  EXPECT_EQ(json::dump_compact(store.addrs.at("bb")), R"({"id":"b2"})");
  EXPECT_EQ(json::dump_compact(store.addrs.at("aa")), R"({"id":"a"})");
}

TEST(PeerAddrs, AnEqualAddressWritesNothing) {
  TempDir tmp;
  auto path = tmp.path() / "peer-addrs.json";
  ASSERT_TRUE(record_peer_addr(path, "aa", v(R"({"id":"a","p":[1,2]})")));
  // A replacement is a new file: the same inode means nothing was written.
  auto before = file_metadata(path).value();
  ASSERT_TRUE(record_peer_addr(path, "aa", v(R"({"p":[1,2],"id":"a"})")));
  auto after = file_metadata(path).value();
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  ASSERT_TRUE(record_peer_addr(path, "aa", v(R"({"p":[1,3],"id":"a"})")));
  EXPECT_NE(file_metadata(path)->st_ino, before.st_ino);

  PeerAddrStore store = PeerAddrStore::load_from(path);
  EXPECT_FALSE(store.set_addr("aa", v(R"({"id":"a","p":[1,3]})")));
  // Each accepted call changes the stored value, so the next line compares with [3,1], no longer
  // with [1,3].
  EXPECT_TRUE(store.set_addr("aa", v(R"({"p":[3,1],"id":"a"})")));    // array order counts
  EXPECT_TRUE(store.set_addr("aa", v(R"({"p":[3.0,1],"id":"a"})")));  // 3.0 is not 3
}

TEST(PeerAddrs, Sameness) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // 1e0 equals 1.0 because both parse as floating point, while 1 and 1.0 differ in kind.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"d":3,"c":2},"a":1})", true},
      {"1", "1.0", false},
      {"1e0", "1.0", true},
      {"-1", "18446744073709551615", false},
      {"18446744073709551615", "18446744073709551615", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"null", "false", false},
      {R"(["x"])", R"("x")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_same(v(c.a), v(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(PeerAddrs, OtherKeysDropAndADamagedFileIsKept) {
  TempDir tmp;
  auto path = tmp.path() / "peer-addrs.json";
  // "other" is not a field of the schema, so the save below leaves it out.
  ASSERT_TRUE(write_file(path, R"({"other":1,"addrs":{"aa":1,"aa":2}})"));
  auto store = PeerAddrStore::load_from(path);
  EXPECT_EQ(store.addrs.at("aa"), 2);  // a repeated map key keeps its last value
  ASSERT_TRUE(store.save_to(path));
  EXPECT_EQ(read_to_string(path).value(), "{\n  \"addrs\": {\n    \"aa\": 2\n  }\n}");

  // A repeated record field counts as damage, unlike the repeated map key above.
  ASSERT_TRUE(write_file(path, R"({"addrs":{"cc":1},"addrs":{}})"));
  diag::Capture cap;
  ASSERT_TRUE(record_peer_addr(path, "dd", v("4")));
  // Only "dd" is there: "cc" from the damaged file is not merged into the new one.
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs.size(), 1u);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.lines()[0].starts_with("PEER_ADDR_STORE: "));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    aside += e.path().filename().string().starts_with("peer-addrs.json.corrupt-");
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace kiv::store
