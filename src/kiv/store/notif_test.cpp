/*
 * Exercises the notification store against real database files in temporary directories. Rows are
 * inserted and inspected over a second, raw connection, since the store itself has no insert; this
 * also shows that its writes are visible to others. The tests cover listing order, the two marking
 * calls, damaged column values, a failed write, reopening and concurrent viewers.
 */
#include "kiv/store/notif.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/store/db_test_util.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

// The members are initialised in declaration order, and each needs the one before: the directory
// gives the path, opening the store creates the file and its table, and only then does the raw
// connection join.
struct Fixture {
  TempDir tmp;
  std::filesystem::path file = tmp.path() / "identity" / "notifs.db";
  NotifStore store = must(NotifStore::open_at(file));
  Db raw = testing::raw_db(file);

  // Static, so that it can run while the fixture is still being built. Without a store no test
  // could go on, hence the abort after the error is reported.
  static NotifStore must(DbResult<NotifStore> s) {
    if (!s) {
      ADD_FAILURE() << s.error().text();
      std::abort();
    }
    return std::move(*s);
  }
  // The values go into the SQL text unescaped, so they must not contain a single quote.
  void insert(std::string_view id, std::string_view subnet, std::int64_t created, std::int64_t dismissed = 0,
              std::string_view seen = "[]") {
    testing::sql(raw, fmt::format("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, "
                                  "seen) VALUES ('{}', '{}', 'k', 'sender', 'text', {}, {}, '{}')",
                                  id, subnet, created, dismissed, seen));
  }
  std::string seen_of(std::string_view id) {
    return testing::query_one(raw, fmt::format("SELECT seen FROM notifs WHERE notif_id = '{}'", id));
  }
};

std::vector<std::string> ids_of(const std::vector<NotifRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.notif_id);
  return out;
}

TEST(NotifStore, OpenCreatesTheIdentityDirectoryAndTable) {
  TempDir tmp;
  testing::ScopedEnv env;
  env.set("KIV_HOME", tmp.path().string());
  auto store = NotifStore::open();
  ASSERT_TRUE(store) << store.error().text();
  auto pending = store->pending_for_subnet("s");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "identity" / "notifs.db"));
}

TEST(NotifStore, PendingOrderAndDismissal) {
  Fixture f;
  f.insert("b", "s", 20);
  f.insert("z", "s", 10);
  f.insert("a", "s", 20);
  f.insert("gone", "s", 5, 1);
  f.insert("two", "s", 5, 2);
  f.insert("other", "t", 1);
  auto pending = f.store.pending_for_subnet("s");
  ASSERT_TRUE(pending) << pending.error().text();
  // z comes first at 10; a and b tie at 20 and follow by id, although b was inserted first. The
  // two dismissed rows and the one of subnet t are left out.
  EXPECT_EQ(ids_of(*pending), (std::vector<std::string>{"z", "a", "b"}));

  auto two = f.store.get_by_id("two");
  ASSERT_TRUE(two && *two);
  EXPECT_TRUE((*two)->dismissed);
  EXPECT_EQ(**two, (NotifRecord{"two", "s", "k", "sender", "text", 5, true, {}, 0}));
  EXPECT_EQ(*f.store.get_by_id("missing"), std::nullopt);
}

TEST(NotifStore, MarkSurfacedOnlyMovesForward) {
  Fixture f;
  f.insert("n", "s", 1);
  struct Step {
    std::int64_t ms;
    bool changed;
  };
  // The row starts at 0, so 1000 raises it; the same time again and an earlier one change nothing.
  for (const auto [ms, changed] : {Step{1000, true}, Step{1000, false}, Step{900, false}})
    EXPECT_EQ(*f.store.mark_surfaced("n", ms), changed) << ms;
  EXPECT_EQ((*f.store.get_by_id("n"))->last_surfaced_ms, 1000);
  EXPECT_FALSE(*f.store.mark_surfaced("missing", 5));
}

