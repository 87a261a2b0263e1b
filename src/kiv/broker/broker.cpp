#include "kiv/broker/broker.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kiv/broker/cmd_input.hpp"
#include "kiv/broker/cmd_mesh.hpp"
#include "kiv/broker/dispatch.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/broker/translation_seam.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/heap.hpp"
#include "kiv/proto/buffered_reader.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::broker {

namespace {

// What a connection's requests are read ahead into: first a few bytes of its thread's stack (a
// keystroke's frame is some 100 bytes, so an idle connection costs no page of its own), then,
// from the first frame that does not fit, a buffer of its own (the attach pump's send of a
// chunk of output is some 11 KiB, and a burst of those is read a few at a time).
constexpr std::size_t kRequestBuffer = 512;
constexpr std::size_t kLargeRequestBuffer = 64 * 1024;

// Between frames a client may stay quiet as long as it likes (it waits on its sessions); once
// a frame has begun, the rest of it must come within the frame bound, or a client that stops half
// way would hold its thread and what it sent for good.
class FrameReader final : public proto::ByteReader {
 public:
  FrameReader(proto::transport::DeadlineReader& in, std::chrono::milliseconds bound) : in_(in), bound_(bound) {}

  // Before each frame: whether some of it has been read ahead already.
  void next_frame(bool begun) {
    in_.set_deadline(begun ? std::optional(Clock::now() + bound_) : std::nullopt);
  }

  platform::IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    const bool waiting = !in_.has_deadline();
    auto n = in_.read(buf);
    if (waiting && n && *n > 0) in_.set_deadline(Clock::now() + bound_);
    return n;
  }
  // A body that waited for its room has the whole bound from the grant.
  void waited() override { in_.set_deadline(Clock::now() + bound_); }

 private:
  using Clock = proto::transport::DeadlineReader::Clock;
  proto::transport::DeadlineReader& in_;
  std::chrono::milliseconds bound_;
};

}  // namespace

// The table lock is held across the session locks (table, then session); nothing here writes
// to a client.
void Broker::end_connection(const Connection& conn) {
  if (conn.attached_sessions().empty()) return;
  const proto::ConnectionWriter* writer = conn.writer_ptr().get();
  sessions_->with_lock([&](SessionTable::Map& map) {
    for (const std::uint64_t id : conn.attached_sessions()) {
      auto it = map.find(id);
      if (it == map.end()) continue;
      LockedSession& s = *it->second->session;
      std::lock_guard lock(s.mu);
      s.state.detach_connection(writer);
    }
  });
}

Broker::Broker(proto::transport::Listener listener, std::shared_ptr<EffectJournal> journal,
               std::unique_ptr<SessionIds> ids, std::shared_ptr<net::NetHost> net, std::size_t ring_capacity,
               BrainRestartFlag brain_restart, ConnectionBounds bounds)
    : listener_(std::move(listener)),
      socket_path_(listener_->path()),
      ids_(std::move(ids)),
      ring_capacity_(ring_capacity),
      journal_(std::move(journal)),
      net_(std::move(net)),
      brain_restart_(std::move(brain_restart)),
      bounds_(bounds) {}

platform::IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view endpoint, std::filesystem::path effects_log,
                                                         std::shared_ptr<net::NetHost> net, std::size_t ring_capacity,
                                                         BrainRestartFlag brain_restart, ConnectionBounds bounds) {
  platform::keep_heap_for_frames();
  auto listener = proto::transport::listen(endpoint);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto journal = EffectJournal::open(std::move(effects_log));
  if (!journal) {
    return std::unexpected(platform::IoError{platform::IoErrorKind::Other, std::move(journal.error().message)});
  }
  // Opened after the journal, which makes the directory both live in.
  auto ids = SessionIds::open(SessionIds::path_beside((*journal)->path()));
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::shared_ptr<Broker>(new Broker(std::move(*listener), std::move(*journal), std::move(*ids),
                                            std::move(net), ring_capacity, std::move(brain_restart), bounds));
}

platform::IoResult<std::shared_ptr<Broker>> Broker::bind_without_net(std::string_view endpoint,
                                                                     std::filesystem::path effects_log) {
  return bind(endpoint, std::move(effects_log));
}

platform::IoError Broker::serve() {
  {
    std::lock_guard lk(stop_mu_);
    if (stopping_) return platform::IoError{platform::IoErrorKind::Other, std::string(kBrokerStopped)};
    ++serving_;
  }
  // A connection lives as long as its client (or until the stop shuts it down); the thread's
  // own reference keeps the broker alive meanwhile, also when it is dropped without a stop.
  auto error = proto::transport::serve_connections(
      *listener_, connections_, threads_, "kiv-conn",
      [self = shared_from_this()](proto::transport::Connection c) { (void)self->handle_connection(std::move(c)); });
  {
    std::lock_guard lk(stop_mu_);
    --serving_;
  }
  stop_cv_.notify_all();
  return error;
}

