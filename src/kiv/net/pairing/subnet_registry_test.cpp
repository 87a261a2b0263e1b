/*
 * Exercises the subnet registry as a JSON document: reading and writing its text, evicting
 * instances, saving and loading by name, and the clean-up after a machine comes back with a new
 * key. The document tests work on strings alone, while the file tests use a temporary directory,
 * reached through KIV_HOME or passed in as a path. Registries are built by hand from inst() and
 * machine(), turned into text and compared after being read back. In the re-key test the roster,
 * the captured lines and the repair list carry over from the first run to the second, so later
 * expectations depend on earlier calls.
 */
#include "kiv/net/pairing/subnet_registry.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::net {
namespace {

// Sixty-four equal characters each, so the eight-character prefix of either is plain to see and
// the two differ from the first character on.
const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');

// An instance with only its required members.
Instance inst(std::string node) {
  // The status keeps its default, which the full round trip below expects to be written as Active.
  // The optional members stay unset and so do not appear in the text.
  Instance i;
  i.node = std::move(node);
  i.epoch = 1;
  return i;
}

TEST(RegistryDocument, EmptyAndMinimalForms) {
  // Both top-level members may be absent on input but are written on output, so {} does not come
  // back as {}.
  auto empty = SubnetRegistry::deserialize("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->by_id.empty());
  EXPECT_TRUE(empty->node_labels.empty());
  EXPECT_EQ(empty->serialize(), R"({"by_id":{},"node_labels":{}})");

  const std::string minimal = R"({"by_id":{"x":[{"node":"n","status":"Dormant","epoch":3}]},"node_labels":{}})";
  auto reg = SubnetRegistry::deserialize(minimal);
  ASSERT_TRUE(reg.has_value()) << reg.error().text();
  const Instance& i = reg->by_id.at("x").at(0);
  EXPECT_EQ(i, (Instance{.node = "n", .status = Status::Dormant, .epoch = 3, .resources = {}, .last_active_ms = {},
                         .shell_adapters = {}, .node_label = {}, .machine_id = {}, .endpoint_type = {}}));
  // Comparing the text byte for byte also fixes the order of the members and shows that unset ones
  // are left out.
  EXPECT_EQ(reg->serialize(), minimal);

  // Nulls for optional members read as none and are not written back.
  auto nulls = SubnetRegistry::deserialize(
      R"({"by_id":{"x":[{"node":"n","status":"Offline","epoch":3,"resources":null,"machine_id":null,"other":1}]}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  // The unknown member "other" is skipped, not refused, and is lost on writing. The absent
  // node_labels comes back as an empty object.
  EXPECT_EQ(nulls->serialize(), R"({"by_id":{"x":[{"node":"n","status":"Offline","epoch":3}]},"node_labels":{}})");
}

TEST(RegistryDocument, FullRoundTripInByteOrder) {
  SubnetRegistry reg;
  Instance full{.node = kNodeA, .status = Status::Suspended, .epoch = 9, .resources = "gpu", .last_active_ms = 1700,
                .shell_adapters = {"bash", "pwsh"}, .node_label = "desk", .machine_id = "m-1", .endpoint_type = "shell"};
  // "a" goes in before "B", so the order in the text has to come from comparing the keys and not
  // from the order of insertion.
  reg.by_id["a"] = {inst(kNodeB)};
  reg.by_id["B"] = {full};
  reg.node_labels[kNodeB] = NodeLabel{"laptop", 2};
  const std::string text = reg.serialize_pretty();
  // "B" (0x42) before "a" (0x61); two spaces per level; no line break at the end.
  EXPECT_EQ(text, "{\n"
                  "  \"by_id\": {\n"
                  "    \"B\": [\n"
                  "      {\n"
                  "        \"node\": \"" + kNodeA + "\",\n"
                  "        \"status\": \"Suspended\",\n"
                  "        \"epoch\": 9,\n"
                  "        \"resources\": \"gpu\",\n"
                  "        \"last_active_ms\": 1700,\n"
                  "        \"shell_adapters\": [\n"
                  "          \"bash\",\n"
                  "          \"pwsh\"\n"
                  "        ],\n"
                  "        \"node_label\": \"desk\",\n"
                  "        \"machine_id\": \"m-1\",\n"
                  "        \"endpoint_type\": \"shell\"\n"
                  "      }\n"
                  "    ],\n"
                  "    \"a\": [\n"
                  "      {\n"
                  "        \"node\": \"" + kNodeB + "\",\n"
                  "        \"status\": \"Active\",\n"
                  "        \"epoch\": 1\n"
                  "      }\n"
                  "    ]\n"
                  "  },\n"
                  "  \"node_labels\": {\n"
                  "    \"" + kNodeB + "\": {\n"
                  "      \"label\": \"laptop\",\n"
                  "      \"epoch\": 2\n"
                  "    }\n"
                  "  }\n"
                  "}");
  auto back = SubnetRegistry::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, reg);
  EXPECT_EQ(registry_by_id_iter(*back), (std::vector<std::string_view>{"B", "a"}));
  EXPECT_EQ(registry_instances_of(*back, "B").size(), 1u);
  // An unknown id gives an empty result, so a caller need not check for the id first.
  EXPECT_TRUE(registry_instances_of(*back, "zz").empty());
}

TEST(RegistryDocument, ArrayFormAndRepeatedMapKeys) {
  // A struct may also be given as an array of its members in order. Trailing optional members can
  // be left off: the first instance stops after resources and the second after epoch, while two
  // elements are too few, as ReaderTexts shows.
  auto reg = SubnetRegistry::deserialize(R"({"by_id":{"x":[["n","Active",4,"r"]],"x":[["m","Active",5]]},
                                             "node_labels":{"n":["l",1]}})");
  ASSERT_TRUE(reg.has_value()) << reg.error().text();
  // The later value of a repeated map key is kept.
  ASSERT_EQ(reg->by_id.at("x").size(), 1u);
  // The second list replaces the first as a whole. Nothing is merged, so node "n" is gone.
  EXPECT_EQ(reg->by_id.at("x")[0].node, "m");
  EXPECT_EQ(reg->node_labels.at("n"), (NodeLabel{"l", 1}));
}

TEST(RegistryDocument, ReaderTexts) {
  struct Case {
    std::string_view text;
    std::string message;  // the reader's text without its position
  };
  // Repeated members of a struct are errors, and by_id itself counts as one, whereas a repeated id
  // inside by_id is accepted as shown above. Variant names are case-sensitive, so "active" is
  // refused. The array ["n","Active"] lacks its epoch, and the message names all nine elements
  // although three would be enough.
  const Case cases[] = {
      {R"({"by_id":{"x":[{"status":"Active","epoch":1}]}})", "missing field `node`"},
      {R"({"node_labels":{"n":{"label":"l"}}})", "missing field `epoch`"},
      {R"({"by_id":{"x":[{"node":"n","status":"active","epoch":1}]}})",
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {R"({"by_id":{"x":[{"node":"n","node":"m","status":"Active","epoch":1}]}})", "duplicate field `node`"},
      {R"({"by_id":{},"by_id":{}})", "duplicate field `by_id`"},
      {R"({"by_id":{"x":[["n","Active"]]}})", "invalid length 2, expected struct Instance with 9 elements"},
      {R"({"node_labels":{"n":["l"]}})", "invalid length 1, expected struct NodeLabel with 2 elements"},
      {R"({"by_id":{"x":["n"]}})", "invalid type: string \"n\", expected struct Instance"},
      {R"({"by_id":{"x":[{"node":"n","status":"Active","epoch":-1}]}})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = SubnetRegistry::deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_TRUE(r.error().pos.has_value());
  }
}

TEST(RegistryEvict, NodesIdsAndLabels) {
  SubnetRegistry reg;
  // kNodeA stands twice under one id and once under another, so the eviction count below can tell
  // instances (3) from ids (2) and from distinct nodes (1).
  reg.by_id["one"] = {inst(kNodeA), inst(kNodeB), inst(kNodeA)};
  reg.by_id["two"] = {inst(kNodeA)};
  reg.by_id["three"] = {};
  reg.node_labels[kNodeA] = NodeLabel{"a", 1};

  // An empty list evicts nothing but still drops the empty id.
  EXPECT_EQ(reg.evict_nodes({}), 0u);
  EXPECT_EQ(registry_by_id_iter(reg), (std::vector<std::string_view>{"one", "two"}));

  const std::vector<std::string> gone{kNodeA, "unknown"};
  // Two instances go from "one" and one from "two", which makes 3; the unknown node adds nothing.
  // "two" is left empty and its id is dropped with it.
  EXPECT_EQ(reg.evict_nodes(gone), 3u);
  EXPECT_EQ(registry_by_id_iter(reg), (std::vector<std::string_view>{"one"}));
  EXPECT_EQ(reg.by_id.at("one"), (std::vector<Instance>{inst(kNodeB)}));
  // Eviction removes instances only. The label of an evicted node stays in node_labels.
  EXPECT_TRUE(reg.node_labels.contains(kNodeA));

  // The predicate names what to keep, while the result counts what was removed. Losing its last
  // instance removes the id "one" as well.
  EXPECT_EQ(reg.retain_instances([](const Instance& i) { return i.node != kNodeB; }), 1u);
  EXPECT_TRUE(reg.by_id.empty());
}

TEST(RegistryShortPrefix, CountsCharacters) {
  EXPECT_EQ(short_prefix(kNodeA), std::string(8, 'a'));
  EXPECT_EQ(short_prefix("abcde"), "abcde");
  EXPECT_EQ(short_prefix(""), "");
  EXPECT_EQ(short_prefix("12345678"), "12345678");
  // Seven two-byte characters, one of three bytes, one of four and an x. Eight characters end
  // after the three-byte one, at 7 * 2 + 3 = 17 bytes; a cut at eight bytes would keep only four
  // characters.
  EXPECT_EQ(short_prefix("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x82\xac");
}

TEST(RegistryFile, NamesThatLeaveTheDirectoryAreRefused) {
  // The explicit length 3 keeps the NUL inside the view. Built from the literal alone, the view
  // would stop at "a", an ordinary name.
  for (std::string_view bad : {std::string_view("."), std::string_view(".."), std::string_view("a/b"),
                               std::string_view("..\\x"), std::string_view("a\0b", 3), std::string_view("/etc")}) {
    auto p = registry_document_path(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().kind, platform::IoErrorKind::InvalidInput);
    EXPECT_FALSE(save_registry(bad, SubnetRegistry{}).has_value());
  }
}

TEST(RegistryFile, SaveAndLoad) {
  store::testing::TempDir home;
  store::testing::ScopedEnv env;
  // Set before the first load or save, because those calls are given a name and no directory.
  env.set("KIV_HOME", home.path().string());
  auto dir = store::registry_dir();
  ASSERT_TRUE(dir.has_value());
  std::filesystem::create_directories(*dir);

  // The directory exists by now, so NotFound speaks of the document and not of its directory.
  auto missing = load_registry("home");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, platform::IoErrorKind::NotFound);

  SubnetRegistry reg;
  reg.by_id["id"] = {inst(kNodeA)};
  ASSERT_TRUE(save_registry("home", reg).has_value());
  auto path = registry_document_path("home");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, *dir / "home.json");
  // The file holds the indented form, not the compact one of serialize().
  EXPECT_EQ(store::read_to_string(*path).value(), reg.serialize_pretty());
  EXPECT_EQ(load_registry("home").value(), reg);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*dir), std::filesystem::directory_iterator()), 1);

  // A damaged document must be told apart from an absent one: InvalidData here, NotFound above.
  ASSERT_TRUE(store::write_file(*path, "{not json").has_value());
  auto bad = load_registry("home");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, platform::IoErrorKind::InvalidData);
}