TEST(NotifStore, MarkSeenAddsInByteOrderOnce) {
  Fixture f;
  f.insert("n", "s", 1, 0, R"(["p3"])");
  f.insert("bad", "s", 2, 0, R"({"not": "an array"})");
  f.insert("mixed", "s", 3, 0, R"(["p1", 2])");

  EXPECT_TRUE(*f.store.mark_seen("n", "p2"));
  EXPECT_EQ(f.seen_of("n"), R"(["p2","p3"])");
  EXPECT_FALSE(*f.store.mark_seen("n", "p2"));
  EXPECT_EQ(f.seen_of("n"), R"(["p2","p3"])");
  EXPECT_FALSE(*f.store.mark_seen("missing", "p2"));

  auto listed = f.store.pending_for_subnet("s");
  ASSERT_TRUE(listed);
  // The creation times 1, 2 and 3 put "bad" at index 1 and "mixed" at index 2.
  EXPECT_TRUE((*listed)[1].seen.empty());
  EXPECT_TRUE((*listed)[2].seen.empty());
  EXPECT_TRUE(*f.store.mark_seen("bad", "p1"));
  EXPECT_EQ(f.seen_of("bad"), R"(["p1"])");

  // JSON escapes only where JSON needs them; UTF-8 passes as is and sorts by bytes.
  EXPECT_TRUE(*f.store.mark_seen("n", "q\"\\\n\x01\xc3\xa9"));
  EXPECT_EQ(f.seen_of("n"), "[\"p2\",\"p3\",\"q\\\"\\\\\\n\\u0001\xc3\xa9\"]");
  EXPECT_EQ((*f.store.get_by_id("n"))->seen,
            (std::set<std::string>{"p2", "p3", "q\"\\\n\x01\xc3\xa9"}));
}

TEST(NotifStore, FailedMarkSeenLeavesTheRowUnchanged) {
  Fixture f;
  f.insert("n", "s", 1, 0, R"(["p3"])");
  // RAISE(ABORT) undoes only the statement and leaves the transaction open, so mark_seen itself
  // has to end it.
  testing::sql(f.raw, "CREATE TRIGGER refuse BEFORE UPDATE ON notifs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = f.store.mark_seen("n", "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(f.seen_of("n"), R"(["p3"])");
  // The transaction is gone: the next one can begin.
  testing::sql(f.raw, "DROP TRIGGER refuse");
  // This uses the same connection as the failed call, where a transaction still open would make
  // BEGIN fail.
  EXPECT_TRUE(*f.store.mark_seen("n", "p1"));
}

TEST(NotifStore, WrongStorageClassFailsTheRead) {
  Fixture f;
  // SQLite keeps 'ten' as text even in an INTEGER column because it does not convert to a number,
  // so the insert succeeds and the read has to report it.
  testing::sql(f.raw, "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                      "VALUES ('n', 's', 'k', 'f', 'b', 'ten')");
  auto r = f.store.pending_for_subnet("s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::ColumnType);
  EXPECT_FALSE(f.store.get_by_id("n"));
}

TEST(NotifStore, SurvivesAReopen) {
  TempDir tmp;
  const auto file = tmp.path() / "notifs.db";
  {
    auto store = NotifStore::open_at(file);
    ASSERT_TRUE(store);
    // The raw connection and the store both close at the end of this scope, so the values below
    // come from a fresh open.
    auto raw = testing::raw_db(file);
    testing::sql(raw, "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                      "VALUES ('n', 's', 'k', 'f', 'b', 1)");
    ASSERT_TRUE(*store->mark_seen("n", "v"));
    ASSERT_TRUE(*store->mark_surfaced("n", 77));
  }
  auto store = NotifStore::open_at(file);
  ASSERT_TRUE(store);
  auto rec = store->get_by_id("n");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->seen, std::set<std::string>{"v"});
  EXPECT_EQ((*rec)->last_surfaced_ms, 77);
}

// Viewers added at once through separate connections all end up in the set.
TEST(NotifStore, ConcurrentMarkSeenKeepsEveryViewer) {
  Fixture f;
  f.insert("n", "s", 1);
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own store, as one store may serve only one thread at a time.
      auto store = NotifStore::open_at(f.file);
      if (!store) {
        ++failures;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        auto r = store->mark_seen("n", fmt::format("v{}-{:02}", t, i));
        // Every name is unique, from v0-00 to v3-24, so "already there" is as much a failure as an
        // error.
        if (!r || !*r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 25 names each make 100; a lost update would leave fewer.
  EXPECT_EQ((*f.store.get_by_id("n"))->seen.size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace kiv::store
