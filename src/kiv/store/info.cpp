/*
 * Reads, writes and updates a perch's info.json and judges from it whether an agent is alive. The
 * setters pass a small change to update_info, which wraps it for update_info_if; that function
 * takes the lock, reads the record, applies the change and replaces the file. The liveness checks
 * take no lock: they read the file as a plain JSON value and may fall back to probing a process
 * id.
 */
#include "kiv/store/info.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "kiv/store/atomic.hpp"

namespace kiv::json {

// The JSON type picks the form. A number outside 0..4294967295, a fraction, or another type such
// as null or a boolean reaches the error at the end.
Result<store::PidValue> Codec<store::PidValue>::read(const Node& n) {
  const Value& v = n.value();
  if (v.type() == Value::value_t::number_unsigned) {
    auto u = v.get_ref<const Value::number_unsigned_t&>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) {
      return store::PidValue::number(static_cast<std::uint32_t>(u));
    }
  } else if (v.type() == Value::value_t::number_integer) {
    auto s = v.get_ref<const Value::number_integer_t&>();
    // The sign is tested before the cast, since -1 would otherwise turn into 4294967295.
    if (s >= 0 && s <= std::numeric_limits<std::uint32_t>::max()) {
      return store::PidValue::number(static_cast<std::uint32_t>(s));
    }
  } else if (v.is_string()) {
    return store::PidValue::text(n.take_string());
  }
  return std::unexpected(n.error("data did not match any variant of untagged enum PidValue"));
}

// Writes the bare value, so a text pid such as "0042" stays a string and keeps its zeros.
void Codec<store::PidValue>::write(Value& out, const store::PidValue& x) {
  if (const auto* num = std::get_if<std::uint32_t>(&x.v)) {
    out = *num;
  } else {
    out = std::get<std::string>(x.v);
  }
}

}  // namespace kiv::json

