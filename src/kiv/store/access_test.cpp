// The stores this node only reads: access, visibility, attachment, epoch, and the machine label.
#include "kiv/store/access.hpp"

#include <gtest/gtest.h>

#include "kiv/store/attachment.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kSelf = "self";

// Gives each test its own directory. A store is fed by writing a file there and loading it by
// path, so these tests do not go through the `load()` functions that resolve the home.
class ReadOnlyStores : public ::testing::Test {
 protected:
  // Returns the path so that a call can nest inside `load_from`. The check is an EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  fs::path put(std::string_view name, std::string_view text) {
    auto p = tmp.path() / name;
    EXPECT_TRUE(write_file(p, text));
    return p;
  }
  TempDir tmp;
};

TEST_F(ReadOnlyStores, AccessEntriesAndTheGate) {
  auto store = AccessStore::load_from(put("access.json", R"({"entries":[
      {"endpoint":"web","nodes":["n1"],"users":["u"]},
      {"endpoint":"web","nodes":["n2"]},
      {"endpoint":"bare"}]})"));
  ASSERT_NE(store.find("web"), nullptr);
  EXPECT_EQ(store.find("web")->nodes, std::vector<std::string>{"n1"});  // the first of two
  EXPECT_TRUE(store.find("bare")->nodes.empty());
  EXPECT_TRUE(store.find("bare")->users.empty());
  // Endpoint names compare exactly, so case matters.
  EXPECT_EQ(store.find("Web"), nullptr);

  EXPECT_TRUE(store.may_attach("web", "n1", kSelf));
  // "n2" stands only in the second "web" entry. Entries of one endpoint are not merged: the first
  // match alone decides.
  EXPECT_FALSE(store.may_attach("web", "n2", kSelf));
  EXPECT_TRUE(store.may_attach("web", kSelf, kSelf));
  // "bare" has an entry without nodes and so denies "n1", while "open" below has no entry and lets
  // everyone in.
  EXPECT_FALSE(store.may_attach("bare", "n1", kSelf));
  EXPECT_TRUE(store.may_attach("open", "anyone", kSelf));

  // A missing file is no fault: the store is empty and readable, so the rule for unlisted
  // endpoints applies.
  auto missing = AccessStore::load_from(tmp.path() / "none.json");
  EXPECT_FALSE(missing.unreadable);
  EXPECT_TRUE(missing.may_attach("web", "anyone", kSelf));
}

TEST_F(ReadOnlyStores, DamagedFilesFailClosed) {
  // Collects the diagnostics of the three loads below. The checks at the end index them by
  // position, so the loads must keep their order.
  diag::Capture cap;
  // An entry without `endpoint` makes the whole access file unreadable.
  auto access = AccessStore::load_from(put("access.json", R"({"entries":[{"nodes":["n1"]}]})"));
  EXPECT_TRUE(access.unreadable);
  EXPECT_FALSE(access.may_attach("web", "n1", kSelf));
  EXPECT_TRUE(access.may_attach("web", kSelf, kSelf));

  // A list stands where the `Visibility` test has an object. The subnet is hidden although the
  // hide-new argument is false.
  auto vis = VisibilityStore::load_from(put("visibility.json", R"({"default_hide":[]})"));
  EXPECT_TRUE(vis.is_hidden("e", "s", false));

  // JSON cut off after the key, as a partial write would leave it.
  auto att = AttachmentStore::load_from(put("attachment.json", "{\"detached\":"));
  EXPECT_TRUE(att.is_detached("any"));

  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("ACCESS_STORE: "));
  EXPECT_TRUE(lines[1].starts_with("VISIBILITY_STORE: "));
  EXPECT_TRUE(lines[2].starts_with("ATTACHMENT_STORE: "));
}

TEST_F(ReadOnlyStores, Visibility) {
  auto vis = VisibilityStore::load_from(put("visibility.json", R"({
      "default_hide":{"e":true,"f":false},
      "overrides":{"e":{"s":false},"f":{"s":true},"g":{}},
      "sync_subnets":{"e":["s"]}})"));
  // Here `default_hide` for "e" and the hide-new argument both say hide, and the override `false`
  // still shows "s".
  EXPECT_FALSE(vis.is_hidden("e", "s", true));  // override beats everything
  EXPECT_TRUE(vis.is_hidden("f", "s", false));
  EXPECT_TRUE(vis.is_hidden("f", "t", true));   // no override, hide-new set
  EXPECT_TRUE(vis.is_hidden("e", "t", false));  // default_hide
  EXPECT_FALSE(vis.is_hidden("f", "t", false));
  EXPECT_FALSE(vis.is_hidden("g", "s", false));  // an endpoint without the subnet: no override
  EXPECT_FALSE(vis.is_hidden("unlisted", "s", false));
  EXPECT_EQ(vis.override_for("g", "s"), std::nullopt);
  EXPECT_EQ(vis.sync_subnets.at("e"), std::vector<std::string>{"s"});

  auto missing = VisibilityStore::load_from(tmp.path() / "none");
  EXPECT_FALSE(missing.is_hidden("e", "s", false));
}

TEST_F(ReadOnlyStores, Attachment) {
  auto att = AttachmentStore::load_from(put("attachment.json", R"({"detached":["a","a","b"]})"));
  EXPECT_TRUE(att.is_detached("a"));
  EXPECT_FALSE(att.is_detached("A"));
  // The list holds three names, "a" twice; the set keeps two.
  EXPECT_EQ(att.detached.size(), 2u);
  EXPECT_FALSE(AttachmentStore::load_from(tmp.path() / "none").is_detached("a"));
}

TEST_F(ReadOnlyStores, EpochFile) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t value;
  };
  // Text that is no plain unsigned number reads as 0, the same as a missing file. The largest
  // 64-bit value is accepted, and one more gives 0 instead of wrapping or clamping.
  const Case cases[] = {
      {"42\n", 42},  {" +7 ", 7},  {"-1", 0}, {"4.2", 0}, {"", 0}, {"+", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0},
      {std::nullopt, 0}, {"\xc2\xa0" "9\xe3\x80\x80", 9},  // NBSP, ideographic space
  };
  auto path = tmp.path() / "epoch";
  // The file of the case before is removed first, or the case without text would read that old
  // content instead of finding nothing.
  for (const auto& c : cases) {
    (void)remove_file(path);
    if (c.text) put("epoch", *c.text);
    auto f = EpochFile::load_from(path);
    EXPECT_EQ(f.value(), c.value) << c.text.value_or("(missing)");
    EXPECT_EQ(f.path, path);
  }
}

TEST(MachineLabel, TrimsAndTreatsBlankAsNone) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> label;
  };
  // White space beyond ASCII is trimmed too, and a label made of nothing else counts as none. The
  // single byte 0xff is not valid UTF-8 and gives no label either.
  const Case cases[] = {
      {" desk-1 ", "desk-1"}, {"   ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
      {"\xff", std::nullopt}, {"\xe2\x80\x83" "desk-2\xc2\x85", "desk-2"}, {"\xe3\x80\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("COMPUTERNAME", c.env);
    EXPECT_EQ(machine_label(), c.label) << c.env.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kiv::store
