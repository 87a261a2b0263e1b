/*
 * Runs surfacing against real store and spool files under a scoped home directory. The fixture
 * sets up two subnets and a hosted perch, and its helpers insert notification rows, write adapter
 * and shell files, and read back columns and spooled records. Each test then compares the returned
 * outcomes or counts with what the database, the spool, the diagnostic lines or the roles' output
 * files show. The current time is passed in as a fixed number, which makes the cooldown edges
 * exact; only the role launch test waits on a real clock, because its roles run as separate
 * processes.
 */
#include "kiv/services/notif_surfacing.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/services/test_util_test.hpp"
#include "kiv/store/db_test_util.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::services {
namespace {

using testing::slurp;
using testing::put;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SurfaceKind = SurfaceOutcome::Kind;

constexpr std::uint64_t kNow = 10'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

class Notif : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so home must stay first: root and raw are built
  // from its path.
  testing::ScopedHome home;
  fs::path root = home.path() / "owlery";
  store::NotifStore notifs = must(store::NotifStore::open());
  // A second connection to the notification database, used to plant and inspect rows without going
  // through the store under test.
  store::Db raw = store::testing::raw_db(home.path() / "identity" / "notifs.db");

  void SetUp() override {
    // Two subnets: the perch may see "home"; "secret" hides endpoints it has not been told about.
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("home", {}, 0));
    auto secret = subnets.create("secret", {}, 0);
    ASSERT_TRUE(secret);
    // With this flag set and no visibility entry for the perch, its notifications in "secret" come
    // out as Hidden.
    secret->get().hide_new_endpoints = true;
    ASSERT_TRUE(subnets.save());
    const auto perch = store::perch_dir("perch");
    ASSERT_TRUE(perch);
    perch_ = *perch;
    fs::create_directories(perch_);
    // The info record makes the directory a hosted perch. The tests expect Spooled for it, since
    // nothing here receives live.
    ASSERT_TRUE(store::write_info(perch_, store::InfoJson::make("perch", "0", 1, "s", "running")));
  }

  // Runs inside a member initialiser, where a fatal assertion cannot return early, so it records
  // the failure and aborts.
  static store::NotifStore must(store::DbResult<store::NotifStore> s) {
    if (!s) {
      ADD_FAILURE() << s.error().text();
      std::abort();
    }
    return std::move(*s);
  }
  // The defaults describe a notification that is ready to surface: not dismissed, seen by nobody,
  // and stamped 0, which lies far more than an hour before kNow.
  void insert(std::string_view id, std::string_view subnet, std::int64_t created, std::int64_t last_surfaced = 0,
              std::string_view seen = "[]", std::string_view from = "nodeA", std::string_view body = "hi",
              int dismissed = 0) {
    store::testing::sql(raw, fmt::format("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, "
                                         "dismissed, seen, last_surfaced_ms) VALUES ('{}', '{}', 'k', '{}', '{}', {}, "
                                         "{}, '{}', {})",
                                         id, subnet, from, body, created, dismissed, seen, last_surfaced));
  }
  std::string column(std::string_view col, std::string_view id) {
    return store::testing::query_one(raw, fmt::format("SELECT {} FROM notifs WHERE notif_id = '{}'", col, id));
  }
  // Joins sender and body with a bar so that one string comparison checks both, in the order the
  // spool returns them.
  std::vector<std::string> spooled() {
    std::vector<std::string> out;
    auto rows = store::spool_pending(perch_);
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.from_id + "|" + r.body);
    }
    return out;
  }
  // Writes the two files that describe a registered adapter. For a shell the body follows the
  // [shell] table, so it has to open a table of its own, as [session.notif] does; other kinds get
  // the body alone.
  void adapter(const std::string& name, const std::string& kind, const std::string& body) {
    const fs::path dir = home.path() / "adapters" / name;
    put(dir / "record.toml",
        fmt::format("name = \"{}\"\nkind = \"{}\"\nmode = \"copy\"\nsource_dir = \"\"\nregistered_at_ms = 1\nactive = true\n",
                    name, kind));
    put(dir / "manifest.toml",
        fmt::format("[adapter]\nname = \"{}\"\nkind = \"{}\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n{}", name,
                    kind, kind == "shell" ? "[shell]\nspawn = \"sleep 1\"\n" + body : body));
  }
  void shell(const std::string& name, const std::string& spec) {
    ASSERT_TRUE(store::write_shell_info(store::shell_dir(root, "perch", name),
                                        {"Shell", "perch", spec, "online", std::nullopt}));
  }

  fs::path perch_;
};

