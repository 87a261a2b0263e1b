/*
 * Brings up brokers inside the test process, connects brains to them, and drives attaches while
 * bounding how long a read may block. Each scenario thread keeps its own record of connections and
 * endpoint names; connect_brain and unique_endpoint_name fill it, and a WaitBound that runs out
 * shuts what it lists, so a stuck read returns an error instead of hanging. The reading helpers
 * build on that, and drive_remote_attach joins them into one full trip from request to detach.
 * Because the record is thread-local, the helpers that use it belong on the scenario's own thread.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "children.hpp"
#include "kiv/net/attach/attach_record.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/services/resting.hpp"
#include "kiv/store/identity.hpp"
#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::scenarios {

using Clock = std::chrono::steady_clock;

// ---- the scenario's connections ---------------------------------------------------------------

namespace {

// Shuts down every socket of this process connected to the listener at `socket_file`. A
// connection the fixture never sees (Brain::handoff and serve_attach dial their own) is found
// by its peer: the scenario's endpoint names are its own, so every client of them is. Each
// descriptor is duplicated first and judged on the duplicate, so a number that another thread
// closes and reuses meanwhile names some other socket and is left alone.
void shut_clients_of(const std::vector<fs::path>& socket_files) {
  // With an error code, a directory that can't be opened gives an empty loop rather than an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int n = -1;
    try {
      n = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    // The descriptor may have been closed since it was listed, in which case the duplication fails
    // and the entry is skipped. Close-on-exec keeps the duplicate out of a child started
    // meanwhile.
    platform::Fd dup(::fcntl(n, F_DUPFD_CLOEXEC, 0));
    if (!dup) continue;
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    // Files, pipes, listeners and unconnected sockets fail here, and network sockets have another
    // family.
    if (::getpeername(dup.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sun_family != AF_UNIX) continue;
    if (len <= offsetof(sockaddr_un, sun_path)) continue;  // an unnamed peer: a broker's end
    // A path that fills sun_path need not end in a zero byte, so the search for one is bounded by
    // the length the kernel returned.
    const std::string_view path(peer.sun_path, ::strnlen(peer.sun_path, len - offsetof(sockaddr_un, sun_path)));
    for (const auto& f : socket_files) {
      // Shutdown acts on the connection and not on one descriptor, so the original's blocked reads
      // wake too, while its owner still closes its own number.
      if (path == f.native()) ::shutdown(dup.get(), SHUT_RDWR);
    }
  }
}

// The connections one scenario opened, so a fired bound can end their blocked reads: the direct
// ones it registered (weak handles: a closed brain's entry does nothing) and every client of
// the endpoint names it drew.
struct ScenarioConns {
  std::mutex mu;
  std::vector<proto::transport::ShutdownHandle> handles;  // guarded by mu
  std::vector<fs::path> endpoints;                        // guarded by mu
  // Atomic so that error_text can read it without the lock. Nothing sets it back to false, so
  // later errors on this scenario's thread read as timeouts too.
  std::atomic<bool> fired{false};

  void add(proto::transport::ShutdownHandle h) {
    std::lock_guard lock(mu);
    handles.push_back(std::move(h));
  }
  void add_endpoint(fs::path socket_file) {
    std::lock_guard lock(mu);
    endpoints.push_back(std::move(socket_file));
  }
  void shut_all() {
    // Set before anything is shut, so a read woken by the shutdown already finds it true when its
    // error is put into words.
    fired.store(true);
    std::vector<proto::transport::ShutdownHandle> copy;
    std::vector<fs::path> files;
    {
      // Only the copying is done under the lock; the walk over the process's descriptors then
      // holds up no thread that is registering a connection.
      std::lock_guard lock(mu);
      copy = handles;
      files = endpoints;
    }
    for (const auto& h : copy) h.shutdown();
    shut_clients_of(files);
  }
};

// Every endpoint name the process drew, so the runner can remove their socket files at the end.
struct DrawnNames {
  std::mutex mu;
  std::vector<std::string> names;  // guarded by mu
};
DrawnNames& drawn_names() {
  // Built on first use, which the language makes safe when several scenario threads arrive
  // together.
  static DrawnNames d;
  return d;
}

// Each scenario runs on a thread of its own, so the thread names the scenario.
const std::shared_ptr<ScenarioConns>& scenario_conns() {
  // Shared ownership lets a timer thread hold the record. A helper thread that calls this gets a
  // new, empty record of its own, so the pointer has to be fetched on the scenario's thread and
  // passed along.
  thread_local auto conns = std::make_shared<ScenarioConns>();
  return conns;
}

}  // namespace

// After a bound has fired, the raw error would only describe the connection that the fixture
// itself shut, so the text names the cause instead.
std::string error_text(const platform::IoError& e) {
  if (scenario_conns()->fired.load()) return "timed out";
  return e.text();
}

void shut_scenario_connections() { scenario_conns()->shut_all(); }

// Held by both the WaitBound and its timer thread.
struct WaitBound::State {
  std::mutex mu;
  std::condition_variable cv;
  bool disarmed = false;
};

WaitBound::WaitBound(Clock::duration limit) : state_(std::make_shared<State>()) {
  // The captures are evaluated on the calling thread: that is how the timer gets the scenario's
  // record instead of an empty one of its own, and why the limit counts from construction and not
  // from the thread's start.
  timer_ = std::thread([state = state_, conns = scenario_conns(), deadline = Clock::now() + limit] {
    std::unique_lock lock(state->mu);
    // The predicate covers spurious wakeups and a disarm that comes before the wait begins. It
    // gives true when disarmed and false once the deadline passes with the bound still armed.
    if (state->cv.wait_until(lock, deadline, [&] { return state->disarmed; })) return;
    // Released first so that the destructor can take the lock while the shutdown is still running.
    lock.unlock();
    conns->shut_all();
  });
}

// Joining means this bound can shut nothing after its scope ends; if the limit has just passed,
// the destructor waits for the shutdown to finish.
WaitBound::~WaitBound() {
  {
    // Changing the flag under the lock keeps the notification from falling between the timer's
    // check and its sleep, where it would be lost.
    std::lock_guard lock(state_->mu);
    state_->disarmed = true;
  }
  state_->cv.notify_all();
  timer_.join();
}

// ---- showing values ---------------------------------------------------------------------------

std::string show(const proto::SubscribeOutcome& o) {
  if (const auto* b = std::get_if<proto::SubscribeOutcome::BusyControlled>(&o.v)) {
    return fmt::format("BusyControlled {{ by: {:?} }}", b->by);
  }
  // Indexed by the variant's alternative, so the order must match the declaration. BusyControlled
  // returned above; its entry keeps the later names in place.
  static constexpr std::string_view names[] = {"Controller", "Viewer", "BusyControlled", "TookControl"};
  return std::string(names[o.v.index()]);
}

std::string show(const broker::AttachOutcome& o) { return broker::to_string(o); }

// An empty text shows as Some("") and so stays distinct from None.
std::string show(const std::optional<std::string>& s) { return s ? fmt::format("Some({:?})", *s) : "None"; }
std::string show(const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// ---- home, names, temporary directories -------------------------------------------------------

const fs::path& test_home() {
  // A function-local static: a second caller waits until the first has created the directory
  // and set KIV_HOME. The runner's main calls this before any scenario thread starts, so the
  // environment is never written while another thread reads it.
  static const fs::path home = [] {
    // mkdtemp writes the final name over the X's, so it needs a writable string, which afterwards
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "kiv-scenarios-home-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("temp dir: " + platform::IoError::from_errno(errno).text());
    ::setenv("KIV_HOME", tmpl.c_str(), 1);
    return fs::path(tmpl);
  }();
  return home;
}

std::uint32_t next_counter() {
  static std::atomic<std::uint32_t> counter{0};
  // Only uniqueness matters, not ordering against other memory, so relaxed is enough. The first
  // call returns 0.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::string unique_endpoint_name() {
  // The process id keeps test processes running side by side apart, and the counter separates
  // names within one: process 4242 draws kiv-daemon-d5b-4242-0.sock, then the same with 1.
  std::string name = fmt::format("kiv-daemon-d5b-{}-{}.sock", ::getpid(), next_counter());
  if (auto file = platform::socket_path(name)) scenario_conns()->add_endpoint(std::move(*file));
  {
    auto& d = drawn_names();
    std::lock_guard lock(d.mu);
    d.names.push_back(name);
  }
  return name;
}

void remove_run_files() {
  std::error_code ec;
  {
    auto& d = drawn_names();
    std::lock_guard lock(d.mu);
    for (const auto& name : d.names) {
      // A file that is already gone is no error to remove, and other failures are ignored so the
      // remaining names still get their turn.
      if (auto file = platform::socket_path(name)) fs::remove(*file, ec);
    }
  }
}

TempDir::TempDir(std::string_view text) {
  std::string tmpl = (fs::temp_directory_path() / "kiv-scenario-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fail(fmt::format("{}: {}", text, platform::IoError::from_errno(errno).text()));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form is used because an exception leaving a destructor would end the process. A
  // broker declared after the TempDir is destroyed before it, and so before its directory goes.
  fs::remove_all(path_, ec);
}

fs::path write_perch_record(std::string_view name) {
  auto dir = store::perch_dir(name);
  if (!dir) fail("perch dir: " + dir.error().text());
  std::error_code ec;
  // A directory that already exists is not an error, so a record can be written again under the
  // same name.
  fs::create_directories(*dir, ec);
  if (ec) fail("perch dir: " + ec.message());
  step("info.json", [&] {
    return store::write_info(*dir, store::InfoJson::make(std::string(name), "now",
                                                         static_cast<std::uint32_t>(::getpid()), "sess", "live_agent"));
  });
  return std::move(*dir);
}

platform::IoResult<store::InfoJson> read_perch_record(const fs::path& dir) {
  if (auto info = store::read_info(dir)) return std::move(*info);
  // When read_info yields nothing, the file is read and parsed step by step to learn why: a read
  // failure is passed on as it is, bad content becomes InvalidData.
  auto text = store::read_to_string(store::info_file(dir));
  if (!text) return std::unexpected(std::move(text.error()));
  auto info = json::from_text<store::InfoJson>(*text);
  if (!info) return std::unexpected(platform::IoError{platform::IoErrorKind::InvalidData, info.error().text()});
  return std::move(*info);
}

// ---- nodes and brains -------------------------------------------------------------------------

net::NetHostConfig test_net_config() {
  // Each call generates a new key and port 0 lets the system pick a free one, so several nodes can
  // run in one process without sharing an identity or clashing over a port.
  return net::NetHostConfig{
      .relay_mode = net::RelaySetting::Disabled,
      .node_key = store::NodeKey::generate(),
      .seed_source = nullptr,
      .bind_mode = net::BindMode::LoopbackOnly,
      .port = 0,
      .discovery_off = true,
  };
}

BrokerHandle start_serve_thread(std::shared_ptr<broker::Broker> broker) { return BrokerHandle(std::move(broker)); }

BrokerHandle bring_up_node(std::string_view endpoint, const fs::path& dir) {
  // A node's attach pump drives its perches' rest states, as the daemon's does.
  services::install_attach_rest_step();
  auto host = must(net::NetHost::start(test_net_config()), "net host start");
  // The log lives in the caller's directory, so bringing up a node again on the same directory,
  // once the first has stopped, gives it the same log path, as a restart would.
  return start_serve_thread(must(broker::Broker::bind(endpoint, dir / "effects.log", std::move(host)), "bind broker"));
}

Brain connect_brain(std::string_view endpoint) {
  // Brain::connect, with the connection's shut-down handle kept for the scenario's bounds.
  constexpr int kAttempts = 300;
  // A broker just started may not accept yet. With 10 ms between attempts, the 299 pauses add up
  // to about 3 seconds before giving up.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto conn = proto::transport::connect(endpoint);
    if (!conn) continue;
    // A failed hello drops this connection, and the next attempt opens a new one.
    if (!proto::transport::send_hello(*conn, proto::Role::Brain)) continue;
    // Must come before the next line, which moves the connection into the brain.
    scenario_conns()->add(conn->shutdown_handle());
    return Brain::over_direct(std::move(*conn), 1);
  }
  fail("brain could not connect");
}

Brain connect_with_deadline(std::string_view endpoint, std::uint64_t epoch, std::string_view text) {
  // No handle is registered here; a fired bound still reaches this connection through its socket
  // file if the scenario drew the endpoint name.
  return must(Brain::connect_with_deadline(endpoint, epoch, kBrainReadDeadline), text);
}

proto::SpawnReq echo_spawn_spec() { return children::echo(); }

LabeledNode labeled_node(std::string_view label) {
  // The directory is named by the label alone, so two nodes with one label would share it.
  const fs::path dir = test_home() / std::string(label);
  std::string endpoint = unique_endpoint_name();
  BrokerHandle broker = bring_up_node(endpoint, dir);
  Brain brain = connect_brain(endpoint);
  auto spec = echo_spawn_spec();
  // The session is spawned with the label as its endpoint, not the socket name drawn above.
  spec.endpoint = std::string(label);
  const std::uint64_t session = step("spawn labeled echo", [&] { return brain.spawn(spec); });
  return LabeledNode{std::move(brain), std::move(endpoint), std::move(broker), session};
}

// ---- reading ----------------------------------------------------------------------------------

platform::IoResult<BrainEvent> next_event_by(Brain& b, Clock::time_point deadline) {
  // Only a threaded brain reads against the deadline. For others the read blocks, and it takes the
  // caller's WaitBound to end it.
  if (b.threaded()) return b.next_event_within(deadline);
  return b.next_event();
}

proto::SubscribeOutcome await_subscribed(Brain& b) {
  WaitBound bound;
  const auto deadline = Clock::now() + kWaitBound;
  // The count ends the wait even if other events keep coming; those read on the way are dropped.
  for (int i = 0; i < 2000; ++i) {
    auto ev = must(next_event_by(b, deadline), "event");
    if (auto* s = ev.get<BrainEvent::Subscribed>()) return s->outcome;
  }
  fail("no Subscribed outcome");
}

IncomingStream await_attach_stream(Brain& b) {
  WaitBound bound;
  // 400 polls 5 ms apart give the stream about 2 seconds to appear, plus the time of the queries.
  for (int poll = 0; poll < 400; ++poll) {
    auto streams = must(b.net_streams(), "net-streams");
    for (auto& s : streams) {
      // Takes the first listed stream that the other side opened, so the target should have no
      // other incoming stream at that time.
      if (!s.initiated_locally) return IncomingStream{s.stream_id, std::move(s.remote_id_hex)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fail("attach stream never appeared at the target's broker");
}

void read_until_output(Brain& b, std::string_view needle, Bytes& log, std::string_view text) {
  WaitBound bound;
  must(b.read_until_output(needle, log), text);
}

void expect_child_answers(std::string_view endpoint, std::uint64_t session, std::uint64_t op_id,
                          std::string_view line, std::string_view text) {
  Brain b = connect_brain(endpoint);
  WaitBound bound;
  must(b.attach(session, 0), text);
  must(b.input(op_id, std::string(line) + "\r"), text);
  Bytes log;
  must(b.read_until_output(line, log), text);  // the terminal's echo
  // Both copies may arrive in one chunk, so only the part through the first is cut. With line
  // "hi", a log of "hi\r\nhi\r\n" becomes "\r\nhi\r\n", and the next search can match only the
  // child's copy.
  const auto echo = prefix_through_needle(log, line);
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(echo.size()));
  must(b.read_until_output(line, log), text);  // the child's own copy
}

bool contains(std::span<const std::uint8_t> log, std::string_view needle) {
  return broker::contains_bytes(log, bytes_of(needle));
}

// The line buffer, expected seq and viewport belong to the caller, so a later call with another
// marker carries on where this one stopped.
void render_until_marker(Brain& op, std::uint64_t stream, net::ndjson::LineBuffer& line_buffer,
                         std::uint64_t& expected_seq, Bytes& viewport, std::string_view marker) {
  WaitBound bound;
  for (;;) {
    // Checked between events, so every record of an event is applied before returning and
    // expected_seq stays in step with the viewport.
    if (contains(viewport, marker)) return;
    auto ev = must(op.next_event(), "operator read event");
    if (auto* d = ev.get<BrainEvent::NetStreamData>()) {
      if (d->stream_id != stream) continue;
      for (auto& rec : must(net::ndjson::feed_lines(line_buffer, d->data), "operator read event")) {
        const auto* out = rec.get<net::AttachRecord::Output>();
        if (!out) continue;
        // Records already rendered may come again and are skipped, but a jump ahead fails. With 5
        // expected, seq 4 is ignored, 5 is appended and makes it 6, and 7 would then fail.
        if (out->seq < expected_seq) continue;
        expect_eq(out->seq, expected_seq, "no forward gap in the viewport");
        expected_seq = out->seq + 1;
        auto bytes = proto::decode_b64(out->data_b64);
        if (!bytes) fail("chunk b64: " + bytes.error().text());
        viewport.insert(viewport.end(), bytes->begin(), bytes->end());
      }
    } else if (ev.is<BrainEvent::NetStreamEof>()) {
      fail("stream ended before the marker rendered");
    } else if (auto* e = ev.get<BrainEvent::Error>()) {
      fail(fmt::format("operator broker error: {}", e->message));
    }
  }
}

// Returns false when the time runs out instead of failing, so the caller decides what a missing
// needle means.
bool viewer_read_until(Brain& viewer, std::string_view needle) {
  WaitBound bound;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  Bytes log;
  while (Clock::now() < deadline) {
    auto ev = viewer.next_event_within(Clock::now() + std::chrono::milliseconds(200));
    // A slice of 200 ms without an event lands here as well as a read error; both just try again
    // until the 15 seconds are over.
    if (!ev) continue;
    if (auto* out = ev->get<BrainEvent::Output>()) {
      log.insert(log.end(), out->data.begin(), out->data.end());
      // Searches everything gathered so far, so a needle split across two events is still found.
      if (count(log, needle) >= 1) return true;
    } else if (ev->is<BrainEvent::Displaced>()) {
      fail("a viewer must NEVER receive Displaced");
    }
  }
  return false;
}

// Counts matches that don't overlap: "aa" occurs twice in "aaaa", not three times. An empty needle
// counts as 0.
std::size_t count(std::span<const std::uint8_t> log, std::string_view needle) {
  if (needle.empty() || needle.size() > log.size()) return 0;
  const auto n = bytes_of(needle);
  std::size_t found = 0;
  std::size_t pos = 0;
  while (pos + n.size() <= log.size()) {
    if (std::equal(n.begin(), n.end(), log.begin() + static_cast<std::ptrdiff_t>(pos))) {
      ++found;
      pos += n.size();
    } else {
      ++pos;
    }
  }
  return found;
}

Bytes prefix_through_needle(std::span<const std::uint8_t> log, std::string_view needle) {
  const auto n = bytes_of(needle);
  auto it = std::search(log.begin(), log.end(), n.begin(), n.end());
  // A search for an empty needle succeeds at the start, so that case needs its own test. For "XY"
  // in "abXYcd" the result is "abXY".
  if (it == log.end() || needle.empty()) fail("the stop rule guarantees the needle rendered");
  return Bytes(log.begin(), it + static_cast<std::ptrdiff_t>(n.size()));
}

// ---- attach -----------------------------------------------------------------------------------

ServeAttachThread::ServeAttachThread(Brain brain, std::string endpoint, std::uint64_t stream, std::string label,
                                     std::string origin, std::string expect, bool hand_back) {
  std::promise<Ended> promise;
  // Taken before the promise moves into the thread.
  result_ = promise.get_future();
  thread_ = std::thread([promise = std::move(promise), brain = std::move(brain), endpoint = std::move(endpoint),
                         stream, label = std::move(label), origin = std::move(origin), expect = std::move(expect),
                         hand_back]() mutable {
    try {
      auto outcome = broker::serve_attach(brain, endpoint, stream, label, origin, 0);
      // An exception leaving a thread's function would end the process, so this failure is caught
      // below and travels through the promise to join().
      if (!outcome) fail(fmt::format("{}: {}", expect, outcome.error().text()));
      std::optional<Brain> back;
      // Without hand_back the brain stays in the thread's closure and goes away with it.
      if (hand_back) back.emplace(std::move(brain));
      promise.set_value(Ended{*outcome, std::move(back)});
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
}

// Destroying a thread object that is still joinable ends the process, so it is either joined or
// detached here. A ready result means the pump is done and the join is short.
ServeAttachThread::~ServeAttachThread() {
  if (!thread_.joinable()) return;
  if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    thread_.join();
  } else {
    // Left behind on purpose: the scenario failed while the pump still serves. The thread owns
    // its brain and texts, so it may outlive the scenario.
    thread_.detach();
  }
}

// Call it once, since get() empties the future. It rethrows a failure of the thread with a prefix
// that says where it came from.
ServeAttachThread::Ended ServeAttachThread::join() {
  if (result_.wait_for(kWaitBound) != std::future_status::ready) {
    // Shutting the connections should make the pump let go, and it gets 5 more seconds for that.
    // The scenario fails either way; a thread still stuck is left joinable for the destructor to
    // detach.
    shut_scenario_connections();
    if (result_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) fail("serve thread: timed out");
    thread_.join();
    fail("serve thread: timed out");
  }
  thread_.join();
  try {
    return result_.get();
  } catch (const std::exception& e) {
    fail(fmt::format("serve thread: {}", e.what()));
  }
}

ServeAttachThread serve_attach_thread(Brain brain, std::string_view endpoint, std::uint64_t stream,
                                      std::string_view label, std::string_view origin, std::string_view expect,
                                      bool hand_back) {
  // The views are copied into strings because the thread may outlive the text they point to.
  return ServeAttachThread(std::move(brain), std::string(endpoint), stream, std::string(label), std::string(origin),
                           std::string(expect), hand_back);
}

// Takes the target brain by value because the serving thread must own it while the operator reads
// on this one; the caller gets it back in the result.
RemoteAttach drive_remote_attach(Brain& op, std::string_view target_endpoint, Brain target, std::uint64_t conn_id,
                                 std::uint64_t session, std::string_view label, std::string_view expected_origin,
                                 std::string_view marker) {
  const std::uint64_t op_stream = step("request", [&] {
    return broker::send_attach_request(op, conn_id, session, 0, 2, proto::AttachIntent::Control);
  });
  step("operator subscribe", [&] { return op.net_stream_subscribe(op_stream, 0); });
  auto incoming = await_attach_stream(target);
  if (incoming.remote_id_hex != expected_origin) {
    fail(fmt::format("serve gate subject IS the stream table's proven origin: left: {}, right: {}",
                     show(incoming.remote_id_hex), show(expected_origin)));
  }
  // Leaves hand_back at its default, and the return below depends on the brain being handed back.
  auto serve = serve_attach_thread(std::move(target), target_endpoint, incoming.stream_id, label,
                                   incoming.remote_id_hex, "serve");
  // The carriage return ends the line at the child's terminal. Rendering stops at the marker's
  // first appearance, which may be the terminal's echo instead of the child's copy.
  const std::string typed = std::string(marker) + "\r";
  step("input", [&] { return broker::send_attach_input(op, op_stream, bytes_of(typed), 1); });
  net::ndjson::LineBuffer line_buffer;
  std::uint64_t expected_seq = 0;
  Bytes viewport;
  render_until_marker(op, op_stream, line_buffer, expected_seq, viewport, marker);
  // Sends no data and ends the operator's side of the stream; the pump is then expected to finish
  // as detached, so this has to come before the join.
  step("detach", [&] { return op.net_stream_send(op_stream, std::string_view{}, std::nullopt, true); });
  auto ended = serve.join();
  expect_eq(ended.outcome, broker::AttachOutcome::detached());
  return RemoteAttach{std::move(viewport), std::move(*ended.brain)};
}

}  // namespace kiv::scenarios
