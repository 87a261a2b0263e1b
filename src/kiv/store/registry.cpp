/*
 * Keeps agent registrations in a one-table database, answers lookups by id and deletes rows by id
 * or after a liveness check. Public calls reach the file through open_registry, which leaves the
 * table in place; when it fails, lookups turn the error into nullopt and deletions pass it on.
 * Lookups and pruning both read pids through read_pid, so they refuse the same values. Pruning
 * collects the rows, judges them, then deletes the dead, matching on the pid it collected.
 */
#include "kiv/store/registry.hpp"

#include <vector>

#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

// Runs at each open, hence IF NOT EXISTS. The INTEGER type does not keep a value such as 1.5 out
// of pid, so readers must check what they get.
constexpr std::string_view kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

std::optional<std::uint32_t> read_pid(const Stmt& st, int index) {
  auto v = st.column_i64(index);
  // The range is checked before narrowing: a bare cast would turn 4294967296 into 0 and -5 into
  // 4294967291, both of which look like valid pids.
  if (!v || *v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The first row of `sql` with ?1 = id, read by `read`; none on any failure.
template <class Read>
auto lookup(std::string_view sql, std::string_view id, const std::filesystem::path& dir, Read read)
    -> decltype(read(std::declval<const Stmt&>())) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  auto st = db->prepare(sql);
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto row = st->step();
  // An empty `row` is a failed step; a false value inside it means that no row matched.
  if (!row || !*row) return std::nullopt;
  return read(*st);
}

struct Registration {
  std::string id;
  std::uint32_t pid;
};

}  // namespace

// Lookups come through here too, so asking for an unknown agent also creates the directory and an
// empty registry.
DbResult<Db> open_registry(const std::filesystem::path& dir) {
  (void)create_dir_all(dir);
  auto db = open_configured(path_join(dir, kRegistryFile));
  if (!db) return db;
  if (auto r = db->exec(kCreateAgents); !r) return std::unexpected(std::move(r.error()));
  return db;
}

std::optional<std::uint32_t> agent_pid(std::string_view id, const std::filesystem::path& dir) {
  return lookup("SELECT pid FROM agents WHERE id = ?1", id, dir, [](const Stmt& st) { return read_pid(st, 0); });
}

std::optional<std::string> agent_address(std::string_view id, const std::filesystem::path& dir) {
  // The return type is spelled out because nullopt and the moved string would otherwise deduce two
  // different types.
  return lookup("SELECT address FROM agents WHERE id = ?1", id, dir, [](const Stmt& st) -> std::optional<std::string> {
    auto a = st.column_text(0);
    if (!a) return std::nullopt;
    return std::move(*a);
  });
}

std::optional<std::string> live_agent_address(std::string_view id, const std::filesystem::path& dir) {
  (void)prune_dead_agents(dir);
  return agent_address(id, dir);
}

// Deletes the row whatever pid it holds, unlike pruning. An id without a row is a success.
DbResult<void> remove_agent(std::string_view id, const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  auto st = db->prepare("DELETE FROM agents WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, id); !r) return r;
  return st->run();
}

DbResult<void> prune_dead_agents(const std::filesystem::path& dir) {
  return prune_dead_agents(dir, [&dir](std::string_view id, std::uint32_t pid) { return agent_is_online(id, pid, dir); });
}

DbResult<void> prune_dead_agents(const std::filesystem::path& dir, const AgentLiveness& is_live) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(std::move(db.error()));

  // Read every row before judging any: the liveness test reads files and probes processes, and
  // no database lock is held across that.
  std::vector<Registration> rows;
  {
    // The statement lives only in this block, so the read has ended before is_live is first
    // called.
    auto st = db->prepare("SELECT id, pid FROM agents");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = st->column_text(0);
      auto pid = read_pid(*st, 1);
      if (!id || !pid) continue;  // unreadable rows are neither judged nor deleted
      rows.push_back(Registration{std::move(*id), *pid});
    }
  }
  std::vector<Registration> dead;
  for (auto& r : rows)
    if (!is_live(r.id, r.pid)) dead.push_back(std::move(r));
  if (dead.empty()) return {};

  return with_immediate(*db, [&]() -> DbResult<void> {
    // If an agent was judged with pid 1000 and has since registered with 2000, pid = 1000 matches
    // nothing and its new row stays.
    auto st = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    for (const auto& r : dead) {
      if (auto b = st->bind(1, std::string_view(r.id)); !b) return b;
      if (auto b = st->bind(2, static_cast<std::int64_t>(r.pid)); !b) return b;
      if (auto x = st->run(); !x) return x;
      // One prepared statement serves all the dead rows; it must be reset before it can take the
      // next pair of bindings.
      st->reset();
    }
    return {};
  });
}

}  // namespace kiv::store
