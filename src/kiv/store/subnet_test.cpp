/*
 * Exercises the subnet store against real files in a scratch directory. The fixture points
 * KIV_HOME at that directory, so load and save resolve their path there, and tests write or
 * inspect the same file directly. Covered are the written layout and mode, lookup and editing,
 * tolerant reading, hex conversion, and what a save does after a damaged load or with an unusable
 * path.
 */
#include "kiv/store/subnet.hpp"

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Bytes step by 13 and wrap at 256, so neighbours differ: seed_of(0) starts 00 0d 1a, while
// seed_of(200) goes from 252 to 9.
SubnetSeed seed_of(std::uint8_t first) {
  SubnetSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i * 13);
  return s;
}

// Sorted because directory iteration has no fixed order; a plain file name then comes before the
// same name with a suffix.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Subnets : public ::testing::Test {
 protected:
  // The other home variables are cleared first so the developer's environment cannot take part.
  // env is declared after tmp, so the variables are restored before the directory is removed.
  Subnets() { env.clear_home().set("KIV_HOME", tmp.path().string()); }
  fs::path file() const { return tmp.path() / "identity" / "subnet.json"; }
  std::string text() const { return read_to_string(file()).value(); }
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(Subnets, MissingFileIsEmptyAndSavesAsEmptyList) {
  auto store = SubnetStore::load();
  EXPECT_TRUE(store.subnets.empty());
  // The identity directory does not exist yet, so this save has to create it too.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(text(), "{\n  \"subnets\": []\n}");
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(file_metadata(file())->st_mode & 0777, 0600u);
}

TEST_F(Subnets, CreateFindSeedAndRoundTrip) {
  SubnetStore store;
  auto rec = store.create("home", seed_of(0), 7);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get().seed_hex.size(), 40u);
  // The first two bytes are 0 and 13, hence 00 and 0d.
  EXPECT_EQ(rec->get().seed_hex.substr(0, 4), "000d");
  EXPECT_FALSE(rec->get().hide_new_endpoints);
  EXPECT_NE(rec->get().created, "0");

  // A different seed and epoch, so the seed check below would notice if the refused create had
  // overwritten the record.
  auto again = store.create("home", seed_of(1), 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "subnet already exists: home");
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.find("home")->seed(), seed_of(0));
  EXPECT_EQ(store.find("HOME"), nullptr);

  ASSERT_TRUE(store.create("work", seed_of(2), 1));
  ASSERT_TRUE(store.save());
  auto loaded = SubnetStore::load();
  EXPECT_EQ(loaded.subnets, store.subnets);
  EXPECT_EQ(text().back(), '}');
  // Index 1 is right after the opening brace, which pins the key order and the two-space
  // indentation.
  EXPECT_EQ(text().find("\n  \"subnets\": [\n    {\n      \"name\": \"home\",\n"), 1u);

  loaded.retain_subnets([](const SubnetRecord& r) { return r.name == "work"; });
  ASSERT_EQ(loaded.subnets.size(), 1u);
  loaded.retain_subnets([](const SubnetRecord&) { return false; });
  EXPECT_TRUE(loaded.subnets.empty());
}

TEST_F(Subnets, CarriesOptionalFieldsAndDropsUnknownKeys) {
  ASSERT_TRUE(create_dir_all(file().parent_path()));
  // The third record is an array, read by position in the schema's field order; its missing last
  // element takes the default. The short seed_hex values load because only seed() checks their
  // length.
  ASSERT_TRUE(write_file(file(), R"({"subnets":[
    {"name":"a","seed_hex":"00","epoch":1,"created":"5","x":1},
    {"name":"b","seed_hex":"00","epoch":2,"created":"6","prev_seed_hex":"p","user":"u",
     "hide_new_endpoints":true},
    ["c","00",3,null,null,"7"]]})"));
  auto store = SubnetStore::load();
  ASSERT_EQ(store.subnets.size(), 3u);
  EXPECT_EQ(store.subnets[0].prev_seed_hex, std::nullopt);
  EXPECT_FALSE(store.subnets[0].hide_new_endpoints);
  EXPECT_EQ(store.subnets[1].user, "u");
  EXPECT_TRUE(store.subnets[1].hide_new_endpoints);
  EXPECT_EQ(store.subnets[2].created, "7");
  ASSERT_TRUE(store.save());
  auto t = text();
  EXPECT_EQ(t.find("\"x\""), std::string::npos);
  EXPECT_EQ(t.find("\"prev_seed_hex\""), t.rfind("\"prev_seed_hex\""));  // only b has one
  EXPECT_EQ(SubnetStore::load().subnets, store.subnets);
}