void Broker::end_sessions(std::chrono::steady_clock::time_point deadline) {
  // A program that ignores its terminal's hang-up would outlive us: end each session's whole
  // process group, as closing a shell does, so what its program started in the background goes
  // too, and its translation binary. The table is closed first: a spawn under way finds it
  // closed at its entry and ends its own child, and we wait for it to have done so.
  // A program that left the group (a helper in a session of its own) may still hold the
  // terminal: the hang-up ends the session's reader and writer without it.
  for (const auto& [id, entry] : sessions_->close()) {
    if (entry->pty) {
      entry->pty->kill_group();
      entry->pty->hang_up();
    }
    if (entry->translation) end_translation(*entry->translation);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!sessions_->wait_spawns(std::max(left, std::chrono::milliseconds(0)))) {
    diag::emit("BROKER_STOP", "a spawn still under way was left to itself");
  }
}

void Broker::stop() {
  {
    std::unique_lock lk(stop_mu_);
    if (stopping_) {
      stop_cv_.wait(lk, [&] { return stopped_; });
      return;
    }
    stopping_ = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  listener_->shutdown();
  {
    // serve() returns at its next accept, which fails at once now.
    std::unique_lock lk(stop_mu_);
    stop_cv_.wait_until(lk, deadline, [&] { return serving_ == 0; });
  }
  connections_->close();
  end_sessions(deadline);
  // Fails what its handlers still wait for (a dial, a join) and ends its runtime.
  if (net_) net_->stop();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (threads_.join(std::max(left, std::chrono::milliseconds(0)))) {
    // Nobody can use them any more.
    ids_.reset();
    journal_.reset();
  } else {
    diag::emit("BROKER_STOP", fmt::format("{} threads still running after the stop's bound", threads_.running()));
  }
  listener_.reset();
  {
    std::lock_guard lk(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

platform::IoResult<void> Broker::handle_connection(proto::transport::Connection stream) {
  auto [recv, send] = std::move(stream).split();
  proto::transport::DeadlineReader bounded(recv, bounds_.hello);
  if (auto hello = proto::transport::accept_hello(bounded, proto::Role::Brain); !hello) {
    return std::unexpected(std::move(hello.error()));
  }
  Connection conn(*this, std::make_shared<proto::ConnectionWriter>(std::move(send)));
  FrameReader frames(bounded, bounds_.frame);
  // A request is read with one system call, not two, and parsed where it lies; a larger one (a
  // long paste) is read past the buffer.
  std::array<std::uint8_t, kRequestBuffer> storage;
  proto::codec::BufferedReader in(frames, storage, kLargeRequestBuffer);
  // Every read failure ends the connection: end of stream, an oversized frame, a body that is
  // not an envelope, a frame not finished within its bound.
  for (;;) {
    frames.next_frame(in.buffered() > 0);
    auto body = in.next_body();
    if (!body) break;
    if (*body) {
      // A keystroke's request read straight from its text, with no tree; any other goes the
      // usual way.
      if (auto input = proto::codec::read_plain_payload<proto::InputReq>(**body, proto::kind::input)) {
        if (auto r = handle_input(conn, std::move(*input)); !r) send_error(conn.writer(), r.error());
        continue;
      }
      // So is a stream send, whose base64 would otherwise be copied into a tree and out again.
      if (auto send = proto::codec::read_plain_payload<proto::NetStreamSendReq>(**body, proto::kind::net_stream_send)) {
        if (auto r = handle_net_stream_send(conn, std::move(*send)); !r) send_error(conn.writer(), r.error());
        continue;
      }
    }
    // A body past the buffer takes its room before it is read.
    auto frame = *body ? proto::codec::BufferedReader::parse(**body) : proto::codec::read_frame_held(in);
    if (!frame) break;
    dispatch(conn, *frame);
  }
  end_connection(conn);
  if (net_) {
    for (const std::uint64_t id : conn.subscribed_streams()) net_->unsubscribe_stream(id, conn.writer_ptr());
    if (conn.presence()) net_->unsubscribe_presence(conn.writer_ptr());
    // What it dialed and did not use is closed once unused for a while.
    for (const std::uint64_t id : conn.dialed_conns()) net_->release_conn(id);
  }
  return {};
}

void Broker::send_error(proto::ConnectionWriter& writer, std::string_view message) {
  // A failed write is noticed by the connection's next read.
  (void)writer.write_event(proto::msg::error_event(message));
}

}  // namespace kiv::broker
