/*
 * Tests home resolution, the sorting of names, the paths built from them and the file operations.
 * Most checks are tables of input and expected text. Tests that depend on the home set its
 * variables through ScopedEnv before calling a builder, because the builders read the environment
 * at the moment of the call. The file tests work on real files, links and a FIFO in a temporary
 * directory.
 */
#include "kiv/store/perch.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "kiv/json/json.hpp"
#include "kiv/platform/fifo_test.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Home, ResolutionChain) {
  struct Case {
    const char* what;
    // Cases list several variables where precedence matters: the expected home shows which one
    // won.
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> home;  // none: the home error
  };
  const std::vector<Case> cases = {
      {"KIV_HOME verbatim", {{"KIV_HOME", "/h/x"}, {"LOCALAPPDATA", "/l"}}, "/h/x"},
      {"KIV_HOME relative kept", {{"KIV_HOME", "rel/h"}}, "rel/h"},
      {"empty KIV_HOME falls back", {{"KIV_HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l/kiv-core"},
      {"LOCALAPPDATA", {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}}, "/l/kiv-core"},
      {"empty LOCALAPPDATA", {{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}}, "/u/AppData/Local/kiv-core"},
      {"empty USERPROFILE is unset", {{"USERPROFILE", ""}, {"HOME", "/home/a"}}, "/home/a/.local/share/kiv-core"},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/d"}, {"HOME", "/home/a"}}, "/x/d/kiv-core"},
      {"relative XDG_DATA_HOME skipped", {{"XDG_DATA_HOME", "d"}, {"HOME", "/home/a"}}, "/home/a/.local/share/kiv-core"},
      {"relative HOME never used", {{"HOME", "home"}}, std::nullopt},
      {"invalid UTF-8 skipped", {{"LOCALAPPDATA", "/\xff"}, {"HOME", "/h"}}, "/h/.local/share/kiv-core"},
      {"nothing set", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // The variables are cleared before the case's own are set, so a value from the surrounding
    // environment cannot decide the result.
    env.clear_home();
    for (auto [k, v] : c.env) env.set(k, v);
    auto home = home_dir();
    if (c.home) {
      ASSERT_TRUE(home) << c.what;
      EXPECT_EQ(home->native(), *c.home) << c.what;
    } else {
      ASSERT_FALSE(home) << c.what;
      EXPECT_EQ(home.error().text(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
    }
  }
}

// The calls cover the separate routes by which the error travels: under_home for fixed paths,
// perch_dir's own check of owlery_dir, and in_perch for files inside a perch. "alpha" is a plain
// name, so only the missing home can make them fail.
TEST(Home, EveryHomeBuilderPassesTheErrorOn) {
  ScopedEnv env;
  env.clear_home();
  EXPECT_FALSE(identity_dir());
  EXPECT_FALSE(perch_dir("alpha"));
  EXPECT_FALSE(info_path("alpha"));
  EXPECT_FALSE(access_path());
  EXPECT_EQ(owlery_dir().error().text(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

TEST(Paths, OutsideNamesMustBePlain) {
  TempDir tmp;
  ScopedEnv env;
  // With a home that resolves, a failure below can only come from the name or its parent.
  env.set("KIV_HOME", (tmp.path() / "home").string());
  struct Case {
    std::string_view name;
    std::optional<std::string_view> parent;
    bool plain;
  };
  using namespace std::string_view_literals;
  // The NUL case needs the sv suffix: as a plain literal it would end at the NUL and become "a",
  // which is a plain name. "..-w1" and "..-psyche" contain nothing forbidden themselves and fail
  // only through the parent they imply.
  const Case cases[] = {
      {"alpha", std::nullopt, true},
      {"alpha-w3", std::nullopt, true},
      {"..x", std::nullopt, true},
      {"", std::nullopt, false},
      {".", std::nullopt, false},
      {"..", std::nullopt, false},
      {"../../x", std::nullopt, false},
      {"a/b", std::nullopt, false},
      {"a\\b", std::nullopt, false},
      {"a\0b"sv, std::nullopt, false},
      {"..-w1", std::nullopt, false},     // the implied parent is ".."
      {"..-psyche", std::nullopt, false},
      {"x-w1", "..", false},              // so is a given one
      {"x-w1", "a/b", false},
  };
  for (const auto& c : cases) {
    auto dir = perch_dir(c.name, c.parent);
    EXPECT_EQ(dir.has_value(), c.plain) << json::debug_quoted(c.name);
    if (!c.plain) {
      // The kind tells a refused name from a missing home, which reports NotFound.
      EXPECT_EQ(dir.error().to_io().kind, IoErrorKind::InvalidInput);
      // Files inside a perch must be refused too, since in_perch passes on perch_dir's error
      // before adding the file name.
      EXPECT_FALSE(info_path(c.name, c.parent));
      EXPECT_FALSE(ready_path(c.name, c.parent));
    }
  }
  // The name appears quoted in the message, so an empty name or odd characters stay visible.
  EXPECT_EQ(perch_dir("../../x").error().text(), "not a plain name: \"../../x\"");
  // The broker stamps the perch of a session's endpoint; one without an endpoint has none and
  // must not leave a stray lock in the owlery itself.
  ASSERT_TRUE(create_dir_all(*owlery_dir()));
  if (auto dir = perch_dir("")) (void)set_input_backpressure(*dir, true);  // as the broker stamps
  // The empty name yields no directory, so the stamping call above is skipped. Had it yielded the
  // owlery itself, the lock would have appeared there.
  EXPECT_FALSE(path_exists(tmp.path() / "home" / "owlery" / ".info.lock"));
}

TEST(Paths, Table) {
  ScopedEnv env;
  // This must come before the table: each `got` is computed while the array is built, not when the
  // loop reads it.
  env.clear_home().set("KIV_HOME", "/h");
  struct Case {
    HomeResult<fs::path> got;
    const char* want;
  };
  // The perch rows pin the less obvious rules. "a-wb-w2" splits at its last "-w"; a given parent
  // replaces the implied one for "alpha-w3" but is ignored for the top-level "alpha"; and "a-w",
  // "a-w1x" and "a-W1" miss the worker form, so they stay directly under the owlery.
  const Case cases[] = {
      {identity_dir(), "/h/identity"},
      {trust_dir(), "/h/identity/trust"},
      {owlery_dir(), "/h/owlery"},
      {adapters_dir(), "/h/adapters"},
      {node_key_path(), "/h/identity/node.key"},
      {epoch_path(), "/h/identity/epoch"},
      {subnet_path(), "/h/identity/subnet.json"},
      {roster_path(), "/h/identity/roster.json"},
      {visibility_path(), "/h/identity/visibility.json"},
      {notifs_db_path(), "/h/identity/notifs.db"},
      {access_path(), "/h/identity/trust/access.json"},
      {peer_addrs_path(), "/h/identity/peer-addrs.json"},
      {attachment_path(), "/h/identity/attachment.json"},
      {registry_dir(), "/h/identity/registry"},
      {repair_evict_meta_path(), "/h/identity/registry/repair-evict.meta"},
      {sync_pull_now_path(), "/h/identity/sync-pull-now"},
      {advertise_now_path(), "/h/identity/advertise-now"},
      {perch_dir("alpha"), "/h/owlery/alpha"},
      {perch_dir("alpha-psyche"), "/h/owlery/alpha/nested/alpha-psyche"},
      {perch_dir("alpha-w3"), "/h/owlery/alpha/nested/alpha-w3"},
      {perch_dir("alpha-psyche-w12"), "/h/owlery/alpha-psyche/nested/alpha-psyche-w12"},
      {perch_dir("a-wb-w2"), "/h/owlery/a-wb/nested/a-wb-w2"},
      {perch_dir("a-w2-psyche"), "/h/owlery/a-w2/nested/a-w2-psyche"},
      {perch_dir("alpha-w3", "beta"), "/h/owlery/beta/nested/alpha-w3"},
      {perch_dir("alpha", "beta"), "/h/owlery/alpha"},
      {perch_dir("-w5"), "/h/owlery/-w5"},
      {perch_dir("a-w"), "/h/owlery/a-w"},
      {perch_dir("a-w1x"), "/h/owlery/a-w1x"},
      {perch_dir("a-W1"), "/h/owlery/a-W1"},
      {perch_dir("-psyche"), "/h/owlery/-psyche"},
      {info_path("alpha-w3"), "/h/owlery/alpha/nested/alpha-w3/info.json"},
      {ready_path("alpha"), "/h/owlery/alpha/ready"},
      {more_done_path("alpha-psyche"), "/h/owlery/alpha/nested/alpha-psyche/.more-done"},
      {info_file("/r/s"), "/r/s/info.json"},
      {shells_dir("/h/owlery", "alpha"), "/h/owlery/alpha/shells"},
      {shell_dir("/h/owlery", "alpha", "web"), "/h/owlery/alpha/shells/web"},
      // Shells of a nested perch sit directly under the owlery, not in `nested`.
      {shell_dir("/h/owlery", "alpha-w3", "web"), "/h/owlery/alpha-w3/shells/web"},
      {perch_dir_in("/root", "alpha-psyche"), "/root/alpha/nested/alpha-psyche"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.want;
    // The native text is compared because path equality works by component and would not notice a
    // doubled separator.
    EXPECT_EQ(c.got->native(), c.want);
  }
}

TEST(Paths, NamesSortIntoKinds) {
  struct Case {
    const char* name;
    NestedKind kind;
    std::optional<std::string_view> parent;
  };
  // "alpha-w007" shows that the digits are not read as a number, and "a-w+1" that a sign is not a
  // digit. "x-psyche-psyche" loses only one suffix, so its parent is again a psyche name.
  const Case cases[] = {
      {"alpha", NestedKind::TopLevel, std::nullopt},
      {"alpha-psyche", NestedKind::Psyche, "alpha"},
      {"alpha-w3", NestedKind::Worker, "alpha"},
      {"alpha-w007", NestedKind::Worker, "alpha"},
      {"alpha-psyche-w12", NestedKind::Worker, "alpha-psyche"},
      {"a-wb-w2", NestedKind::Worker, "a-wb"},
      {"a-w2-psyche", NestedKind::Psyche, "a-w2"},
      {"x-psyche-psyche", NestedKind::Psyche, "x-psyche"},
      {"-w5", NestedKind::TopLevel, std::nullopt},
      {"a-w", NestedKind::TopLevel, std::nullopt},
      {"a-w+1", NestedKind::TopLevel, std::nullopt},
      {"-psyche", NestedKind::TopLevel, std::nullopt},
      {"", NestedKind::TopLevel, std::nullopt},
  };
  for (const auto& c : cases) {
    // The kind found here feeds the parent lookup, the same pairing that perch_dir uses.
    auto kind = nested_kind(c.name);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(nested_parent_name(c.name, kind), c.parent) << c.name;
  }
  // A kind the name does not carry gives no parent.
  EXPECT_EQ(nested_parent_name("alpha", NestedKind::Psyche), std::nullopt);
  EXPECT_EQ(nested_parent_name("alpha-psyche", NestedKind::Worker), std::nullopt);
}

TEST(Paths, JoinAppendsEvenAnAbsoluteComponent) {
  // operator/ would return "/etc" here and lose the base. The doubled slash shows that the
  // component was appended as text.
  EXPECT_EQ(path_join("/a", "/etc").native(), "/a//etc");
  EXPECT_EQ(path_join("/a/", "b").native(), "/a/b");
  EXPECT_EQ(path_join("", "b").native(), "b");
}

TEST(Paths, BuildersTouchNothing) {
  TempDir tmp;
  ScopedEnv env;
  env.clear_home().set("KIV_HOME", tmp.path().string());
  // A nested worker name is used because its path has the most levels that a builder could wrongly
  // create.
  ASSERT_TRUE(perch_dir("alpha-w3"));
  ASSERT_TRUE(info_path("alpha"));
  ASSERT_TRUE(identity_dir());
  // The home is the temporary directory itself, so anything a builder created would show up here.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Only a regular file, or a link to one, is read or written: anything else fails at once with an
// error naming the path, and the thing itself is left as it was.
TEST(FileOps, OnlyRegularFilesAreReadOrWritten) {
  TempDir tmp;
  const fs::path file = tmp.path() / "file", fifo = tmp.path() / "fifo", dir = tmp.path() / "dir";
  ASSERT_TRUE(write_file(file, "kept"));
  ASSERT_TRUE(platform::testing::make_fifo(fifo));
  ASSERT_TRUE(create_dir_all(dir));
  fs::create_symlink(file, tmp.path() / "to-file");
  fs::create_symlink(fifo, tmp.path() / "to-fifo");
  fs::create_symlink("/dev/null", tmp.path() / "to-device");
  EXPECT_EQ(read_to_string(tmp.path() / "to-file").value(), "kept");
  // The two links show that the check applies to what a link points at: to-file was read above,
  // while these lead to a FIFO and a device.
  for (const fs::path& p : {fifo, dir, tmp.path() / "to-fifo", tmp.path() / "to-device"}) {
    SCOPED_TRACE(p.native());
    const std::string refused = p.native() + ": not a regular file";
    IoResult<std::string> read;
    // An ordinary open of a FIFO waits for its other end, so the call runs under a time limit and
    // a wait becomes a failure instead of a hung test.
    ASSERT_TRUE(platform::testing::returns_within({fifo}, [&] { read = read_to_string(p); }));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), refused);
    // This starts out as success, so only an error set by the call itself can pass the check
    // below.
    IoResult<void> written;
    ASSERT_TRUE(platform::testing::returns_within({fifo}, [&] { written = write_file(p, "x"); }));
    ASSERT_FALSE(written);
    // Opening a directory for writing fails in open(2) with the system's own error, before the
    // file type is examined. Opening it for reading succeeds, so the read above does get the "not
    // a regular file" text.
    if (p != dir) {  // a directory refuses the open itself
      EXPECT_EQ(written.error().text(), refused);
    }
  }
  // The write attempts must not have replaced the FIFO with an ordinary file.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(FileOps, TextsAndErrors) {
  TempDir tmp;
  auto f = tmp.path() / "f";
  ASSERT_TRUE(write_file(f, "hello"));
  EXPECT_EQ(read_to_string(f).value(), "hello");
  EXPECT_TRUE(path_exists(f));

  // The byte 0xff occurs nowhere in valid UTF-8. write_file stores it without complaint; only
  // reading checks the encoding.
  ASSERT_TRUE(write_file(f, "a\xff"));
  auto bad = read_to_string(f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");

  // Past the ceiling, refused before anything is read (a sparse file costs no disk).
  const auto big = tmp.path() / "big";
  ASSERT_TRUE(write_file(big, ""));
  // One byte over the limit is enough, and the size known at open already decides it.
  fs::resize_file(big, kMaxStoreFile + 1);
  auto huge = read_to_string(big);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, IoErrorKind::InvalidData);
  EXPECT_NE(huge.error().text().find("is larger than"), std::string::npos) << huge.error().text();
  // A file of exactly the limit is accepted, because both size checks refuse only what is larger.
  // Its unwritten content reads as NUL bytes, which are valid UTF-8.
  fs::resize_file(big, kMaxStoreFile);
  EXPECT_EQ(read_to_string(big).value().size(), kMaxStoreFile);

  // write_file does not create parent directories; a caller has to do that first.
  auto missing = write_file(tmp.path() / "no" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  ASSERT_TRUE(create_dir_all(tmp.path() / "d" / "e"));
  // Repeating the call on an existing tree succeeds, so callers need not test for it beforehand.
  ASSERT_TRUE(create_dir_all(tmp.path() / "d" / "e"));
  ASSERT_TRUE(create_file(tmp.path() / "d" / "e" / "m"));
  // An empty file is a successful read of empty text, distinct from a missing one.
  EXPECT_TRUE(read_to_string(tmp.path() / "d" / "e" / "m").value().empty());
  ASSERT_TRUE(remove_dir_all(tmp.path() / "d"));
  EXPECT_FALSE(path_exists(tmp.path() / "d"));
  // Removing the tree a second time reports NotFound, so callers that accept an absent directory
  // must allow for that error.
  EXPECT_EQ(remove_dir_all(tmp.path() / "d").error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(remove_file(tmp.path() / "d").error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::store
