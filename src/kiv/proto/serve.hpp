#pragma once
// Serving a listener with one thread per connection, in a form that can be stopped.
//
// Every accepted connection is admitted to an OpenConnections set before its thread starts, so
// that a stop that closes the set reaches every connection it served: each is shut down, and a
// thread blocked reading it, or writing to a client that does not read, returns. The threads
// are members of the server's ThreadGroup, which its owner joins after the stop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kiv/platform/io_error.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::proto::transport {

class OpenConnections {
 public:
  // At most `cap` admitted at once.
  explicit OpenConnections(std::size_t cap) : cap_(cap) {}

  // Admits `c` unless the set is closed or full: its ticket, else none (the caller drops it,
  // closing it unread).
  std::optional<std::uint64_t> admit(const Connection& c);
  void leave(std::uint64_t ticket);
  // Admits no more and shuts every admitted connection down.
  void close();
  std::size_t size() const;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  const std::size_t cap_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, ShutdownHandle> open_;
};

// Accepts until accepting fails (a listener shut down fails it; an interrupted accept is
// retried) and returns that error. Each connection that `open` admits is served by `serve_one`
// on a thread named `thread_name` in `group`, and leaves `open` when it returns.
platform::IoError serve_connections(const Listener& listener, std::shared_ptr<OpenConnections> open,
                                    platform::ThreadGroup& group,
                                    std::string_view thread_name, std::function<void(Connection)> serve_one);

}  // namespace kiv::proto::transport
