#include "kiv/broker/cmd_session.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/handler.hpp"
#include "kiv/broker/input_queue.hpp"
#include "kiv/broker/pty_surface.hpp"
#include "kiv/broker/reader.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/broker/translation_seam.hpp"
#include "kiv/json/record.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

static_assert(kSpawnedReplyWait == kControllerStall);

// A one-way signal, waited for with a bound.
class Latch {
 public:
  void signal() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, bound, [&] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

namespace {

// Signals the output's end when the last copy goes, which is when the reader thread has ended
// and dropped its callback.
class OutputEndGuard {
 public:
  explicit OutputEndGuard(std::shared_ptr<Latch> end) : end_(std::move(end)) {}
  OutputEndGuard(const OutputEndGuard&) = delete;
  OutputEndGuard& operator=(const OutputEndGuard&) = delete;
  ~OutputEndGuard() { end_->signal(); }

 private:
  std::shared_ptr<Latch> end_;
};

// The perch is found once, at spawn: the home is read from the environment on the spawning
// thread, never later on an input thread.
BackpressureStamp backpressure_stamp(const std::string& endpoint) {
  if (endpoint.empty()) return {};
  auto dir = store::perch_dir(endpoint);
  if (!dir) return {};
  return [dir = std::move(*dir)](const std::string&, bool on) { (void)store::set_input_backpressure(dir, on); };
}

}  // namespace

void on_pty_output(LockedSession& session, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  FramePtr frame = encode_output(session.state.session_id(), seq, bytes, session.state.frame_pool());
  PushResult r;
  {
    std::lock_guard lk(session.mu);
    r = session.state.push_frame(std::move(frame));
  }
  if (!r.stalled) return;
  std::lock_guard lk(session.mu);
  session.state.drop_stalled_controller(r.generation);
}

void wait_for_exit(std::shared_ptr<PtySurface> pty, std::shared_ptr<LockedSession> session,
                   std::shared_ptr<Latch> replied, std::shared_ptr<Latch> output_end,
                   std::shared_ptr<SessionTable> table, std::uint64_t id) {
  auto code = pty->wait();
  std::optional<std::int32_t> wire_code;
  if (code) {
    wire_code = proto::wire_exit_code(*code);
  } else {
    // Subscribers still learn that the session is gone, only without a code.
    diag::emit("SESSION", fmt::format("session {}: waiting for the child failed: {}", id, code.error().text()));
  }
  // "exit" goes through the spawner's queue, which the "spawned" reply bypasses.
  replied->wait_for(kSpawnedReplyWait);
  output_end->wait_for(kExitOutputDrain);
  // A program that left the session's group may still hold the terminal: the session is over,
  // and so is its reader.
  pty->hang_up();
  FramePtr exit = encode_event(proto::msg::exit_event(id, wire_code));
  {
    std::lock_guard lk(session->mu);
    session->state.end(std::move(exit));
  }
  table->erase(id);
}

HandlerResult handle_spawn(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::SpawnReq>(request, proto::kind::spawn);
  if (!req) return std::unexpected(std::move(req.error()));

  // Taken before the fork, so a stop that closes the table meanwhile waits for this child.
  auto admission = conn.broker().sessions()->admit_spawn();
  if (!admission) return std::unexpected(std::string(kSpawnStopping));
  const std::vector<std::pair<std::string, std::string>> env(req->env.begin(), req->env.end());
  auto pty = spawn_pty_child(req->program, req->args, PtySize{req->rows, req->cols}, req->cwd, env);
  if (!pty) return std::unexpected(fmt::format("spawn failed: {}", pty.error().text()));
  std::shared_ptr<PtySurface> surface = std::move(*pty);

  Broker& broker = conn.broker();
  auto taken = broker.take_session_id();
  if (!taken) {
    surface->kill();
    (void)surface->wait();
    return std::unexpected(fmt::format("spawn failed: {}", taken.error().text()));
  }
  const std::uint64_t id = *taken;
  const std::optional<std::uint32_t> pid = surface->process_id();
  // Nothing will read or wait for a child whose session could not be set up: it goes, with what
  // it started in its group, rather than run on unseen.
  auto end_child = [&] {
    surface->kill_group();
    surface->hang_up();
  };
  auto input = start_input_queue(surface, req->endpoint, backpressure_stamp(req->endpoint));
  if (!input) {
    end_child();
    return std::unexpected(fmt::format("spawn failed: {}", input.error()));
  }
  auto session = std::make_shared<LockedSession>(id, broker.ring_capacity(), req->endpoint, req->rows, req->cols,
                                                 broker.clock());
  {
    // The ring is still empty: the spawner gets every frame live, from 0.
    std::lock_guard lk(session->mu);
    if (auto set = session->state.set_controller(conn.writer_ptr(), std::nullopt, 0); !set) {
      end_child();
      return std::unexpected(fmt::format("spawn failed: {}", set.error()));
    }
  }

  // The spawner is controller already, but its "spawned" reply is written last, once the
  // session is in the table; the reader holds the first chunk until then, so no output precedes
  // the reply (a client waiting for it would skip that output).
  auto replied = std::make_shared<Latch>();
  auto output_end = std::make_shared<Latch>();
  auto guard = std::make_shared<OutputEndGuard>(output_end);
  auto reader = start_pty_reader(
      *surface, [session, guard, replied, seq = std::uint64_t{0}](std::span<const std::uint8_t> bytes) mutable {
        if (seq == 0) replied->wait_for(kSpawnedReplyWait);
        on_pty_output(*session, seq++, bytes);
      });
  guard.reset();
  if (!reader) {
    end_child();
    return std::unexpected(fmt::format("drain failed: {}", reader.error().text()));
  }

  std::shared_ptr<TranslationHandle> translation;
  if (req->translation_binary) {
    // A stop meanwhile ends the wait for the binary to take its init: the spawn then fails
    // its entry below and ends what it started.
    translation = start_translation(*req->translation_binary, req->endpoint, *input, broker.sessions()->closing());
  }

  auto entry = std::make_shared<SessionEntry>();
  entry->endpoint = req->endpoint;
  entry->pty = surface;
  entry->input = std::move(*input);
  entry->reader.emplace(std::move(*reader));
  entry->session = session;
  entry->translation = std::move(translation);
  // Ends what the spawn started once the reader runs: the reader's held first chunk goes
  // nowhere, and the spawner's only answer is the error.
  auto end_started = [&] {
    {
      std::lock_guard lk(session->mu);
      session->state.clear_controller();
    }
    end_child();
    if (entry->translation) end_translation(*entry->translation);
    replied->signal();
  };
  if (!broker.sessions()->insert_admitted(admission, id, entry)) {
    // The broker is stopping and ending its sessions: this one goes with them.
    end_started();
    return std::unexpected(std::string(kSpawnStopping));
  }

  // The waiter ends with the child; the entry is in the table before it can look for it.
  if (auto started = platform::start_thread("kiv-exit-wait", [surface, session, replied, output_end,
                                                              table = broker.sessions(), id] {
        wait_for_exit(surface, session, replied, output_end, table, id);
      });
      !started) {
    // Nothing would ever report this session's end or remove it: it ends here. Whoever found
    // it in the table meanwhile is told it is over, as at an exit without a code.
    broker.sessions()->erase(id);
    end_started();
    {
      std::lock_guard lk(session->mu);
      session->state.end(encode_event(proto::msg::exit_event(id, std::nullopt)));
    }
    return std::unexpected(fmt::format("spawn failed: cannot start the exit waiter: {}", started.error().text()));
  }

  conn.attach_session(id);
  (void)conn.writer().write_event(
      proto::Envelope::make(proto::kind::spawned, json::to_value(proto::Spawned{.session_id = id, .pid = pid})));
  replied->signal();
  return {};
}

}  // namespace kiv::broker
