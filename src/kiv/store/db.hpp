#pragma once
// The connection every store database is opened with, and a thin RAII layer over SQLite's C API.
//
// Each store file (spool.db, notifs.db, .registry) is shared by several processes, so every
// connection gets the same set-up: a busy time-out, so a conflicting lock is waited for rather
// than failed at once, and WAL, so readers never block the one writer.
//
// SQLite converts between storage classes silently when a column is read with the wrong
// accessor (a real read as an integer is truncated, an integer read as text is formatted). The
// readers here check the storage class first and give a `ColumnType` error instead, so a row
// that some other program wrote with the wrong types is refused rather than misread.
//
// Statements take their values through bound parameters only; no SQL text is ever built from
// data.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::store {

enum class DbErrorKind {
  Sqlite,      // an error result of the database library; `code` is its extended result code
  ColumnType,  // a column held another storage class than the one its field needs
  Io,          // a directory for the database could not be created, or the file is no regular file
  Clock,       // the wall clock reads earlier than 1970
  Home,        // the home directory could not be resolved
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  int code = 0;
  std::string message;

  const std::string& text() const { return message; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

inline constexpr std::string_view kClockBeforeEpoch = "system clock before UNIX epoch";

class Stmt;

// One connection, opened read-write (created when missing, URI names allowed, no connection
// mutex: a Db belongs to one thread at a time). The file's directory must exist.
class Db {
 public:
  static DbResult<Db> open(const std::filesystem::path& file);

  Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* handle() const { return db_; }

  // Prepares one statement; text after the first statement is refused.
  DbResult<Stmt> prepare(std::string_view sql);
  // Prepares and runs one statement without parameters, discarding any rows.
  DbResult<void> exec(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // The connection's current error as a value.
  DbError error(int rc) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept : st_(std::exchange(other.st_, nullptr)), db_(other.db_) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based. Text is bound without a copy: it must stay alive until the
  // statement is stepped to its end or reset.
  DbResult<void> bind(int index, std::int64_t value);
  DbResult<void> bind(int index, std::string_view value);

  // Runs to the next row: true with a row, false when done.
  DbResult<bool> step();
  // Steps to the end, ignoring rows.
  DbResult<void> run();
  void reset();

  // Column readers (0-based) that refuse another storage class.
  DbResult<std::int64_t> column_i64(int index) const;
  DbResult<std::string> column_text(int index) const;
  // Storage class of a column of the current row (SQLITE_INTEGER ... SQLITE_NULL).
  int column_type(int index) const;

 private:
  friend class Db;
  Stmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  DbError type_error(int index, std::string_view expected) const;

  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Runs `fn` inside BEGIN IMMEDIATE: COMMIT when it succeeds, ROLLBACK when it fails (the
// rollback's own error wins over the step's, since the transaction state is then unknown).
template <class F>
auto with_immediate(Db& db, F&& fn) -> decltype(fn()) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  auto result = fn();
  if (result) {
    if (auto r = db.exec("COMMIT"); !r) {
      (void)db.exec("ROLLBACK");
      return std::unexpected(std::move(r.error()));
    }
    return result;
  }
  if (auto r = db.exec("ROLLBACK"); !r) return std::unexpected(std::move(r.error()));
  return result;
}

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// SQLite keeps the busy time-out as a signed 32-bit count of milliseconds.
inline constexpr std::chrono::milliseconds kMaxBusyTimeout{2147483647};

// The busy time-out that `KIV_REGISTRY_BUSY_TIMEOUT_MS` names: digits with one optional leading
// "+", nothing trimmed; unset, unparsable or 0 gives 5 seconds; more than SQLite can hold is
// clamped to its largest value.
std::chrono::milliseconds busy_timeout_from_env();
std::chrono::milliseconds busy_timeout_from_text(std::optional<std::string_view> text);

// Switches the journal to WAL, retrying while the file is busy or locked (pauses of 5..14 ms,
// the busy handler off) until 200 attempts or one busy time-out have passed, whichever comes
// first; then sets the busy time-out for the connection's work. Still busy after that is
// success: the connection then keeps the journal mode the file has.
DbResult<void> configure_connection(Db& db);
DbResult<void> configure_connection(Db& db, std::chrono::milliseconds busy_timeout);

// Opens `file` and configures it.
DbResult<Db> open_configured(const std::filesystem::path& file);

// Creates `dir` and its missing parents; a failure is an Io error with the system's text.
DbResult<void> create_db_dir(const std::filesystem::path& dir);

// Whole seconds since 1970-01-01 UTC, or the Clock error when `now` lies before it.
DbResult<std::int64_t> unix_now_secs(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kiv::store
