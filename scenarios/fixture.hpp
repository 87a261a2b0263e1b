#pragma once
// The shared toolkit of the end-to-end scenarios: one home directory per process, unique
// endpoint names, whole nodes brought up inside the process, brains, the echo child, bounded
// waits and the operator's side of an attach.
//
// Every wait that a broken broker could leave hanging is bounded. Brains that read with a
// deadline (connect_with_deadline) get one on each read. Brains that read directly block in
// the socket, so a WaitBound that outlives its time shuts down every connection to the
// scenario's endpoints, the hand-off successor's and the attach pump's own included: the
// blocked read fails and the step reports "<text>: timed out". A broken broker fails the
// runner; it never hangs it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"
#include "kiv/broker/attach.hpp"
#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/platform/io_error.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/store/info.hpp"

namespace kiv::scenarios {

namespace fs = std::filesystem;
using broker::Brain;
using broker::BrainEvent;
using Bytes = std::vector<std::uint8_t>;
// A node's broker, stopped (its sessions, threads and host with it) when the handle goes.
using BrokerHandle = broker::ServedBroker;

// How long any one wait may take before the scenario fails it.
inline constexpr std::chrono::seconds kWaitBound{30};
// The default read deadline of a brain connected with a deadline.
inline constexpr std::chrono::seconds kBrainReadDeadline{5};

// ---- failing ----------------------------------------------------------------------------------

// The error's text, or "timed out" once a bound of this scenario has fired (the error is then
// only the consequence of the shut-down connection).
std::string error_text(const platform::IoError& e);

template <class T>
T must(platform::IoResult<T> r, std::string_view text) {
  if (!r) fail(fmt::format("{}: {}", text, error_text(r.error())));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Shows a value in an equality failure.
std::string show(const proto::SubscribeOutcome& o);
std::string show(const broker::AttachOutcome& o);
std::string show(const std::optional<std::string>& s);
std::string show(const std::optional<std::uint64_t>& v);
inline std::string show(std::string_view s) { return fmt::format("{:?}", s); }
inline std::string show(const std::string& s) { return show(std::string_view(s)); }
inline std::string show(const char* s) { return show(std::string_view(s)); }
inline std::string show(std::uint64_t v) { return std::to_string(v); }

// An equality check: fails with the text (when there is one) and both values.
template <class A, class B>
void expect_eq(const A& found, const B& expected, std::string_view text = {}) {
  if (found == expected) return;
  if (text.empty()) fail(fmt::format("left: {}, right: {}", show(found), show(expected)));
  fail(fmt::format("{}: left: {}, right: {}", text, show(found), show(expected)));
}

// ---- bounds -----------------------------------------------------------------------------------

// Arms the bound of one wait of the calling scenario; disarmed when it goes out of scope. When
// it fires, every direct connection the scenario opened is shut down.
class WaitBound {
 public:
  explicit WaitBound(std::chrono::steady_clock::duration limit = kWaitBound);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread timer_;
};

// Runs one operation under the wait bound; its error fails the scenario with the text.
template <class F>
auto step(std::string_view text, F&& op) {
  WaitBound bound;
  return must(op(), text);
}

// Shuts down every direct connection the calling scenario opened (a bound firing does this).
void shut_scenario_connections();

// ---- home, names, temporary directories -------------------------------------------------------

// The process-wide home, created and exported as KIV_HOME on the first call.
const fs::path& test_home();
// One draw of the process-wide counter that endpoint names (and one perch name) use.
std::uint32_t next_counter();
// "kiv-daemon-d5b-<pid>-<counter>.sock". The name belongs to the calling scenario: a bound that
// fires shuts every connection to it down.
std::string unique_endpoint_name();
// Removes the socket files of every name drawn: the runner's last step. The home stays; where it
// lies is the temporary directory's choice (TMPDIR), which the test entries put in the build tree.
void remove_run_files();

// A directory of the scenario's own, removed with its contents when the scope ends (a failed
// removal is ignored: a broker still running may hold files in it).
class TempDir {
 public:
  explicit TempDir(std::string_view text = "tempdir");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes the perch of `name` under the home (failure "perch dir") and writes a fresh record into
// it (failure "info.json"): the broker then keeps its session's stamps there. Returns the
// perch's directory.
fs::path write_perch_record(std::string_view name);
// store::read_info with the cause of a failure kept: a step's message shows why the record did
// not read.
platform::IoResult<store::InfoJson> read_perch_record(const fs::path& dir);

// ---- nodes and brains -------------------------------------------------------------------------

net::NetHostConfig test_net_config();
// Network host, broker bound on `endpoint` with `dir`/effects.log, serve thread.
BrokerHandle bring_up_node(std::string_view endpoint, const fs::path& dir);
// Runs the broker's accept loop on a thread of the handle's, joined when the handle stops it.
BrokerHandle start_serve_thread(std::shared_ptr<broker::Broker> broker);

// A brain that reads directly: up to 300 connect attempts 10 ms apart.
Brain connect_brain(std::string_view endpoint);
// Brain::connect_with_deadline with the 5 s read deadline.
Brain connect_with_deadline(std::string_view endpoint, std::uint64_t epoch, std::string_view text);

proto::SpawnReq echo_spawn_spec();

struct LabeledNode {
  Brain brain;
  std::string endpoint;
  BrokerHandle broker;
  std::uint64_t session_id = 0;
};
LabeledNode labeled_node(std::string_view label);

// ---- reading ----------------------------------------------------------------------------------

// The next event under the wait's deadline (threaded brains) or the scenario's bound (direct).
platform::IoResult<BrainEvent> next_event_by(Brain& b, std::chrono::steady_clock::time_point deadline);

proto::SubscribeOutcome await_subscribed(Brain& b);

struct IncomingStream {
  std::uint64_t stream_id = 0;
  std::string remote_id_hex;
};
IncomingStream await_attach_stream(Brain& b);

// Brain::read_until_output under the wait bound.
void read_until_output(Brain& b, std::string_view needle, Bytes& log, std::string_view text);

void render_until_marker(Brain& op, std::uint64_t stream, net::ndjson::LineBuffer& line_buffer,
                         std::uint64_t& expected_seq, Bytes& viewport, std::string_view marker);
bool viewer_read_until(Brain& viewer, std::string_view needle);

std::size_t count(std::span<const std::uint8_t> log, std::string_view needle);
Bytes prefix_through_needle(std::span<const std::uint8_t> log, std::string_view needle);
bool contains(std::span<const std::uint8_t> log, std::string_view needle);

// Bytes of a text.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The session still runs its echo child: a fresh brain on `endpoint` attaches to it as
// controller from 0 and types `line` (input op id `op_id`, unused in the session so far), and
// the line must come back twice, the terminal's echo and then the child's own copy. An exit or
// an error event, or the bound, fails with `text` and the cause. (A fresh connection: one that
// watched the session before may still be sent what was queued for it then.)
void expect_child_answers(std::string_view endpoint, std::uint64_t session, std::uint64_t op_id,
                          std::string_view line, std::string_view text);

// ---- attach -----------------------------------------------------------------------------------

// A thread running serve_attach on a brain it owns.
class ServeAttachThread {
 public:
  struct Ended {
    broker::AttachOutcome outcome;
    std::optional<Brain> brain;  // none when the thread closed it
  };

  ServeAttachThread(Brain brain, std::string endpoint, std::uint64_t stream, std::string label, std::string origin,
                    std::string expect, bool hand_back);
  ServeAttachThread(ServeAttachThread&&) = default;
  ServeAttachThread& operator=(ServeAttachThread&&) = delete;
  // A thread still running (its scenario failed first) is left behind with what it owns.
  ~ServeAttachThread();

  // Bounded; a failure inside the thread fails with "serve thread: <its message>".
  Ended join();

 private:
  std::future<Ended> result_;
  std::thread thread_;
};

ServeAttachThread serve_attach_thread(Brain brain, std::string_view endpoint, std::uint64_t stream,
                                      std::string_view label, std::string_view origin, std::string_view expect,
                                      bool hand_back = true);

struct RemoteAttach {
  Bytes viewport;
  Brain target;
};
RemoteAttach drive_remote_attach(Brain& op, std::string_view target_endpoint, Brain target, std::uint64_t conn_id,
                                 std::uint64_t session, std::string_view label, std::string_view expected_origin,
                                 std::string_view marker);

}  // namespace kiv::scenarios
