#pragma once
// The session broker: binds the node's local endpoint, gives every client connection a thread of
// its own, checks its hello and routes each request frame by kind to its command handler
// (dispatch.hpp). It owns the session table and the effect journal.
//
// Thread per connection keeps a handler that waits (a mesh dial, a pairing ceremony) from holding
// up anyone but its own client; events for that client keep flowing from other threads through
// the connection's ConnectionWriter, which serialises whole frames.
//
// Every thread the broker, its sessions and its subscribers start is a member of the broker's
// thread group. stop() is for the program that embeds the broker, never for a client: it ends
// the accept loop, shuts every connection down, ends every session's program with its process
// group, stops the network host and joins the group.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/broker/clock.hpp"
#include "kiv/broker/effect.hpp"
#include "kiv/broker/session_ids.hpp"
#include "kiv/broker/session_table.hpp"
#include "kiv/platform/io_error.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/proto/serve.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::net {
class NetHost;
}
namespace kiv::proto {
class ConnectionWriter;
}

namespace kiv::broker {

class Connection;

// Output frames each session keeps for replay.
inline constexpr std::size_t kDefaultRingCapacity = 4096;

// Connections served at once; more are closed unread. Each holds a thread, so a client that
// opens without end must not make the broker hold threads without end.
inline constexpr std::size_t kMaxConnections = 1024;
// How long a new connection may take to send its hello; a silent one is closed after it.
inline constexpr std::chrono::seconds kHelloBound{10};
// How long a request frame may take from its first byte to its last; the connection is closed
// after it. The wait between frames has no bound.
inline constexpr std::chrono::seconds kFrameBound = kHelloBound;
// What serve() returns after a stop.
inline constexpr std::string_view kBrokerStopped = "the broker has stopped";
// How long a stop waits for spawns under way and then for the broker's threads, all told.
inline constexpr std::chrono::seconds kStopBound{12};

// The two bounds above, for one broker; a test shortens them.
struct ConnectionBounds {
  std::chrono::milliseconds hello = kHelloBound;
  std::chrono::milliseconds frame = kFrameBound;
};

// Set by "brain-restart" for the program that embeds the broker.
using BrainRestartFlag = std::shared_ptr<std::atomic<bool>>;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Listens under `endpoint`, opens (replaying) the effects log and reads the session id record
  // beside it. A listener, journal or record failure is returned and no broker exists; the host
  // given is released with it.
  static platform::IoResult<std::shared_ptr<Broker>> bind(std::string_view endpoint,
                                                          std::filesystem::path effects_log,
                                                          std::shared_ptr<net::NetHost> net = nullptr,
                                                          std::size_t ring_capacity = kDefaultRingCapacity,
                                                          BrainRestartFlag brain_restart = nullptr,
                                                          ConnectionBounds bounds = {});
  static platform::IoResult<std::shared_ptr<Broker>> bind_without_net(std::string_view endpoint,
                                                                      std::filesystem::path effects_log);

  // The accept loop: one thread per connection, at most kMaxConnections at once. Returns only
  // when accepting fails, with that error (at once after a stop); connections already running
  // go on. Run it on a thread of its own.
  platform::IoError serve();

  // Stops the broker; idempotent, and a second caller waits for the first. When it returns,
  // serve() has returned, every client connection is shut down, every session's program and
  // process group has been killed and its translation binary ended, the network host (if any)
  // has stopped, every thread of the broker's group has ended (or the bound passed, which is
  // reported), the journal and the session id record are closed and the socket file is gone.
  // Returns within about kStopBound whatever clients and programs do. Must not be called from
  // one of the broker's own threads.
  void stop();
  // Threads of the broker's group still running.
  std::size_t thread_count() const { return threads_.running(); }

  // The body of one connection thread: hello check, then the request loop until a read fails,
  // then the clean-up. A failed hello is returned without anything written to the peer.
  platform::IoResult<void> handle_connection(proto::transport::Connection stream);

  // The clean-up when a connection ends: the connection is detached from every session it
  // spawned or subscribed to that is still in the table (its controller slot emptied, its
  // viewers removed). Takes the table lock, then each session's.
  void end_connection(const Connection& conn);

  // Writes an "error" event with `message`.
  static void send_error(proto::ConnectionWriter& writer, std::string_view message);

  std::size_t session_count() const { return sessions_->size(); }

  const std::shared_ptr<SessionTable>& sessions() const { return sessions_; }
  // The next session id, above every id this home's broker handed out before; the first of a
  // fresh home is 1.
  platform::IoResult<std::uint64_t> take_session_id() { return ids_->take(); }
  std::size_t ring_capacity() const { return ring_capacity_; }
  EffectJournal& journal() const { return *journal_; }
  const std::shared_ptr<EffectJournal>& journal_ptr() const { return journal_; }
  // Set at binding and never changed, so read without a lock.
  const std::shared_ptr<net::NetHost>& net() const { return net_; }
  const BrainRestartFlag& brain_restart() const { return brain_restart_; }
  // The clock of the sessions' timing rules. Set it before serve(); sessions spawned earlier
  // keep theirs.
  void set_clock(std::shared_ptr<const MonotonicClock> clock) { clock_ = std::move(clock); }
  const std::shared_ptr<const MonotonicClock>& clock() const { return clock_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  Broker(proto::transport::Listener listener, std::shared_ptr<EffectJournal> journal,
         std::unique_ptr<SessionIds> ids, std::shared_ptr<net::NetHost> net, std::size_t ring_capacity,
         BrainRestartFlag brain_restart, ConnectionBounds bounds);

  // Closes the table, ends every session's process group and translation binary, and waits for
  // spawns under way to end their children, until `deadline`.
  void end_sessions(std::chrono::steady_clock::time_point deadline);

  std::optional<proto::transport::Listener> listener_;  // closed (its file removed) by the stop
  std::filesystem::path socket_path_;
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
  std::unique_ptr<SessionIds> ids_;
  std::shared_ptr<proto::transport::OpenConnections> connections_ =
      std::make_shared<proto::transport::OpenConnections>(kMaxConnections);
  platform::ThreadGroup threads_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_, as the two below
  bool stopped_ = false;
  int serving_ = 0;  // serve() calls under way
  std::size_t ring_capacity_;
  std::shared_ptr<EffectJournal> journal_;
  std::shared_ptr<net::NetHost> net_;
  BrainRestartFlag brain_restart_;
  ConnectionBounds bounds_;
  std::shared_ptr<const MonotonicClock> clock_ = steady_clock();
};

}  // namespace kiv::broker