TEST_F(Notif, SurfacesWhatThePerchMaySeeHasNotSeenAndIsNotCoolingDown) {
  insert("seen", "home", 1, 0, "[\"perch\"]");
  // One millisecond short of the hour: 3599999 elapsed is below 3600000, so this one cools down.
  // The next row has exactly 3600000 elapsed and surfaces.
  insert("cool", "home", 2, kNow - (kHour - 1));
  insert("noteA", "home", 3, kNow - kHour, "[\"other\"]", "nodeA", "a<b");
  insert("fresh", "home", 4, 0, "[]", "x", "hi");
  insert("gone", "home", 5, 0, "[]", "x", "hi", 1);
  insert("hid", "secret", 1);

  // An empty context names no subnets, so no row is examined and the result is an empty list, not
  // an error.
  EXPECT_EQ(surface_notifs(notifs, "perch", {}, root, kNow, kHour), SurfaceResult(std::vector<SurfaceOutcome>{}));
  const auto context = SurfaceContext::load();
  // The outcomes follow the subnets, then the rows within each. The dismissed row "gone" gets no
  // outcome at all, because only undismissed rows are pending.
  const std::vector<SurfaceOutcome> want = {
      {SurfaceKind::AlreadySeen, "seen", std::nullopt},
      {SurfaceKind::CoolingDown, "cool", std::nullopt},
      {SurfaceKind::Surfaced, "noteA", DeliveryOutcome::Spooled},
      {SurfaceKind::Surfaced, "fresh", DeliveryOutcome::Spooled},
      {SurfaceKind::Hidden, "hid", std::nullopt},
  };
  EXPECT_EQ(surface_notifs(notifs, "perch", context, root, kNow, kHour), SurfaceResult(want));
  EXPECT_EQ(spooled(), (std::vector<std::string>{
                           "nodeA|<EVENT type=\"notify\" from=\"nodeA\" notif_id=\"noteA\" subnet=\"home\">a&lt;b</EVENT>",
                           "x|<EVENT type=\"notify\" from=\"x\" notif_id=\"fresh\" subnet=\"home\">hi</EVENT>",
                       }));
  // Marking appends to the perches already listed and does not replace them.
  EXPECT_EQ(column("seen", "noteA"), "[\"other\",\"perch\"]");
  EXPECT_EQ(column("last_surfaced_ms", "noteA"), std::to_string(kNow));
  // Rows that were skipped keep their old marks, so they stay eligible for a later pass.
  for (const auto* id : {"cool", "hid"}) EXPECT_EQ(column("seen", id), "[]") << id;
  EXPECT_EQ(column("last_surfaced_ms", "cool"), std::to_string(kNow - (kHour - 1)));
  EXPECT_EQ(column("last_surfaced_ms", "hid"), "0");

  // Seen is for good; the stamp holds the next perch off for the cooldown.
  const auto later = surface_notifs(notifs, "perch", context, root, kNow + 10 * kHour, kHour);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)[2], (SurfaceOutcome{SurfaceKind::AlreadySeen, "noteA", std::nullopt}));
  // A different perch has not seen noteA, yet the shared stamp is only 3599999 old, so it has to
  // wait as well.
  const auto next = surface_notifs(notifs, "next", context, root, kNow + kHour - 1, kHour);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[2], (SurfaceOutcome{SurfaceKind::CoolingDown, "noteA", std::nullopt}));
}

