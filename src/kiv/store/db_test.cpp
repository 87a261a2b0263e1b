/*
 * Exercises the SQLite layer on real database files in a temporary directory: opening, the switch
 * to WAL, busy time-outs, typed column reads and single-statement checks, plus the time-out parser
 * and the clock helper on plain values. Tests of the set-up go through open_configured or
 * configure_connection, while raw_db gives an unconfigured connection that holds locks or reads
 * back what a file was left with. The time-out variable and the umask belong to the whole process,
 * not to one test.
 */
#include "kiv/store/db.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/fifo_test.hpp"
#include "kiv/store/db_test_util.hpp"

namespace kiv::store {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

// The library would wait for ever on a FIFO's first read: only a regular file opens.
TEST(Db, OpensOnlyARegularFile) {
  TempDir tmp;
  const auto fifo = tmp.path() / "spool.db";
  ASSERT_TRUE(platform::testing::make_fifo(fifo));
  // DbResult<Db> has no default value, because Db has no default constructor; the optional stays
  // empty until the lambda assigns it. Below, *db is therefore the result and !*db asks whether
  // the open failed.
  std::optional<DbResult<Db>> db;
  ASSERT_TRUE(platform::testing::returns_within({fifo}, [&] { db = Db::open(fifo); }));
  ASSERT_FALSE(*db);
  EXPECT_EQ(db->error().kind, DbErrorKind::Io);
  EXPECT_EQ(db->error().text(), fifo.native() + ": not a regular file");
}

TEST(BusyTimeout, ParsesDigitsWithOptionalPlusOnly) {
  struct Case {
    std::optional<std::string_view> text;
    milliseconds want;
  };
  // 18446744073709551615 is the largest value that fits 64 unsigned bits, so it still parses and
  // is clamped; one more no longer parses and falls back to 5000 like any other bad text.
  // 2147483648 is one above the clamp limit.
  const Case cases[] = {
      {std::nullopt, milliseconds(5000)},
      {"250", milliseconds(250)},
      {"+250", milliseconds(250)},
      {"0", milliseconds(5000)},
      {" 250", milliseconds(5000)},
      {"250 ", milliseconds(5000)},
      {"-1", milliseconds(5000)},
      {"abc", milliseconds(5000)},
      {"", milliseconds(5000)},
      {"+", milliseconds(5000)},
      {"++5", milliseconds(5000)},
      {"18446744073709551615", kMaxBusyTimeout},
      {"18446744073709551616", milliseconds(5000)},
      {"2147483648", kMaxBusyTimeout},
  };
  for (const auto& c : cases)
    EXPECT_EQ(busy_timeout_from_text(c.text), c.want) << (c.text ? *c.text : "<unset>");
}

TEST(BusyTimeout, ReadsTheEnvironment) {
  ::setenv("KIV_REGISTRY_BUSY_TIMEOUT_MS", "+250", 1);
  // Two calls in one process must give two answers, so a value remembered from the first call
  // would fail the second check.
  EXPECT_EQ(busy_timeout_from_env(), milliseconds(250));
  ::unsetenv("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  EXPECT_EQ(busy_timeout_from_env(), milliseconds(5000));
}

TEST(ConfigureConnection, SwitchesTheFileToWal) {
  TempDir tmp;
  {
    // The inner scope closes the configured connection first. WAL mode is stored in the database
    // file, so the plain connection below sees it without any set-up of its own.
    auto db = open_configured(tmp.path() / "a.db");
    ASSERT_TRUE(db) << db.error().text();
  }
  auto db = testing::raw_db(tmp.path() / "a.db");
  EXPECT_EQ(testing::query_one(db, "PRAGMA journal_mode"), "wal");
}

// Spools and stores hold what other local users must not read, whatever the umask says.
TEST(Db, ANewDatabaseAndItsWalAreTheOwnersAlone) {
  TempDir tmp;
  // With 022, SQLite's usual creation mode would leave the file readable by group and others, so
  // the owner-only modes expected below cannot come from the umask.
  const mode_t before = ::umask(022);
  auto db = open_configured(tmp.path() / "a.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER)"));  // a write: the -wal file appears
  const auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(mode(tmp.path() / "a.db"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Checked while db is still open, since SQLite normally removes the -wal file when the last
  // connection closes.
  EXPECT_EQ(mode(tmp.path() / "a.db-wal"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // An existing file keeps the mode its owner gave it.
  std::filesystem::permissions(tmp.path() / "a.db", std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  db = open_configured(tmp.path() / "a.db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_NE(mode(tmp.path() / "a.db") & std::filesystem::perms::group_read, std::filesystem::perms::none);
  ::umask(before);
}

TEST(ConfigureConnection, GivesUpOnWalUnderAnExclusiveLockAndSucceeds) {
  TempDir tmp;
  auto holder = testing::raw_db(tmp.path() / "a.db");
  testing::sql(holder, "CREATE TABLE t (x)");
  // In rollback-journal mode an exclusive transaction keeps other connections from even reading,
  // so no attempt to switch the journal can succeed until the COMMIT at the end.
  testing::sql(holder, "BEGIN EXCLUSIVE");
  testing::sql(holder, "INSERT INTO t VALUES (1)");

  auto db = Db::open(tmp.path() / "a.db");
  ASSERT_TRUE(db);
  auto r = configure_connection(*db, milliseconds(1));
  EXPECT_TRUE(r) << r.error().text();

  // The retries together take one busy time-out, not one time-out each.
  auto second = Db::open(tmp.path() / "a.db");
  ASSERT_TRUE(second);
  // If each attempt waited out its own 500 ms, 200 attempts would take 100 seconds; the limit
  // below allows one time-out plus slack.
  const auto start = std::chrono::steady_clock::now();
  r = configure_connection(*second, milliseconds(500));
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500) + platform::generous(milliseconds(500)));
  // The time-out is armed for the connection's work afterwards: a write waits it out.
  const auto write_start = std::chrono::steady_clock::now();
  // The holder still has its lock, so the insert must fail, but only after waiting. The floor of
  // 400 ms leaves some room below the 500 ms that were set.
  EXPECT_FALSE(second->exec("INSERT INTO t VALUES (2)"));
  EXPECT_GE(std::chrono::steady_clock::now() - write_start, milliseconds(400));

  testing::sql(holder, "COMMIT");
  // "delete" is SQLite's default journal mode: both configure calls reported success and still
  // left the file's mode as it was.
  EXPECT_EQ(testing::query_one(holder, "PRAGMA journal_mode"), "delete");
}

TEST(Db, ColumnReadersRefuseAnotherStorageClass) {
  TempDir tmp;
  auto db = testing::raw_db(tmp.path() / "a.db");
  // One column for each class the readers must tell apart: real, text, integer and null.
  auto st = db.prepare("SELECT 1.5, 'x', 7, NULL");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  auto real = st->column_i64(0);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().kind, DbErrorKind::ColumnType);
  EXPECT_EQ(real.error().text(), "invalid column type real at index 0 (1.5), expected integer");
  EXPECT_FALSE(st->column_i64(1));
  EXPECT_EQ(*st->column_text(1), "x");
  // SQLite itself would format the 7 as text; the reader refuses, and it refuses the NULL in
  // column 3 as well instead of giving an empty string.
  EXPECT_FALSE(st->column_text(2));
  EXPECT_EQ(*st->column_i64(2), 7);
  EXPECT_FALSE(st->column_text(3));
}

TEST(Db, RefusesMoreThanOneStatement) {
  TempDir tmp;
  auto db = testing::raw_db(tmp.path() / "a.db");
  // SQLite compiles only up to the first semicolon, so the refusal comes from the text left over
  // and not from the missing table x. Blanks after the semicolon are no second statement.
  EXPECT_FALSE(db.prepare("SELECT 1; DROP TABLE x"));
  EXPECT_TRUE(db.prepare("SELECT 1;  "));
}

TEST(UnixNowSecs, RefusesAClockBefore1970) {
  using namespace std::chrono;
  // The fraction is dropped, not rounded: 1700000000.999 gives 1700000000.
  EXPECT_EQ(*unix_now_secs(system_clock::time_point(seconds(1700000000) + milliseconds(999))), 1700000000);
  auto r = unix_now_secs(system_clock::time_point(seconds(-1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::Clock);
  EXPECT_EQ(r.error().text(), "system clock before UNIX epoch");
}

}  // namespace
}  // namespace kiv::store
