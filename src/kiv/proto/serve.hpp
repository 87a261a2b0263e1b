#pragma once
// Serving a listener with one thread per connection, in a form that can be stopped.
//
// Every accepted connection is admitted to an OpenConnections set before its thread starts, so
// that a stop that closes the set reaches every connection it served: each is shut down, and a
// thread blocked reading it, or writing to a client that does not read, returns. The threads
// are members of the server's ThreadGroup, which its owner joins after the stop.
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
  // What a newcomer to a full set finds.
  enum class AtCap {
    Refuse,       // it is closed unread: the set's connections are long-lived and wanted
    CloseOldest,  // the oldest admitted is shut down to make room: each carries one request, so
                  // one that has held its place longest is the one stuck or idle
  };
  // At most `cap` admitted at once.
  explicit OpenConnections(std::size_t cap, AtCap at_cap = AtCap::Refuse) : cap_(cap), at_cap_(at_cap) {}

  // Admits `c` unless the set is closed, or full and refusing: its ticket, else none (the caller
  // drops it, closing it unread). A connection shut down to make room keeps its thread until it
  // leaves, so at `cap` of those admitting waits for them: the threads stay bounded.
  std::optional<std::uint64_t> admit(const Connection& c);
  void leave(std::uint64_t ticket);
  // Admits no more and shuts every admitted connection down.
  void close();
  std::size_t size() const;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable made_room_;
  const std::size_t cap_;
  const AtCap at_cap_;
  bool closed_ = false;
  platform::OldestFirst<ShutdownHandle> open_;
  std::size_t leaving_ = 0;  // shut down to make room, their threads not returned yet
};

// Accepts until accepting fails (a listener shut down fails it; an interrupted accept is
// retried) and returns that error. Each connection that `open` admits is served by `serve_one`
// on a thread named `thread_name` in `group`, and leaves `open` when it returns.
platform::IoError serve_connections(const Listener& listener, std::shared_ptr<OpenConnections> open,
                                    platform::ThreadGroup& group,
                                    std::string_view thread_name, std::function<void(Connection)> serve_one);

}  // namespace kiv::proto::transport
