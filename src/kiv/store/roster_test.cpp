/*
 * These tests pin down how RosterStore merges, overwrites and deletes entries in memory, and how
 * it loads and saves its JSON file. The in-memory cases build members through one helper and check
 * the lists after each call. The file cases work under a TempDir: they write or omit a file, load
 * it, save it back and compare the text or the reloaded store. Throughout, a member is identified
 * by its key together with its subnet.
 */
#include "kiv/store/roster.hpp"

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

// Fills the fields no test varies with fixed values, so two entries differ only in what the caller
// passes. The initialiser is positional and depends on the field order of RosterEntry.
RosterEntry entry(std::string key, std::string subnet, std::uint64_t epoch, std::string label = "l") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m", std::nullopt, "1", epoch};
}

TEST(Roster, MissingFileSavesBothEmptyLists) {
  TempDir tmp;
  // The parent directory does not exist either, so the load must accept a missing path and the
  // save must create it.
  auto path = tmp.path() / "identity" / "roster.json";
  auto r = RosterStore::load_from(path);
  EXPECT_TRUE(r.members.empty());
  EXPECT_TRUE(r.tombstones.empty());
  ASSERT_TRUE(r.save_to(path));
  EXPECT_EQ(read_to_string(path).value(), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST(Roster, MergeByLeaseEpoch) {
  RosterStore r;
  EXPECT_EQ(r.merge_member(entry("k", "s", 0)), MergeOutcome::Inserted);
  // Equal epochs keep the stored entry even though the label differs; only a higher epoch, as in
  // the next merge, replaces it.
  EXPECT_EQ(r.merge_member(entry("k", "s", 0, "other")), MergeOutcome::Unchanged);
  auto newer = entry("k", "s", 1, "new");
  // The address makes the full comparison below show that the whole entry was taken over, not just
  // its label and epoch.
  newer.address = json::parse(R"({"id":"x"})").value();
  EXPECT_EQ(r.merge_member(newer), MergeOutcome::Replaced);
  EXPECT_EQ(r.members.at(0), newer);
  EXPECT_EQ(r.merge_member(entry("k", "s", 1, "same-epoch")), MergeOutcome::Unchanged);
  EXPECT_EQ(r.members.at(0).label, "new");

  EXPECT_EQ(r.merge_member(entry("k", "t", 0)), MergeOutcome::Inserted);  // same key, other subnet
  EXPECT_EQ(r.for_subnet("t").first.size(), 1u);
  EXPECT_EQ(r.for_subnet("s").first.at(0).label, "new");

  // The largest 64-bit epoch must still count as equal to itself. A comparison that added one to
  // the stored epoch would wrap to 0 and take the second entry as newer.
  RosterStore max;
  max.merge_member(entry("k", "s", 18446744073709551615ull));
  EXPECT_EQ(max.merge_member(entry("k", "s", 18446744073709551615ull, "x")), MergeOutcome::Unchanged);
}

TEST(Roster, PutMemberReplacesInPlaceWhateverTheEpoch) {
  RosterStore r;
  r.merge_member(entry("a", "s", 5));
  r.merge_member(entry("b", "s", 5));
  // Epoch 1 is below the stored 5, yet the entry is overwritten, and it keeps index 0 instead of
  // moving behind "b".
  r.put_member("s", "a", "relabelled", "mid", std::nullopt, "2", 1);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].pubkey_hex, "a");
  EXPECT_EQ(r.members[0].label, "relabelled");
  EXPECT_EQ(r.members[0].lease_epoch, 1u);
  // The same key under another subnet is a separate member, so the list grows from 2 to 3.
  r.put_member("s2", "a", "", "", std::nullopt, "3", 0);
  EXPECT_EQ(r.members.size(), 3u);
}

TEST(Roster, TombstonesTakeTheSubnetFirst) {
  RosterStore r;
  r.add_tombstone("sub", "key", "100");
  // A second tombstone for the same pair is dropped and the first stamp, "100", stays.
  r.add_tombstone("sub", "key", "200");
  ASSERT_EQ(r.tombstones.size(), 1u);
  EXPECT_EQ(r.tombstones[0], (Tombstone{"key", "sub", "100"}));
  EXPECT_TRUE(r.has_tombstone("sub", "key"));
  // Both arguments are strings, so the compiler cannot catch a swap. The calls take the subnet
  // first while the struct stores the key first.
  EXPECT_FALSE(r.has_tombstone("key", "sub"));
  EXPECT_FALSE(r.clear_tombstone("key", "sub"));

  r.tombstones.push_back(Tombstone{"other", "sub", "1"});
  r.tombstones.push_back(Tombstone{"key", "sub", "300"});  // a hand-edited duplicate
  // Clearing removes every match, not just the first: of three tombstones, the two for this pair
  // go and "other" remains.
  EXPECT_TRUE(r.clear_tombstone("sub", "key"));
  ASSERT_EQ(r.tombstones.size(), 1u);
  EXPECT_EQ(r.tombstones[0].pubkey_hex, "other");
  EXPECT_FALSE(r.clear_tombstone("sub", "key"));
}

TEST(Roster, FileRoundTripKeepsAddressesAndDropsNulls) {
  TempDir tmp;
  auto path = tmp.path() / "roster.json";
  // The input puts tombstones before members and writes a tombstone as an array, so neither key
  // order nor the object form may matter to the reader.
  ASSERT_TRUE(write_file(path, R"({"tombstones":[["k","s","9"]],"members":[
    {"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","address":{"z":[1,{"b":2}],"a":null},
     "last_seen":"1","lease_epoch":3},
    {"pubkey_hex":"b","subnet":"s","label":"","machine_id":"","address":null,"last_seen":"1",
     "lease_epoch":0}]})"));
  auto r = RosterStore::load_from(path);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[1].address, std::nullopt);
  ASSERT_TRUE(r.save_to(path));
  auto text = read_to_string(path).value();
  EXPECT_NE(text.find("      \"address\": {\n        \"z\": [\n          1,\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"address\": null"), std::string::npos);
  // The second member's null address was left out of the saved text, and its absence must read
  // back as the same empty value.
  EXPECT_EQ(RosterStore::load_from(path), r);
  // Only a member's own null address is dropped; a null inside an address is data and survives, as
  // does the order of "z" before "a".
  EXPECT_EQ(json::dump_compact(*r.members[0].address), R"({"z":[1,{"b":2}],"a":null})");
}

TEST(Roster, DamagedFileLosesNothingOnSave) {
  TempDir tmp;
  auto path = tmp.path() / "roster.json";
  const std::string text = R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"",)"
                           R"("last_seen":"1"}],"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"1"}]})";
  ASSERT_TRUE(write_file(path, text));
  auto r = RosterStore::load_from(path);
  EXPECT_TRUE(r.tombstones.empty());  // lease_epoch missing: the whole file is unreadable
  r.add_tombstone("s", "new", "2");
  // The capture has to be in place before the save, because it is the save that emits the
  // diagnostic line.
  diag::Capture cap;
  ASSERT_TRUE(r.save_to(path));
  // The saved file holds just the new tombstone; the old one is not merged in and lives on in the
  // copy set aside.
  EXPECT_EQ(RosterStore::load_from(path).tombstones.size(), 1u);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("roster.json.corrupt-")) {
      kept = read_to_string(e.path()).value() == text;
    }
  }
  EXPECT_TRUE(kept);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.lines()[0].starts_with("ROSTER_STORE: "));
}

}  // namespace
}  // namespace kiv::store
