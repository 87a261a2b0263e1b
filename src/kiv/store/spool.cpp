/*
 * Stores messages in a SQLite file until a consumer marks them delivered. Each operation that
 * takes a directory opens the file through open_spool, which also creates or upgrades the tables,
 * and closes it when its Db goes out of scope. A consumer lists with spool_pending and then calls
 * spool_mark_delivered; listing alone changes no delivered flag, so unmarked messages come back
 * next time. Errors pass up as DbResult values.
 */
#include "kiv/store/spool.hpp"

#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

// AUTOINCREMENT stops SQLite from giving a deleted row's id to a later message, so an id held by a
// consumer cannot come to mean another one.
constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
constexpr std::string_view kCreateWanSeen =
    "CREATE TABLE IF NOT EXISTS wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";

}  // namespace

// Every step can be repeated, as it runs on each open. CREATE TABLE IF NOT EXISTS leaves an
// existing table as it is, which is why the later columns need their own ALTER statements.
DbResult<Db> open_spool(const std::filesystem::path& dir) {
  if (auto r = create_db_dir(dir); !r) return std::unexpected(std::move(r.error()));
  auto db = open_configured(dir / kSpoolFile);
  if (!db) return db;
  if (auto r = db->exec(kCreateMessages); !r) return std::unexpected(std::move(r.error()));
  // Older files lack these columns; on a current file the statements fail harmlessly.
  (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  if (auto r = db->exec(kCreateWanSeen); !r) return std::unexpected(std::move(r.error()));
  return db;
}

DbResult<void> spool_enqueue(const std::filesystem::path& dir, std::string_view from_id, std::string_view body,
                             std::chrono::system_clock::time_point now) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  // The clock is checked before the insert, so a time before 1970 fails without leaving a row.
  auto secs = unix_now_secs(now);
  if (!secs) return std::unexpected(std::move(secs.error()));
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, from_id); !r) return r;
  if (auto r = st->bind(2, body); !r) return r;
  if (auto r = st->bind(3, *secs); !r) return r;
  // A lifetime of 0 means no expiry, because the purge considers only rows with a positive one.
  if (auto r = st->bind(4, std::int64_t{0}); !r) return r;
  if (auto r = st->run(); !r) return r;
  // The marker only signals; failing to touch it loses nothing, the row is already in.
  (void)create_file(dir / kHasMessagesFile);
  return {};
}

DbResult<void> spool_purge_expired(Db& db, std::chrono::system_clock::time_point now) {
  auto secs = unix_now_secs(now);
  if (!secs) return std::unexpected(std::move(secs.error()));
  // The comparison is strict: a row created at 100 with a lifetime of 60 survives second 160 and
  // is deleted from 161 on. Delivered rows expire in the same way.
  auto st = db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, *secs); !r) return r;
  return st->run();
}

DbResult<std::vector<SpoolMessage>> spool_pending(const std::filesystem::path& dir) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  // Purging first keeps expired messages out of the list; if the purge fails, so does the listing.
  if (auto r = spool_purge_expired(*db); !r) return std::unexpected(std::move(r.error()));
  auto st = db->prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<SpoolMessage> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // Columns count from 0, whereas bound parameters count from 1. One value of the wrong type
    // fails the whole call, and the rows already collected are discarded.
    auto id = st->column_i64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto from = st->column_text(1);
    if (!from) return std::unexpected(std::move(from.error()));
    auto body = st->column_text(2);
    if (!body) return std::unexpected(std::move(body.error()));
    auto created = st->column_i64(3);
    if (!created) return std::unexpected(std::move(created.error()));
    out.push_back(SpoolMessage{*id, std::move(*from), std::move(*body), *created});
  }
  return out;
}

DbResult<bool> spool_is_pending(const std::filesystem::path& dir, std::int64_t id) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  // Nothing is purged here, so an expired row still counts as pending until a purge deletes it.
  auto st = db->prepare("SELECT 1 FROM messages WHERE id = ?1 AND delivered = 0");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, id); !r) return std::unexpected(std::move(r.error()));
  return st->step();
}

DbResult<void> spool_mark_delivered(const std::filesystem::path& dir, std::span<const std::int64_t> ids) {
  // This must come before open_spool, which would create the directory and the file.
  if (ids.empty()) return {};
  auto db = open_spool(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  // A single transaction keeps a failure halfway from leaving some ids marked and others not.
  return with_immediate(*db, [&]() -> DbResult<void> {
    auto st = db->prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    // An id without a row updates nothing and is not an error.
    for (const std::int64_t id : ids) {
      if (auto r = st->bind(1, id); !r) return r;
      if (auto r = st->run(); !r) return r;
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next id depends on this.
      st->reset();
    }
    return {};
  });
}

}  // namespace kiv::store
