#include "kiv/services/shellchan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <sodium.h>

#include "kiv/broker/attach.hpp"
#include "kiv/broker/brain.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/text.hpp"

namespace kiv::services {

using broker::Brain;
using broker::BrainEvent;
namespace fs = std::filesystem;

namespace {

std::uint64_t draw_op_id() {
  if (sodium_init() < 0) std::abort();  // idempotent; without it there are no random bytes
  std::uint64_t id = 0;
  while (id == 0) randombytes_buf(&id, sizeof id);
  return id;
}

// The id a row's file holds; none when it is missing or is not one of ours.
std::optional<std::uint64_t> read_op_id(const fs::path& file) {
  auto f = store::open_with_options(file, O_RDONLY | O_NOFOLLOW);
  if (!f) return std::nullopt;
  char buf[32];
  ssize_t n;
  do n = ::read(f->fd(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  const auto id = store::parse_decimal(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!id || *id == 0) return std::nullopt;
  return id;
}

struct RowOp {
  std::uint64_t id;
  bool fresh;  // drawn by this call: the row may have been marked since it was listed
};

// The row's op id: the one kept for it, else a new one published exclusively, so two channels
// that meet one row agree on its id.
std::expected<RowOp, std::string> row_op_id(const fs::path& ops, std::int64_t row) {
  const fs::path file = ops / std::to_string(row);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto id = read_op_id(file)) return RowOp{*id, false};
    std::error_code ec;
    if (attempt == 0 && fs::exists(file, ec)) (void)store::remove_file(file);  // damaged
    const std::uint64_t id = draw_op_id();
    if (auto c = store::create_dir_all(ops); !c) return std::unexpected(c.error().text());
    auto won = store::publish_exclusive(file, std::to_string(id), 0600);
    if (!won) return std::unexpected(won.error().text());
    if (*won) return RowOp{id, true};
  }
  return std::unexpected(std::string("the kept id does not read"));
}

// Drops the ids of rows no longer pending (marked, or purged) that a crash left behind. Only
// below the newest row listed: a newer one may have come since, and another channel that
// listed it may be sending it under the id it just kept.
void prune_row_ops(const fs::path& ops, const std::vector<store::SpoolMessage>& rows) {
  std::unordered_set<std::int64_t> keep;
  std::int64_t newest = 0;
  for (const auto& r : rows) {
    keep.insert(r.id);
    newest = std::max(newest, r.id);
  }
  std::error_code ec;
  for (fs::directory_iterator it(ops, ec), end; !ec && it != end; it.increment(ec)) {
    // Only a row's own file: another channel's file on its way in has a longer name.
    const std::string name = it->path().filename().string();
    const auto parsed = store::parse_decimal(name);
    if (!parsed || *parsed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
    const auto row = static_cast<std::int64_t>(*parsed);
    if (row < newest && !keep.contains(row)) (void)store::remove_file(it->path());
  }
}

}  // namespace

std::string shell_address(std::string_view owner, std::string_view shell) {
  return fmt::format("{}/shells/{}", owner, shell);
}

ChannelResult deliver_spool_to_shell(std::string_view broker_socket, const std::filesystem::path& root,
                                     std::string_view owner, std::string_view shell) {
  const auto dir = store::shell_dir(root, owner, shell);
  auto rows = store::spool_pending(dir);
  if (!rows) return std::unexpected(fmt::format("peek spool: {}", rows.error().text()));
  if (rows->empty()) return 0;
  const std::string address = shell_address(owner, shell);

  auto brain = Brain::connect(broker_socket, broker::now_unix_ms());
  if (!brain) return std::unexpected(fmt::format("broker connect: {}", brain.error().text()));
  auto sessions = brain->sessions();
  if (!sessions) return std::unexpected(fmt::format("sessions: {}", sessions.error().text()));
  std::optional<std::uint64_t> session;
  for (const auto& s : *sessions) {
    if (s.endpoint == address) {
      session = s.session_id;
      break;
    }
  }
  if (!session) return std::unexpected(fmt::format("no broker session for {} (shell offline?)", address));
  if (auto r = brain->attach(*session, 0); !r) return std::unexpected(fmt::format("attach: {}", r.error().text()));

  const fs::path ops = dir / kRowOpsDir;
  prune_row_ops(ops, *rows);
  std::uint64_t delivered = 0;
  for (const auto& row : *rows) {
    auto row_op = row_op_id(ops, row.id);
    if (!row_op) return std::unexpected(fmt::format("row op id {}: {}", row.id, row_op.error()));
    if (row_op->fresh) {
      // A row's id goes only once the row is marked, so a fresh id for a row that another
      // channel has delivered since we listed it would write it twice: ask again.
      auto still = store::spool_is_pending(dir, row.id);
      if (!still) return std::unexpected(fmt::format("peek spool: {}", still.error().text()));
      if (!*still) {
        (void)store::remove_file(ops / std::to_string(row.id));
        continue;
      }
    }
    const std::uint64_t op = row_op->id;
    const std::string line = row.body + "\n";
    if (auto r = brain->input(op, line); !r) {
      return std::unexpected(fmt::format("send row {}: {}", row.id, r.error().text()));
    }
    for (;;) {
      auto ev = brain->next_event();
      if (!ev) {
        if (broker::is_output_gap(ev.error())) continue;
        return std::unexpected(fmt::format("read: {}", ev.error().text()));
      }
      if (auto* a = ev->get<BrainEvent::Applied>()) {
        if (a->op_id != op) continue;
        const std::int64_t id = row.id;
        if (auto m = store::spool_mark_delivered(dir, std::span(&id, 1)); !m) {
          return std::unexpected(fmt::format("mark delivered: {}", m.error().text()));
        }
        (void)store::remove_file(ops / std::to_string(row.id));
        ++delivered;
        break;
      }
      if (ev->is<BrainEvent::Exit>()) return std::unexpected(std::string(kShellExited));
      if (auto* e = ev->get<BrainEvent::Error>()) return std::unexpected(fmt::format("broker error: {}", e->message));
    }
  }
  return delivered;
}

ChannelResult run_shell_channel(const DaemonPlatform& platform, const std::filesystem::path& root,
                                std::string_view owner, std::string_view shell) {
  if (auto r = ensure_daemon(platform); !r) return std::unexpected(fmt::format("daemon start: {}", r.error().text()));
  return deliver_spool_to_shell(broker_socket_name(), root, owner, shell);
}

ChannelResult run_shell_channel(const std::filesystem::path& root, std::string_view owner, std::string_view shell) {
  return run_shell_channel(DaemonPlatform::system(), root, owner, shell);
}

}  // namespace kiv::services
