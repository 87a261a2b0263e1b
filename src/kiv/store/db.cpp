/*
 * Wraps SQLite connections and statements in owning, movable types that return errors as values.
 * `open_configured` is the usual path: it creates or opens the file, then switches the journal to
 * WAL and sets the busy time-out. A `Db` prepares statements; each `Stmt` owns its own handle but
 * borrows the connection's to fetch error messages. Parameters are bound before the first step,
 * and column values are read after a step that returned true.
 */
#include "kiv/store/db.hpp"

#include "kiv/store/perch.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kiv::store {
namespace {

// The pauses run from 5 to 14 ms, 95 ms for every ten attempts, so all 200 add up to about 1.9 s.
// A shorter time-out ends the loop earlier.
constexpr int kWalAttempts = 200;

std::string_view class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

bool is_busy(int rc) {
  // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xff is 5, SQLITE_BUSY. `Db::open` turns extended codes on, so a plain comparison would miss
  // these.
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

// SQLite keeps only the message of the latest call on the connection, so this must run before any
// other call on it.
DbError Db::error(int rc) const {
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return DbError{DbErrorKind::Sqlite, rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

// The order matters: the file is created with its tight mode before SQLite could create it with a
// wider one, and its type is checked before SQLite opens it. A failed creation is ignored, since
// the file usually exists already and other causes show up in the open below. O_EXCL also keeps
// this first call from opening, and blocking on, an existing FIFO.
DbResult<Db> Db::open(const std::filesystem::path& file) {
  // A new database is the owner's alone (spools hold messages); SQLite gives its -wal and -shm
  // files the database's mode. An existing file keeps its mode.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  // The library would wait on a FIFO for ever: only a regular file (or a link to one) opens.
  if (auto st = file_metadata(file); st && !S_ISREG(st->st_mode)) {
    return std::unexpected(DbError{DbErrorKind::Io, 0, not_a_regular_file(file).text()});
  }
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's lock per connection: two threads must not use one connection, or
  // its statements, at the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Db db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask, so the text comes from the code alone.
    if (raw == nullptr) return std::unexpected(DbError{DbErrorKind::Sqlite, rc, sqlite3_errstr(rc)});
    return std::unexpected(db.error(sqlite3_extended_errcode(raw)));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// `sqlite3_close_v2` puts off the real close until the last statement is finalized, where
// `sqlite3_close` would refuse while one is open.
Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // close_v2 also rolls back a transaction left open.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

DbResult<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // Takes ownership before the checks, so a statement refused below is still finalized.
  Stmt stmt(st, db_);
  // SQLite reports success with a null statement for blank or comment-only text.
  if (st == nullptr) return std::unexpected(DbError{DbErrorKind::Sqlite, SQLITE_MISUSE, "empty statement"});
  // "SELECT 1; " passes, as only blanks and semicolons follow the statement. "SELECT 1; SELECT 2"
  // is refused rather than having its second half silently dropped.
  if (tail != nullptr && tail != sql.data() + sql.size()) {
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
      return std::unexpected(DbError{DbErrorKind::Sqlite, SQLITE_MISUSE, "multiple statements provided"});
  }
  return stmt;
}

DbResult<void> Db::exec(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

// A null `st_` alone marks the source as empty; its `db_` is borrowed and can stay.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = std::exchange(other.st_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

// Parameter indexes start at 1, while column indexes start at 0.
DbResult<void> Stmt::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(DbError{DbErrorKind::Sqlite, rc, sqlite3_errmsg(db_)});
  return {};
}

DbResult<void> Stmt::bind(int index, std::string_view value) {
  // SQLITE_STATIC: no copy; the caller keeps the text alive across the step.
  const int rc = sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(DbError{DbErrorKind::Sqlite, rc, sqlite3_errmsg(db_)});
  return {};
}

DbResult<bool> Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(DbError{DbErrorKind::Sqlite, rc, sqlite3_errmsg(db_)});
}

DbResult<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

// The reset must come before new values are bound, as SQLite refuses to bind on a running
// statement. Clearing also drops the pointers to bound text, which a reset alone would keep.
void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Stmt::column_type(int index) const { return sqlite3_column_type(st_, index); }

DbError Stmt::type_error(int index, std::string_view expected) const {
  const char* name = sqlite3_column_name(st_, index);
  return DbError{DbErrorKind::ColumnType, SQLITE_MISMATCH,
                 fmt::format("invalid column type {} at index {} ({}), expected {}",
                             class_name(column_type(index)), index, name != nullptr ? name : "?", expected)};
}

// The type is checked before the value is fetched, because SQLite converts silently: the text
// "abc" would come back as 0, and so would NULL.
DbResult<std::int64_t> Stmt::column_i64(int index) const {
  if (column_type(index) != SQLITE_INTEGER) return std::unexpected(type_error(index, "integer"));
  return sqlite3_column_int64(st_, index);
}

DbResult<std::string> Stmt::column_text(int index) const {
  if (column_type(index) != SQLITE_TEXT) return std::unexpected(type_error(index, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, index));
  // Asked for after the text, so it is the length of that very form. Using it also keeps text
  // after an embedded NUL.
  const int n = sqlite3_column_bytes(st_, index);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

// "+250" gives 250 ms. Empty text, "0", "12x" and numbers too large for 64 bits give the default,
// while a number that fits but exceeds the maximum is cut to it.
std::chrono::milliseconds busy_timeout_from_text(std::optional<std::string_view> text) {
  if (!text) return kDefaultBusyTimeout;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultBusyTimeout;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultBusyTimeout;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap. With n = 1844674407370955161
    // the digit 5 still fits and gives the 64-bit maximum; the digit 6 does not.
    if (n > (UINT64_MAX - d) / 10) return kDefaultBusyTimeout;
    n = n * 10 + d;
  }
  if (n == 0) return kDefaultBusyTimeout;
  if (n > static_cast<std::uint64_t>(kMaxBusyTimeout.count())) return kMaxBusyTimeout;
  return std::chrono::milliseconds(static_cast<std::int64_t>(n));
}

std::chrono::milliseconds busy_timeout_from_env() {
  const char* v = std::getenv("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  if (v == nullptr) return kDefaultBusyTimeout;
  return busy_timeout_from_text(std::string_view(v));
}

DbResult<void> configure_connection(Db& db) { return configure_connection(db, busy_timeout_from_env()); }

DbResult<void> configure_connection(Db& db, std::chrono::milliseconds busy_timeout) {
  const auto ms = std::min(busy_timeout, kMaxBusyTimeout);
  // The switch is retried on our own schedule with SQLite's busy handler off: with it armed,
  // every attempt would wait the whole time-out, and 200 of them block the caller for minutes.
  if (const int rc = sqlite3_busy_timeout(db.handle(), 0); rc != SQLITE_OK) return std::unexpected(db.error(rc));
  const auto deadline = std::chrono::steady_clock::now() + ms;
  DbResult<void> out;
  for (int i = 0; i < kWalAttempts; ++i) {
    auto r = db.exec("PRAGMA main.journal_mode = WAL");
    if (r) break;
    // Only a lock held by someone else can clear with time; any other error is final.
    if (r.error().kind != DbErrorKind::Sqlite || !is_busy(r.error().code)) {
      out = std::move(r);
      break;
    }
    // Cycles through 5 to 14 ms.
    const auto pause = std::chrono::milliseconds(i % 10 + 5);
    // Stops before a sleep that would pass the deadline. Running out of time or attempts leaves
    // `out` a success, so the caller is not told that the switch did not happen.
    if (std::chrono::steady_clock::now() + pause > deadline) break;  // one time-out in all
    std::this_thread::sleep_for(pause);
  }
  // Runs on every way out of the loop, or later statements would fail at once on a lock instead of
  // waiting.
  if (const int rc = sqlite3_busy_timeout(db.handle(), static_cast<int>(ms.count())); rc != SQLITE_OK)
    return std::unexpected(db.error(rc));
  return out;
}

DbResult<Db> open_configured(const std::filesystem::path& file) {
  auto db = Db::open(file);
  if (!db) return db;
  if (auto r = configure_connection(*db); !r) return std::unexpected(std::move(r.error()));
  return db;
}

DbResult<void> create_db_dir(const std::filesystem::path& dir) {
  if (auto r = create_dir_all(dir); !r) return std::unexpected(DbError{DbErrorKind::Io, 0, r.error().text()});
  return {};
}

DbResult<std::int64_t> unix_now_secs(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Compared at full precision: half a second before the epoch would be cut to 0 by the cast and
  // pass as valid.
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(DbError{DbErrorKind::Clock, 0, std::string(kClockBeforeEpoch)});
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace kiv::store
