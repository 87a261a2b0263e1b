/*
 * Tests the spool through its public calls, with a second raw connection to the same file for
 * setting up rows and inspecting columns the calls do not expose. They cover the path from enqueue
 * to listing to marking, expiry at its exact second, the upgrade of an older table, and the errors
 * that come back. The last test runs producers and a consumer in parallel threads, each call
 * opening the file anew.
 */
#include "kiv/store/spool.hpp"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/store/db_test_util.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reduces a listing to its ids in listed order, so a comparison checks both which messages remain
// and their order.
std::vector<std::int64_t> ids_of(const std::vector<SpoolMessage>& msgs) {
  std::vector<std::int64_t> ids;
  for (const auto& m : msgs) ids.push_back(m.id);
  return ids;
}

TEST(Spool, PendingOnAMissingDirectoryCreatesAnEmptySpool) {
  TempDir tmp;
  // Two levels are missing, so the parents must be created as well.
  const auto dir = tmp.path() / "a" / "b";
  auto r = spool_pending(dir);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fs::exists(dir / "spool.db"));
}

TEST(Spool, EnqueueListMarkAcrossReopens) {
  TempDir tmp;
  const auto dir = tmp.path();
  ASSERT_TRUE(spool_enqueue(dir, "alice", "one"));
  // An empty sender, an empty body and a line break are all legal content and must come back
  // unchanged.
  ASSERT_TRUE(spool_enqueue(dir, "", "two\nlines"));
  ASSERT_TRUE(spool_enqueue(dir, "bob", ""));
  EXPECT_TRUE(fs::exists(dir / ".has-messages"));
  EXPECT_EQ(fs::file_size(dir / ".has-messages"), 0u);

  // This connection stays open during the calls that follow, so they also have to work while
  // another handle is on the file.
  auto raw = testing::raw_db(dir / "spool.db");
  EXPECT_EQ(testing::query_one(raw, "SELECT count(*) FROM messages WHERE ttl_seconds = 0 AND delivered = 0 "
                                    "AND deferred = 0"),
            "3");

  auto pending = spool_pending(dir);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_LT((*pending)[0].id, (*pending)[1].id);
  EXPECT_LT((*pending)[1].id, (*pending)[2].id);
  EXPECT_EQ((*pending)[0].from_id, "alice");
  EXPECT_EQ((*pending)[1].body, "two\nlines");
  EXPECT_EQ((*pending)[2].body, "");
  // Shows that the stamp came from the real clock and was not left at zero.
  EXPECT_GT((*pending)[0].created_at, 1600000000);

  const std::int64_t second[] = {(*pending)[1].id};
  ASSERT_TRUE(spool_mark_delivered(dir, second));
  auto after = spool_pending(dir);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids_of(*after), (std::vector{(*pending)[0].id, (*pending)[2].id}));

  // Ids are never reused, even once the highest row is gone.
  testing::sql(raw, "DELETE FROM messages WHERE id = (SELECT max(id) FROM messages)");
  // The highest row, id 3, has just been deleted. Without AUTOINCREMENT SQLite would hand out 3
  // again; here the new message must get a higher id.
  ASSERT_TRUE(spool_enqueue(dir, "carol", "four"));
  auto last = spool_pending(dir);
  ASSERT_TRUE(last);
  EXPECT_GT(last->back().id, (*pending)[2].id);
}

