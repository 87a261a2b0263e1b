#pragma once
// Serving a listener with one thread per connection, in a form that can be stopped.
//
// Every accepted connection is admitted to an OpenConnections set before its thread starts, so
// that a stop that closes the set reaches every connection it served: each is shut down, and a
// thread blocked reading it, or writing to a client that does not read, returns. The threads
// are members of the server's ThreadGroup, which its owner joins after the stop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kiv/platform/io_error.hpp"
#include "kiv/platform/oldest_first.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::proto::transport {

class OpenConnections {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the set reads "now": a test moves its own.
  using Now = std::function<Clock::time_point()>;

  // What a newcomer to a full set finds.
  enum class AtCap {
    Refuse,       // it is closed unread: the set's connections are long-lived and wanted
    CloseOldest,  // the oldest idle one is shut down to make room: each carries one request, so
                  // one that has held its place longest without it, all it sent read, is stuck or idle
  };
  // At most `cap` admitted at once. Making room, a connection is shut down only once it has held
  // its place for `grace`, one whose request has arrived only when none is idle, and one whose
  // peer's bytes wait unread never (its thread, slow on a loaded machine, is about to read them):
  // clients that dial again as soon as they are closed cannot displace one before it is answered.
  // When the one to go is still within its grace, or none may go, the newcomer waits (in the
  // listener's queue), as it would for a place to free.
  explicit OpenConnections(std::size_t cap, AtCap at_cap = AtCap::Refuse, Clock::duration grace = {},
                           Now now = Clock::now)
      : cap_(cap), at_cap_(at_cap), grace_(grace), now_(std::move(now)) {}

  // Admits `c` unless the set is closed, or full and refusing: its ticket, else none (the caller
  // drops it, closing it unread). A connection shut down to make room keeps its thread until it
  // leaves, so at `cap` of those admitting waits for them: the threads stay bounded.
  std::optional<std::uint64_t> admit(const Connection& c);
  // From the connection's thread: its request has come in, so it is taken last to make room.
  void request_arrived(std::uint64_t ticket);
  void leave(std::uint64_t ticket);
  // Admits no more and shuts every admitted connection down.
  void close();
  std::size_t size() const;
  bool closed() const;

 private:
  struct Held {
    ShutdownHandle handle;
    Clock::time_point since;
    bool request = false;
  };

  mutable std::mutex mu_;
  std::condition_variable made_room_;
  const std::size_t cap_;
  const AtCap at_cap_;
  const Clock::duration grace_;
  const Now now_;
  bool closed_ = false;
  platform::OldestFirst<Held> open_;
  std::size_t leaving_ = 0;  // shut down to make room, their threads not returned yet
};

// A connection's place in its set, as the thread that serves it sees it.
class Place {
 public:
  Place(OpenConnections& open, std::uint64_t ticket) : open_(open), ticket_(ticket) {}
  void request_arrived() const { open_.request_arrived(ticket_); }

 private:
  OpenConnections& open_;
  std::uint64_t ticket_;
};

// Accepts until accepting fails (a listener shut down fails it; an interrupted accept is
// retried) and returns that error. Each connection that `open` admits is served by `serve_one`
// on a thread named `thread_name` in `group`, and leaves `open` when it returns.
platform::IoError serve_connections(const Listener& listener, std::shared_ptr<OpenConnections> open,
                                    platform::ThreadGroup& group, std::string_view thread_name,
                                    std::function<void(Connection, const Place&)> serve_one);
platform::IoError serve_connections(const Listener& listener, std::shared_ptr<OpenConnections> open,
                                    platform::ThreadGroup& group,
                                    std::string_view thread_name, std::function<void(Connection)> serve_one);

}  // namespace kiv::proto::transport
