/*
 * Publishes whole files through a temporary file in the target's own directory. Both writers first
 * sweep what dead processes left, then create the temporary file exclusively, fill and close it,
 * and only then give it the target's name. `write_atomic` does that with a rename, which replaces
 * an existing file; `publish_exclusive` uses a hard link, which refuses one. The sweep recognises
 * leftovers by parsing the name that `temp_path_for` builds, so the two must change together.
 */
#include "kiv/store/atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "kiv/store/info.hpp"
#include "kiv/store/text.hpp"

namespace kiv::store {

namespace {

// Fresh temporary names tried when one is taken (a leftover of a crashed process that had our
// pid); beyond this the directory is in a state we should not paper over.
constexpr int kTempNameTries = 16;

// Shared by all threads of the process. Relaxed order is enough, as only the uniqueness of each
// number matters.
std::atomic<std::uint64_t> g_temp_counter{0};

// For target "roster.json", pid 812 and counter 3 this gives "roster.json.812.3.tmp". It stays in
// the target's directory because rename and link do not work across file systems.
fs::path temp_path_for(const fs::path& target) {
  auto n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  fs::path tmp = target;
  tmp += fmt::format(".{}.{}.tmp", ::getpid(), n);
  return tmp;
}

// The pid of a temporary name "<target name>.<pid>.<n>.tmp" of `target_name`, or none.
std::optional<std::uint64_t> leftover_pid(std::string_view entry, std::string_view target_name) {
  if (!entry.starts_with(target_name) || !entry.ends_with(".tmp")) return std::nullopt;
  // If prefix and suffix overlap, as with entry and target both "x.tmp", the length wraps and
  // `substr` clamps it. What is left cannot begin with a dot, so the next check rejects it.
  std::string_view mid = entry.substr(target_name.size(), entry.size() - target_name.size() - 4);
  if (!mid.starts_with('.')) return std::nullopt;
  mid.remove_prefix(1);
  const auto dot = mid.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Any number of 19 digits fits in 64 bits, so the pid cannot overflow when parsed.
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 19 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid = mid.substr(0, dot);
  if (!digits(pid) || !digits(mid.substr(dot + 1))) return std::nullopt;
  return parse_decimal(pid);
}

// A writer that crashed between creating its temporary file and renaming it left the file for
// good. Those of `target` whose writer is gone are removed; a live writer's file is its own.
void remove_dead_leftovers(const fs::path& target) {
  const std::string name = target.filename().string();
  if (name.empty()) return;
  const auto self = static_cast<std::uint64_t>(::getpid());
  std::error_code ec;
  fs::directory_iterator it(target.has_parent_path() ? target.parent_path() : fs::path("."), ec);
  // An error ends the sweep quietly: it is a best effort, and the write itself reports a directory
  // that cannot be used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const auto pid = leftover_pid(entry, name);
    // Files with our own pid stay, since another thread may be writing one right now.
    if (!pid || *pid == self || pid_alive(*pid)) continue;
    (void)remove_file(it->path());
  }
}

}  // namespace

// Widened before doubling, so a large `n` cannot wrap round to a short pause. The cap is reached
// at n = 25.
std::chrono::milliseconds retry_backoff(std::uint32_t n) {
  std::uint64_t ms = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(n), 50);
  return std::chrono::milliseconds(ms);
}

bool is_transient_rename_error(const IoError& e) { return e.kind == IoErrorKind::PermissionDenied; }

IoResult<void> retry_io(std::uint32_t attempts, const IoStep& step, const Sleeper& sleep) {
  std::uint32_t failures = 0;
  for (;;) {
    auto r = step();
    if (r) return r;
    ++failures;
    // Tested after the step, so the step runs at least once even with `attempts` 0. No pause
    // follows the last failure: ten attempts sleep at most nine times, 2 + 4 + ... + 18 = 90 ms.
    if (failures >= attempts || !is_transient_rename_error(r.error())) return r;
    auto pause = retry_backoff(failures);
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to, const Sleeper& sleep) {
  return retry_io(kRenameAttempts, [&] { return rename_file(from, to); }, sleep);
}

IoResult<void> write_atomic(const fs::path& target, std::string_view bytes,
                            std::optional<mode_t> mode) {
  remove_dead_leftovers(target);
  fs::path tmp;
  IoResult<FileHandle> f = std::unexpected(IoError::from_errno(EEXIST));
  for (int i = 0; i < kTempNameTries; ++i) {
    tmp = temp_path_for(target);
    f = open_with_options(tmp, O_WRONLY | O_CREAT | O_EXCL, mode.value_or(0666));
    // Only a name already taken is worth a new one; any other error would meet the next name as
    // well.
    if (f || f.error().kind != IoErrorKind::AlreadyExists) break;
  }
  if (!f) return std::unexpected(std::move(f.error()));

  auto fail = [&](IoError e) -> IoResult<void> {
    (void)remove_file(tmp);
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(f->fd(), bytes); !w) {
    (void)f->close();
    return fail(std::move(w.error()));
  }
  // Some file systems report a failed write only at close, so this must succeed before the rename
  // replaces the good old file.
  if (auto c = f->close(); !c) return fail(std::move(c.error()));
  if (auto r = rename_with_retry(tmp, target); !r) return fail(std::move(r.error()));
  return {};
}

IoResult<bool> publish_exclusive(const fs::path& target, std::string_view bytes, mode_t mode) {
  remove_dead_leftovers(target);
  const fs::path tmp = temp_path_for(target);
  auto f = open_with_options(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  auto fail = [&](IoError e) -> IoResult<bool> {
    (void)remove_file(tmp);
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(f->fd(), bytes); !w) return fail(std::move(w.error()));
  // Must precede the link: once the name is visible, other processes may rely on the content.
  if (::fsync(f->fd()) != 0) return fail(IoError::from_errno(errno));
  if (auto c = f->close(); !c) return fail(std::move(c.error()));
  const bool won = ::link(tmp.c_str(), target.c_str()) == 0;
  // Saved at once, because removing the temporary file can overwrite errno.
  const int err = errno;
  (void)remove_file(tmp);
  if (!won && err != EEXIST) return std::unexpected(IoError::from_errno(err));
  return won;
}

}  // namespace kiv::store