namespace kiv::store {

namespace {

// Back-to-back read attempts: a file written by other means than write_atomic can be met half
// written, so a failed read is retried a few times before it counts as absent.
constexpr int kReadAttempts = 5;

constexpr std::string_view kOnline = "online";

fs::path lock_path(const fs::path& perch_dir) { return path_join(perch_dir, ".info.lock"); }

}  // namespace

InfoJson InfoJson::make(std::string id, std::string started, std::uint32_t pid,
                        std::string session_id, std::string state) {
  InfoJson info;
  info.id = std::move(id);
  info.started = std::move(started);
  info.pid = PidValue::number(pid);
  info.session_id = std::move(session_id);
  info.state = std::move(state);
  return info;
}

// Takes no lock itself; update_info_if calls it while holding one.
IoResult<void> write_info(const fs::path& perch_dir, const InfoJson& info) {
  return write_atomic(info_file(perch_dir), json::to_compact(info));
}

std::optional<InfoJson> read_info(const fs::path& perch_dir) {
  auto path = info_file(perch_dir);
  for (int i = 0; i < kReadAttempts; ++i) {
    auto text = read_to_string(path);
    // A failed read uses up an attempt just as a failed parse does, so a missing file also runs
    // through all of them.
    if (!text) continue;
    if (auto info = json::from_text<InfoJson>(*text)) return std::move(*info);
  }
  return std::nullopt;
}

// Asks only for well-formed JSON, so a file that lacks required keys still gives a value here
// while read_info gives none.
std::optional<json::Value> read_info_value(const fs::path& perch_dir) {
  auto path = info_file(perch_dir);
  for (int i = 0; i < kReadAttempts; ++i) {
    auto text = read_to_string(path);
    if (!text) continue;
    if (auto v = json::parse(*text)) return std::move(*v);
  }
  return std::nullopt;
}

IoResult<void> update_info(const fs::path& perch_dir, const InfoChange& change) {
  // The wrapper returns true whatever the change did, so the file is rewritten even when no field
  // changed.
  auto written = update_info_if(perch_dir, [&](InfoJson& info) {
    change(info);
    return true;
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

IoResult<bool> update_info_if(const fs::path& perch_dir, const InfoDecision& decide) {
  // The lock has its own file because info.json is replaced by rename: a lock on info.json would
  // stay with the replaced file, and the next updater could lock the new one at the same time.
  auto lock = open_with_options(lock_path(perch_dir), O_WRONLY | O_CREAT);
  if (!lock) return std::unexpected(std::move(lock.error()));
  while (::flock(lock->fd(), LOCK_EX) != 0) {
    // A signal can interrupt the wait; only that case tries again.
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // The lock is released when `lock` closes, on every way out below.
  auto info = read_info(perch_dir);
  // The record is read after the lock is held. Read earlier, it could miss another updater's
  // change and then overwrite it.
  if (!info) {
    return std::unexpected(IoError{IoErrorKind::NotFound, "info.json absent or unreadable"});
  }
  // Edits that `decide` made before returning false are dropped with this local record.
  if (!decide(*info)) return false;
  auto written = write_info(perch_dir, *info);
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

IoResult<void> set_driven_by(const fs::path& perch_dir, std::optional<std::string_view> origin) {
  return update_info(perch_dir, [&](InfoJson& info) {
    if (origin) {
      info.driven_by.emplace(*origin);
    } else {
      info.driven_by.reset();
    }
  });
}

IoResult<void> set_rest_state(const fs::path& perch_dir, std::string_view rest_state,
                              std::optional<std::uint64_t> dormant_since_ms) {
  // Both fields change in one update, so a reader never meets the new rest state beside the old
  // dormant time.
  return update_info(perch_dir, [&](InfoJson& info) {
    info.rest_state.emplace(rest_state);
    info.dormant_since_ms = dormant_since_ms;
  });
}

IoResult<void> set_viewer_count(const fs::path& perch_dir, std::uint32_t viewers) {
  return update_info(perch_dir, [&](InfoJson& info) {
    info.viewer_count = viewers == 0 ? std::nullopt : std::optional<std::uint32_t>(viewers);
  });
}

IoResult<void> set_input_backpressure(const fs::path& perch_dir, bool full) {
  return update_info(perch_dir, [&](InfoJson& info) {
    info.input_backpressure = full ? std::optional<bool>(true) : std::nullopt;
  });
}

namespace {

// The result points into `v`, so it must not outlive that value.
const json::Value* member_of(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

bool perch_is_live(const fs::path& perch_dir) {
  auto v = read_info_value(perch_dir);
  if (!v) return true;
  // A status that is not text does not decide: {"status":5,"pid":0} goes on to the pid and is not
  // live.
  if (const auto* status = member_of(*v, "status"); status && status->is_string()) {
    return status->get_ref<const std::string&>() == kOnline;
  }
  if (const auto* pid = member_of(*v, "pid")) {
    if (pid->is_number_unsigned()) return pid_alive(pid->get<std::uint64_t>());
    // A negative pid, like a text one, settles nothing and ends at the final true.
    if (pid->is_number_integer() && pid->get<std::int64_t>() >= 0) {
      return pid_alive(static_cast<std::uint64_t>(pid->get<std::int64_t>()));
    }
  }
  return true;
}

std::optional<std::string> read_info_status(const fs::path& perch_dir) {
  auto v = read_info_value(perch_dir);
  if (!v) return std::nullopt;
  const auto* status = member_of(*v, "status");
  if (!status || !status->is_string()) return std::nullopt;
  return status->get<std::string>();
}

bool agent_is_online(std::string_view name, std::uint32_t pid, const fs::path& perch_root) {
  // A name that is no perch's has no record to read: the pid alone decides.
  const auto parent = nested_parent_name(name, nested_kind(name));
  if (!is_plain_name(name) || (parent && !is_plain_name(*parent))) return pid_alive(pid);
  // A status text other than "online" answers false even if the process runs; the pid counts only
  // when there is no text status.
  if (auto status = read_info_status(perch_dir_in(perch_root, name))) return *status == kOnline;
  return pid_alive(pid);
}

bool pid_alive(std::uint64_t pid) {
  // The range is checked before the cast, because kill treats zero and negative ids as process
  // groups.
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Signal 0 only tests for the process. EPERM means that it exists but this user may not signal
  // it.
  return errno == EPERM;
}

}  // namespace kiv::store