// ---- upkeep after pairing ----

void write_file(const std::filesystem::path& p, std::string_view text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller reads the file. Binary mode keeps the line breaks as they are.
  std::ofstream(p, std::ios::binary) << text;
}

// Passing nullopt leaves the label or the machine id unset, which gives the re-key test an
// instance that matches only in part.
Instance machine(std::string node, std::optional<std::string> label, std::optional<std::string> mid) {
  Instance i = inst(std::move(node));
  i.node_label = std::move(label);
  i.machine_id = std::move(mid);
  return i;
}

TEST(RegistryRekey, EvictsOnlyOlderKeysOfTheSameMachine) {
  store::testing::TempDir dir;
  // old1 and old2 are earlier keys of machine m-1 and fresh is its new one. holder is passed as
  // the last argument and must be spared, as must other, which never matches in full.
  const std::string old1(64, '1'), old2(64, '2'), fresh(64, 'f'), holder(64, 'h'), other(64, 'o');
  SubnetRegistry reg;
  // An instance goes only if its label and its machine id both match and its key is neither fresh
  // nor holder. other has the right label without an id under "x", and the right id under another
  // label in "z", so it stays in both.
  reg.by_id["x"] = {machine(old1, "desk", "m-1"), machine(fresh, "desk", "m-1"), machine(other, "desk", std::nullopt)};
  reg.by_id["y"] = {machine(old1, "desk", "m-1"), machine(holder, "desk", "m-1")};
  reg.by_id["z"] = {machine(old2, "desk", "m-1"), machine(other, "laptop", "m-1")};
  // A subnet name with a dot: the document is a.b.json.
  write_file(dir.path() / "a.b.json", reg.serialize_pretty());

  store::RosterStore roster;
  diag::Capture lines;
  auto out = evict_rekeyed_instances(roster, "a.b", fresh, "desk", "m-1", dir.path(), holder);
  // old1 is evicted from both "x" and "y" but reported once: the result lists keys, not instances.
  EXPECT_EQ(out, (std::vector<RekeyEviction>{{"desk", "m-1", old1, fresh}, {"desk", "m-1", old2, fresh}}));
  // Tombstoned once each, stamped in milliseconds.
  ASSERT_EQ(roster.tombstones.size(), 2u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, old1);
  EXPECT_EQ(roster.tombstones[0].subnet, "a.b");
  // Present-day Unix time has ten digits in seconds and thirteen in milliseconds, so a bound of
  // 10^12 tells the units apart.
  EXPECT_GT(std::stoull(roster.tombstones[0].stamp), 1'000'000'000'000ull);
  ASSERT_EQ(lines.lines().size(), 2u);
  // Keys are cut to eight characters. The id m-1 is shorter and stays whole, yet the ellipsis
  // still follows it.
  EXPECT_EQ(lines.lines()[0], "MACHINE_REKEYED:a.b machine 'desk' (id m-1…): last seen as 11111111…, now presents "
                              "ffffffff… (roster tombstoned — awareness only, not a block)");

  // The new key, the holder's own, a label alone and a label without an id all stay.
  auto after = SubnetRegistry::deserialize(*store::read_to_string(dir.path() / "a.b.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->by_id.at("x"), (std::vector<Instance>{machine(fresh, "desk", "m-1"), machine(other, "desk", std::nullopt)}));
  EXPECT_EQ(after->by_id.at("y"), (std::vector<Instance>{machine(holder, "desk", "m-1")}));
  EXPECT_EQ(after->by_id.at("z"), (std::vector<Instance>{machine(other, "laptop", "m-1")}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.b.json.tmp"));

  // A second run later: the repair list keeps both runs' keys, sorted; the joiner's label is
  // the joiner's word, escaped in the line.
  const std::string old0(64, '0');
  // Replaces the whole content, so old1 and old2 can be in the final repair list only if the first
  // run's file was read and extended. In the label the hex escape ends before "s", which is no hex
  // digit: the text is "de", ESC, "sk".
  reg.by_id = {{"w", {machine(old0, "de\x1bsk", "m-1")}}};
  write_file(dir.path() / "a.b.json", reg.serialize_pretty());
  EXPECT_EQ(evict_rekeyed_instances(roster, "a.b", fresh, "de\x1bsk", "m-1", dir.path(), holder).size(), 1u);
  // The capture still holds the two lines of the first run, so the new one is at index 2.
  ASSERT_EQ(lines.lines().size(), 3u);
  EXPECT_TRUE(lines.lines()[2].starts_with("MACHINE_REKEYED:a.b machine 'de\\x1bsk' (id m-1…)")) << lines.lines()[2];
  EXPECT_EQ(*store::read_to_string(dir.path() / "repair-evict.meta"),
            "[\n  \"" + old0 + "\",\n  \"" + old1 + "\",\n  \"" + old2 + "\"\n]");
}

TEST(RegistryRekey, NothingToReadChangesNothing) {
  store::testing::TempDir dir;
  store::RosterStore roster;
  const std::string fresh(64, 'f');
  // No document, one that is not JSON, and a name that leaves the directory: in each case the
  // caller gets an empty list instead of an error.
  for (std::string_view subnet : {"missing", "bad", "../up"}) {
    write_file(dir.path() / "bad.json", "{not json");
    EXPECT_TRUE(evict_rekeyed_instances(roster, subnet, fresh, "desk", "m-1", dir.path(), "").empty()) << subnet;
  }
  // With nothing evicted, no tombstone is added and no repair list is created, not even an empty
  // one.
  EXPECT_TRUE(roster.tombstones.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "repair-evict.meta"));
}

TEST(RegistryRekey, AFailedRenameLeavesTheTemporaryFile) {
  store::testing::TempDir dir;
  // A directory with content cannot be renamed over.
  std::filesystem::create_directories(dir.path() / "repair-evict.meta" / "busy");
  EXPECT_FALSE(write_json_atomic(dir.path() / "repair-evict.meta", "[]"));
  // The last extension is replaced, not extended: repair-evict.meta is written through
  // repair-evict.json.tmp. The text is complete there, since only the rename failed.
  EXPECT_EQ(*store::read_to_string(dir.path() / "repair-evict.json.tmp"), "[]");
}

}  // namespace
}  // namespace kiv::net