TEST_F(Subnets, SeedHex) {
  // Starting at 200 (c8) gives hex with letters, so upper-casing really changes the text.
  auto seed = seed_of(200);
  auto hex = seed_to_hex(seed);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(seed_from_hex(upper), seed);
  // The first two have 38 and 42 digits and fail on length; the last two have 40 characters and
  // reach the digit check.
  for (std::string bad : {hex.substr(0, 38), hex + "00", hex.substr(0, 39) + "g", std::string(40, ' ')}) {
    EXPECT_EQ(seed_from_hex(bad), std::nullopt) << bad;
  }
}

TEST_F(Subnets, DamagedFileIsMovedAsideBeforeTheFirstSave) {
  ASSERT_TRUE(create_dir_all(file().parent_path()));
  // Well-formed JSON of the wrong shape, since epoch is a string; the other input is cut off. The
  // seed text is a marker to search for in the diagnostic.
  const std::string damaged = R"({"subnets":[{"name":"a","seed_hex":"feedface","epoch":"1","created":"5"}]})";
  for (const std::string& bad : {damaged, std::string("{\"subnets\":[")}) {
    ASSERT_TRUE(write_file(file(), bad));
    auto store = SubnetStore::load();
    EXPECT_TRUE(store.subnets.empty());
    EXPECT_TRUE(store.guard.loaded_corrupt());
    ASSERT_TRUE(store.create("n", seed_of(0), 1));
    diag::Capture cap;
    ASSERT_TRUE(store.save());
    ASSERT_TRUE(store.save());  // a second save does not move the new file aside
    // Two names also show that the replacement left no temporary file. The moved copy is deleted
    // after each round so the next one counts from the same start.
    auto names = entries(file().parent_path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "subnet.json");
    EXPECT_TRUE(names[1].starts_with("subnet.json.corrupt-")) << names[1];
    EXPECT_EQ(read_to_string(file().parent_path() / names[1]).value(), bad);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(cap.lines()[0].starts_with("SUBNET_STORE: ")) << cap.lines()[0];
    EXPECT_EQ(cap.lines()[0].find("feedface"), std::string::npos) << "content must not be logged";
    (void)remove_file(file().parent_path() / names[1]);
  }
}

TEST_F(Subnets, SaveErrorsAreIo) {
  // A regular file sits where the directory should be, so subnet.json cannot be created beneath
  // it.
  ASSERT_TRUE(write_file(tmp.path() / "identity", "not a dir"));
  auto r = SubnetStore{}.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SubnetStoreError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("subnet store io: ")) << r.error().text();
  EXPECT_EQ((SubnetStoreError{SubnetStoreError::Kind::NotFound, "x"}).text(), "subnet not found: x");

  // Hides the fixture's KIV_HOME until the test body ends. With no home, load quietly gives an
  // empty store, while save reports the failure.
  ScopedEnv none;
  none.clear_home();
  EXPECT_TRUE(SubnetStore::load().subnets.empty());
  EXPECT_EQ(SubnetStore{}.save().error().text(),
            "subnet store io: LOCALAPPDATA or USERPROFILE must be set on Windows");
}

}  // namespace
}  // namespace kiv::store