// A record that could not be stored was not surfaced: nothing is marked, no role runs, and the
// next wake surfaces it.
TEST_F(Notif, ARecordThatCouldNotBeSpooledStaysPending) {
  adapter("bad", "shell", "[session.notif]\ncommand = \"/nonexistent/kiv-notif {notif_id}\"\n");
  shell("s", "bad");
  insert("n1", "home", 1);
  // A directory where the spool database file belongs makes storing the record fail.
  fs::create_directories(perch_ / "spool.db");
  const auto context = SurfaceContext::load();
  {
    diag::Capture lines;
    EXPECT_EQ(surface_notifs(notifs, "perch", context, root, kNow, kHour),
              SurfaceResult(std::vector<SurfaceOutcome>{{SurfaceKind::Undelivered, "n1", DeliveryOutcome::SpoolFailed}}));
    // The adapter's command does not exist, so an attempted launch would leave a drop line; no
    // lines means that no role was tried.
    EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();
  }
  EXPECT_EQ(column("seen", "n1"), "[]");
  EXPECT_EQ(column("last_surfaced_ms", "n1"), "0");

  fs::remove_all(perch_ / "spool.db");
  diag::Capture lines;
  // The same clock value works for the retry because the failed pass left the stamp at 0, so no
  // cooldown began.
  EXPECT_EQ(surface_notifs(notifs, "perch", context, root, kNow, kHour),
            SurfaceResult(std::vector<SurfaceOutcome>{{SurfaceKind::Surfaced, "n1", DeliveryOutcome::Spooled}}));
  EXPECT_EQ(column("seen", "n1"), "[\"perch\"]");
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(lines.lines()[0].starts_with("NOTIF_SHELL_RENDER_DROP:n1:bad: ")) << lines.lines()[0];
}

// Ids come from other programs' rows: a line break in one cannot start a line of its own.
TEST_F(Notif, ARenderDropLineIsOneLine) {
  adapter("bad", "shell", "[session.notif]\ncommand = \"/nonexistent/kiv-notif {notif_id}\"\n");
  shell("s", "bad");
  insert("n\nFORGED: x", "home", 1);
  diag::Capture lines;
  ASSERT_TRUE(surface_notifs(notifs, "perch", SurfaceContext::load(), root, kNow, kHour));
  ASSERT_EQ(lines.lines().size(), 1u);
  // The line break in the id appears as the four characters \x0a, which keeps the whole report on
  // one line.
  EXPECT_TRUE(lines.lines()[0].starts_with("NOTIF_SHELL_RENDER_DROP:n\\x0aFORGED: x:bad: ")) << lines.lines()[0];
  EXPECT_EQ(lines.lines()[0].find('\n'), std::string::npos);
}

// One launch per shell adapter that the owner's shells name, by adapter part (two profiles of
// mock are one adapter); harnesses, adapters without the role and adapters that no shell names
// are left out.
TEST_F(Notif, ShellsGetTheNotifRoleOncePerAdapter) {
  // Doubled braces come out of the formatter as single ones, leaving {notif_id} and the others in
  // the manifest to be filled in at launch. The command appends, so a repeated launch would add a
  // second line to the file.
  auto role = [&](const std::string& name) {
    return fmt::format("[session.notif]\ncommand = 'sh -c \"echo {{notif_id}} {{notif_from}} {{notif_subnet}} "
                       "{{notif_body}} >> {}/{}.out\"'\n",
                       home.path().string(), name);
  };
  adapter("mock", "shell", role("mock"));
  adapter("other", "shell", role("other"));
  adapter("plain", "shell", "");
  adapter("harn", "harness", role("harn"));
  adapter("unused", "shell", role("unused"));
  shell("s1", "mock:quiet");
  shell("s2", "mock:loud");
  shell("s3", "other");
  shell("s4", "plain");
  shell("s5", "harn");

  store::NotifRecord n;
  n.notif_id = "n1";
  n.from_id = "nodeA";
  n.subnet = "home";
  n.body = "hello there";
  // The two are mock, named by both s1 and s2, and other. The adapter plain has no role, harn is a
  // harness, and no shell names unused.
  EXPECT_EQ(deliver_notif_to_shells(root, "perch", n), 2u);
  EXPECT_EQ(deliver_notif_to_shells(root, "nobody", n), 0u);
  // Launching does not wait for the process to write, so the files are polled until both have
  // content or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + platform::generous(20s);
  while (std::chrono::steady_clock::now() < deadline &&
         (slurp(home.path() / "mock.out").empty() || slurp(home.path() / "other.out").empty())) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slurp(home.path() / "mock.out"), "n1 nodeA home hello there\n");
  EXPECT_EQ(slurp(home.path() / "other.out"), "n1 nodeA home hello there\n");
}

}  // namespace
}  // namespace kiv::services
