/*
 * Keeps notification rows in an SQLite table and reaches them through one open connection. Opening
 * creates the directory, configures the connection and makes sure the table exists, so the other
 * methods can prepare statements right away. Both lookups select kColumns and build records in
 * read_row, which also parses the seen set from its JSON text. Surfacing is a single conditional
 * UPDATE, while marking as seen must read, change and write back, and therefore runs in a
 * transaction.
 */
#include "kiv/store/notif.hpp"

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

// The defaults let a writer leave out the last three columns: such a row starts undismissed, seen
// by nobody and surfaced at 0. A table that already exists is kept as it is, so a change here does
// not reach existing files.
constexpr std::string_view kCreateNotifs =
    "CREATE TABLE IF NOT EXISTS notifs ("
    "notif_id TEXT PRIMARY KEY, "
    "subnet TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_ms INTEGER NOT NULL, "
    "dismissed INTEGER NOT NULL DEFAULT 0, "
    "seen TEXT NOT NULL DEFAULT '[]', "
    "last_surfaced_ms INTEGER NOT NULL DEFAULT 0)";

// read_row fetches by position, 0 to 8 in this order, so the two must change together.
constexpr std::string_view kColumns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms";

DbResult<NotifRecord> read_row(const Stmt& st) {
  NotifRecord r;
  std::string* texts[] = {&r.notif_id, &r.subnet, &r.kind, &r.from_id, &r.body};
  for (int i = 0; i < 5; ++i) {
    auto t = st.column_text(i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto created = st.column_i64(5);
  if (!created) return std::unexpected(std::move(created.error()));
  auto dismissed = st.column_i64(6);
  if (!dismissed) return std::unexpected(std::move(dismissed.error()));
  auto seen = st.column_text(7);
  if (!seen) return std::unexpected(std::move(seen.error()));
  auto surfaced = st.column_i64(8);
  if (!surfaced) return std::unexpected(std::move(surfaced.error()));
  r.created_ms = *created;
  // Every non-zero value counts as dismissed, in step with the "dismissed = 0" filter of
  // pending_for_subnet.
  r.dismissed = *dismissed != 0;
  r.seen = seen_from_json(*seen);
  r.last_surfaced_ms = *surfaced;
  return r;
}

}  // namespace

std::string seen_to_json(const std::set<std::string>& seen) {
  json::Value arr = json::Value::array();
  // The set iterates in ascending order, so equal sets give the same text.
  for (const auto& id : seen) arr.push_back(id);
  return json::dump_compact(arr);
}

std::set<std::string> seen_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  std::set<std::string> out;
  for (const auto& e : *v) {
    // One wrong element drops the whole set: ["p1", 2] reads as empty, not as p1 alone.
    if (!e.is_string()) return {};
    out.insert(e.get<std::string>());
  }
  return out;
}

DbResult<NotifStore> NotifStore::open() {
  auto path = notifs_db_path();
  if (!path) return std::unexpected(DbError{DbErrorKind::Home, 0, path.error().text()});
  return open_at(*path);
}

DbResult<NotifStore> NotifStore::open_at(const std::filesystem::path& file) {
  if (const auto dir = file.parent_path(); !dir.empty()) {
    if (auto r = create_db_dir(dir); !r) return std::unexpected(std::move(r.error()));
  }
  auto db = open_configured(file);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->exec(kCreateNotifs); !r) return std::unexpected(std::move(r.error()));
  return NotifStore(std::move(*db));
}

DbResult<std::vector<NotifRecord>> NotifStore::pending_for_subnet(std::string_view subnet) {
  // Rows with equal created_ms are ordered by notif_id, which is unique, so the order is fully
  // determined.
  auto st = db_.prepare(fmt::format("SELECT {} FROM notifs WHERE {}", kColumns,
                                    "subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC"));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, subnet); !r) return std::unexpected(std::move(r.error()));
  std::vector<NotifRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto rec = read_row(*st);
    // One unreadable row fails the whole listing; no partial list is returned.
    if (!rec) return std::unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
}

DbResult<std::optional<NotifRecord>> NotifStore::get_by_id(std::string_view notif_id) {
  auto st = db_.prepare(fmt::format("SELECT {} FROM notifs WHERE notif_id = ?1", kColumns));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, notif_id); !r) return std::unexpected(std::move(r.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown id is a success without a record, which callers can tell from a database error.
  if (!*row) return std::optional<NotifRecord>();
  auto rec = read_row(*st);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<NotifRecord>(std::move(*rec));
}

DbResult<bool> NotifStore::mark_surfaced(std::string_view notif_id, std::int64_t ms) {
  // The strict comparison keeps the time from going back: at 1000, neither 900 nor 1000 changes
  // the row. A new row stands at 0, so only a positive time can mark it.
  auto st = db_.prepare("UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, notif_id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = st->bind(2, ms); !r) return std::unexpected(std::move(r.error()));
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  // notif_id is the primary key, so at most one row changes. False means either a time that is not
  // later or no such row.
  return db_.changes() > 0;
}

DbResult<bool> NotifStore::mark_seen(std::string_view notif_id, std::string_view viewer) {
  // BEGIN IMMEDIATE takes the write lock before the set is read. Otherwise two connections could
  // read the same old set, and the second write would lose the first one's viewer.
  return with_immediate(db_, [&] { return add_seen(notif_id, viewer); });
}

// Expects the immediate transaction of mark_seen to be open.
DbResult<bool> NotifStore::add_seen(std::string_view notif_id, std::string_view viewer) {
  auto rec = get_by_id(notif_id);
  if (!rec) return std::unexpected(std::move(rec.error()));
  if (!*rec) return false;
  auto& seen = (*rec)->seen;
  if (!seen.emplace(viewer).second) return false;
  // The whole set is written back, so a stored text that read as empty is replaced by an array
  // holding just this viewer.
  const std::string text = seen_to_json(seen);
  auto st = db_.prepare("UPDATE notifs SET seen = ?2 WHERE notif_id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, notif_id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = st->bind(2, text); !r) return std::unexpected(std::move(r.error()));
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace kiv::store