TEST(Spool, MarkDeliveredWithNoIdsTouchesNothing) {
  TempDir tmp;
  const auto dir = tmp.path() / "missing";
  EXPECT_TRUE(spool_mark_delivered(dir, {}));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Spool, MarkDeliveredIsAllOrNothing) {
  TempDir tmp;
  const auto dir = tmp.path();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool_enqueue(dir, "x", "m"));
  auto raw = testing::raw_db(dir / "spool.db");
  // The trigger makes the update of row 3 fail, which gives the transaction an error after earlier
  // updates have succeeded.
  testing::sql(raw, "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 3 "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // The order matters: 1 is updated, 99 matches no row, and 3 then fails. The listing below must
  // still contain 1, which proves that its update was rolled back.
  const std::int64_t ids[] = {1, 99, 3};
  auto r = spool_mark_delivered(dir, ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_EQ(ids_of(*spool_pending(dir)), (std::vector<std::int64_t>{1, 2, 3}));

  // The same unknown id without the failing row succeeds, so 99 was not the cause of the error
  // above.
  const std::int64_t unknown_included[] = {1, 99};
  EXPECT_TRUE(spool_mark_delivered(dir, unknown_included));
  EXPECT_EQ(ids_of(*spool_pending(dir)), (std::vector<std::int64_t>{2, 3}));
}

TEST(Spool, PurgeDropsOnlyRowsWhoseLifetimeEnded) {
  using namespace std::chrono;
  TempDir tmp;
  const auto dir = tmp.path();
  ASSERT_TRUE(spool_enqueue(dir, "keep", "forever"));  // ttl 0 is never purged
  auto raw = testing::raw_db(dir / "spool.db");
  const std::int64_t now = 1'700'000'000;
  // With a lifetime of 60, "old" and "done" ended at now - 1 and must go, while "edge" ends
  // exactly at now and stays because the comparison is strict.
  testing::sql(raw, fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                                "('old', 'b', {}, 60), ('edge', 'b', {}, 60), ('done', 'b', {}, 60)",
                                now - 61, now - 60, now - 61));
  // A delivered row must be purged like any other once its lifetime is over.
  testing::sql(raw, "UPDATE messages SET delivered = 1 WHERE from_id = 'done'");
  // With creation time 0 and lifetime 0 the sum is far below now, so only the condition on a
  // positive lifetime saves this row.
  testing::sql(raw, "UPDATE messages SET created_at = 0 WHERE from_id = 'keep'");

  auto db = open_spool(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(spool_purge_expired(*db, system_clock::time_point(seconds(now))));
  EXPECT_EQ(testing::query_one(raw, "SELECT group_concat(from_id, ',') FROM (SELECT from_id FROM messages "
                                    "ORDER BY id)"),
            "keep,edge");

  // spool_pending purges by the real clock first.
  auto pending = spool_pending(dir);
  ASSERT_TRUE(pending);
  // The real clock is past the fixed time used above, so "edge" has expired by now as well.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].from_id, "keep");
}

TEST(Spool, OldSchemaGainsTheNewColumns) {
  TempDir tmp;
  {
    // The inner scope closes the raw connection before the spool opens the file and alters its
    // table.
    auto raw = testing::raw_db(tmp.path() / "spool.db");
    testing::sql(raw, "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    testing::sql(raw, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 5)");
  }
  auto pending = spool_pending(tmp.path());
  ASSERT_TRUE(pending) << pending.error().text();
  // The row written under the old schema keeps its id and content and is listed, since the added
  // delivered column defaults to 0.
  EXPECT_EQ(*pending, (std::vector{SpoolMessage{1, "a", "old", 5}}));
  auto raw = testing::raw_db(tmp.path() / "spool.db");
  EXPECT_EQ(testing::query_one(raw, "SELECT delivered || ',' || deferred FROM messages"), "0,0");
  EXPECT_EQ(testing::query_one(raw, "SELECT count(*) FROM wan_seen"), "0");
}

TEST(Spool, ARowOfTheWrongStorageClassFailsTheRead) {
  TempDir tmp;
  ASSERT_TRUE(spool_enqueue(tmp.path(), "a", "fine"));
  auto raw = testing::raw_db(tmp.path() / "spool.db");
  // The column has INTEGER affinity, but 1.5 has no exact integer form, so SQLite stores it as a
  // real. A value such as 1.0 would have been converted and would not trigger the error.
  testing::sql(raw, "INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'bad', 1.5)");
  auto r = spool_pending(tmp.path());
  // The first row is sound, yet the call returns no partial list. The index 3 in the message
  // counts from 0 in the SELECT.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::ColumnType);
  EXPECT_EQ(r.error().text(), "invalid column type real at index 3 (created_at), expected integer");
}

TEST(Spool, FailuresComeBackWithTheirTexts) {
  using namespace std::chrono;
  TempDir tmp;
  auto clock = spool_enqueue(tmp.path(), "a", "b", system_clock::time_point(seconds(-5)));
  ASSERT_FALSE(clock);
  EXPECT_EQ(clock.error().text(), "system clock before UNIX epoch");
  // The failed enqueue may already have created the database, but it must leave neither a row nor
  // the marker file.
  EXPECT_TRUE(spool_pending(tmp.path())->empty());
  EXPECT_FALSE(fs::exists(tmp.path() / ".has-messages"));

  { std::ofstream(tmp.path() / "file") << "x"; }
  // The parent is a regular file, so creating the directory fails before any database is opened,
  // and the system's error text comes through.
  auto dir = spool_enqueue(tmp.path() / "file" / "sub", "a", "b");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, DbErrorKind::Io);
  EXPECT_EQ(dir.error().text(), "Not a directory (os error 20)");
}

// Two producers and one consumer on one spool: every message is delivered exactly once.
TEST(Spool, ConcurrentUseLosesNothingAndDeliversNothingTwice) {
  TempDir tmp;
  const auto dir = tmp.path();
  ASSERT_TRUE(spool_pending(dir));  // settle the schema before the race starts
  constexpr int kPerProducer = 150;
  // Shared by both producers and the consumer, hence atomic. The threads only count failures, and
  // the checks run after they have joined.
  std::atomic<int> failures{0};
  auto produce = [&](std::string from) {
    for (int i = 0; i < kPerProducer; ++i)
      if (!spool_enqueue(dir, from, std::to_string(i))) ++failures;
  };
  std::thread p1(produce, "p1"), p2(produce, "p2");

  std::multiset<std::string> delivered;
  // Bounds the loop, so a lost message ends in a failed count and not in a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(60));
  while (delivered.size() < 2 * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    auto pending = spool_pending(dir);
    if (!pending) {
      ++failures;
      continue;
    }
    if (pending->empty()) {
      std::this_thread::yield();
      continue;
    }
    // Messages are recorded before they are marked. If marking failed or did not stick, they would
    // be listed again and show up here as duplicates.
    for (const auto& m : *pending) delivered.insert(m.from_id + ":" + m.body);
    auto ids = ids_of(*pending);
    if (!spool_mark_delivered(dir, ids)) ++failures;
  }
  // Both joins come before any fatal assertion, because leaving the function with a joinable
  // std::thread terminates the program.
  p1.join();
  p2.join();

  EXPECT_EQ(failures.load(), 0);
  // The target is 2 * 150 = 300. The total alone could hide one message lost and another delivered
  // twice, so the loop below checks that each one occurs exactly once; a multiset is needed to see
  // duplicates.
  ASSERT_EQ(delivered.size(), 2u * kPerProducer);
  for (const char* from : {"p1", "p2"})
    for (int i = 0; i < kPerProducer; ++i)
      EXPECT_EQ(delivered.count(fmt::format("{}:{}", from, i)), 1u);
  EXPECT_TRUE(spool_pending(dir)->empty());
}

}  // namespace
}  // namespace kiv::store
