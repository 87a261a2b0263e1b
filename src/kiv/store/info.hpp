#pragma once
// The per-perch status record, info.json, and its locked updaters.
//
// The host writes the record whole (write_info). Afterwards single fields change only through
// update_info, which holds an exclusive flock on the perch's `.info.lock` from before the read
// until after the atomic replacement, so concurrent updaters (threads or processes) never lose
// each other's changes. Every call opens its own descriptor, so threads of one process exclude
// each other too. Readers take no lock: the file is only ever replaced by rename.
//
// The liveness tests read the file as a loose JSON value, so they also work on files that do not
// have the record's full shape.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

// A process id as a bare JSON integer (0..u32 max) or as text; no tag on the wire.
struct PidValue {
  std::variant<std::uint32_t, std::string> v;

  static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue text(std::string pid) { return PidValue{std::move(pid)}; }
  bool is_number() const { return v.index() == 0; }
  bool operator==(const PidValue&) const = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  // The five required fields, `pid` in number form, every optional field absent.
  static InfoJson make(std::string id, std::string started, std::uint32_t pid,
                       std::string session_id, std::string state);

  bool operator==(const InfoJson&) const = default;
};

// Replaces dir/info.json with the record's compact JSON (no trailing line feed). The directory
// is not created.
IoResult<void> write_info(const fs::path& perch_dir, const InfoJson& info);

// Up to five back-to-back attempts to read and parse dir/info.json; none when all fail.
std::optional<InfoJson> read_info(const fs::path& perch_dir);
std::optional<json::Value> read_info_value(const fs::path& perch_dir);

// Read-modify-write under the exclusive lock on dir/.info.lock (created, never truncated or
// removed; the wait has no time-out). Fails with NotFound "info.json absent or unreadable" when
// the record does not read; info.json is unchanged on every failure.
using InfoChange = std::function<void(InfoJson&)>;
IoResult<void> update_info(const fs::path& perch_dir, const InfoChange& change);
// The same, but the change decides under the lock whether to write: false leaves info.json as
// it was. Returns whether it was written. A caller that must decide from the current record
// (and not from one read before another writer's change) decides here.
using InfoDecision = std::function<bool(InfoJson&)>;
IoResult<bool> update_info_if(const fs::path& perch_dir, const InfoDecision& decide);

// `driven_by` becomes the origin, or absent with none.
IoResult<void> set_driven_by(const fs::path& perch_dir, std::optional<std::string_view> origin);
// `rest_state` becomes the text; `dormant_since_ms` the value, or absent with none.
IoResult<void> set_rest_state(const fs::path& perch_dir, std::string_view rest_state,
                              std::optional<std::uint64_t> dormant_since_ms);
// `viewer_count` becomes the count, absent when 0.
IoResult<void> set_viewer_count(const fs::path& perch_dir, std::uint32_t viewers);
// `input_backpressure` becomes true, or absent when false.
IoResult<void> set_input_backpressure(const fs::path& perch_dir, bool full);

// Live when unreadable; else by a text `status` ("online"); else by a numeric `pid`; else live.
bool perch_is_live(const fs::path& perch_dir);
// The `status` text, when the file reads as an object with a text `status`.
std::optional<std::string> read_info_status(const fs::path& perch_dir);
// By the `status` of root/<name>'s info.json when it has one, else by pid_alive(pid).
bool agent_is_online(std::string_view name, std::uint32_t pid, const fs::path& perch_root);
// kill(pid, 0) succeeds or fails with EPERM. A pid outside 1..INT_MAX is never alive: it is not
// truncated, and kill(0, 0) or kill(-1, 0) is never reached.
bool pid_alive(std::uint64_t pid);

}  // namespace kiv::store

template <>
struct kiv::json::Codec<kiv::store::PidValue> {
  static Result<kiv::store::PidValue> read(const Node& n);
  static void write(Value& out, const kiv::store::PidValue& x);
};

template <>
struct kiv::json::Schema<kiv::store::PsycheHostError> {
  using T = kiv::store::PsycheHostError;
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(json::field("reason", &T::reason),
                                                 json::field("ts", &T::ts),
                                                 json::field("attempts", &T::attempts));
};

template <>
struct kiv::json::Schema<kiv::store::InfoJson> {
  using T = kiv::store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      json::field("id", &T::id), json::field("started", &T::started), json::field("pid", &T::pid),
      json::field("session_id", &T::session_id), json::field("state", &T::state),
      json::optional("parent_pid", &T::parent_pid), json::optional("cwd", &T::cwd),
      json::optional("status", &T::status), json::optional("last_active_ms", &T::last_active_ms),
      json::optional("driven_by", &T::driven_by), json::optional("viewer_count", &T::viewer_count),
      json::optional("rest_state", &T::rest_state),
      json::optional("dormant_since_ms", &T::dormant_since_ms),
      json::optional("auto_suspend_after_ms", &T::auto_suspend_after_ms),
      json::optional("resources", &T::resources), json::optional("home_subnet", &T::home_subnet),
      json::optional("adapter", &T::adapter),
      json::optional("psyche_host_error", &T::psyche_host_error),
      json::optional("controllable", &T::controllable),
      json::optional("input_backpressure", &T::input_backpressure));
};
