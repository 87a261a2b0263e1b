#pragma once
// Local transport: listening and connecting by socket name, splitting a connection into a
// receive half and a send half, and the one-way hello that opens every connection.
//
// A connection's socket is shared by its halves and closes when the last of them is dropped.
// shutdown() on any of them (or on a ShutdownHandle, from any thread) wakes a blocked reader,
// which then sees end of stream, and fails later writes.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "kiv/platform/local_socket.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/frame.hpp"

namespace kiv::proto::transport {

// Shuts a connection down from another thread without keeping it open: once the connection
// and its halves are gone, shutdown() does nothing.
class ShutdownHandle {
 public:
  ShutdownHandle() = default;
  explicit ShutdownHandle(std::weak_ptr<const platform::LocalStream> s) : s_(std::move(s)) {}
  void shutdown() const;
  // Whether what the peer sent waits unread (see LocalStream::unread); false once it is gone.
  bool unread() const;

 private:
  std::weak_ptr<const platform::LocalStream> s_;
};

class RecvHalf final : public ByteReader {
 public:
  explicit RecvHalf(std::shared_ptr<const platform::LocalStream> s) : s_(std::move(s)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override { return s_->read(buf); }
  IoResult<void> set_read_bound(std::chrono::microseconds bound) const { return s_->set_read_bound(bound); }
  void shutdown() const;
  ShutdownHandle shutdown_handle() const { return ShutdownHandle(s_); }

 private:
  std::shared_ptr<const platform::LocalStream> s_;
};

// Reads by a deadline: each read waits only for what is left of it, so a peer that trickles its
// bytes cannot stretch the bound. Without a deadline a read waits as long as it takes.
class DeadlineReader final : public ByteReader {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeadlineReader(RecvHalf& in) : in_(in) {}
  DeadlineReader(RecvHalf& in, Clock::duration bound) : in_(in), deadline_(Clock::now() + bound), bound_span_(bound) {}

  // Past the deadline a read fails TimedOut without reading.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
  // One made with a bound has it again from now.
  void waited() override {
    if (bound_span_) deadline_ = Clock::now() + *bound_span_;
  }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  bool has_deadline() const { return deadline_.has_value(); }

 private:
  static constexpr std::chrono::microseconds kBoundStep{1'000'000};

  RecvHalf& in_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> bound_span_;
  std::chrono::microseconds bound_{0};  // the socket's read bound as we set it; 0 is none
};

class SendHalf final : public ByteWriter {
 public:
  explicit SendHalf(std::shared_ptr<const platform::LocalStream> s) : s_(std::move(s)) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override { return s_->write(buf); }
  IoResult<std::size_t> write2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    return s_->write2(a, b);
  }
  IoResult<std::size_t> write2_now(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    return s_->write2_now(a, b);
  }
  IoResult<std::size_t> writev(std::span<const std::span<const std::uint8_t>> parts) override {
    return s_->writev(parts);
  }
  void shutdown() const;
  ShutdownHandle shutdown_handle() const { return ShutdownHandle(s_); }

 private:
  std::shared_ptr<const platform::LocalStream> s_;
};

// A whole connection, for a caller that reads and writes on one thread.
class Connection final : public ByteReader, public ByteWriter {
 public:
  explicit Connection(platform::LocalStream s)
      : s_(std::make_shared<const platform::LocalStream>(std::move(s))) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override { return s_->read(buf); }
  IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override { return s_->write(buf); }
  IoResult<std::size_t> write2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    return s_->write2(a, b);
  }

  // The two halves share the socket; the connection itself is left empty.
  std::pair<RecvHalf, SendHalf> split() &&;
  void shutdown() const;
  ShutdownHandle shutdown_handle() const { return ShutdownHandle(s_); }
  // A receive timeout goes through here, not onto the descriptor (see LocalStream).
  IoResult<void> set_read_bound(std::chrono::microseconds bound) const { return s_->set_read_bound(bound); }
  int native_handle() const { return s_->native_handle(); }

 private:
  std::shared_ptr<const platform::LocalStream> s_;
};

class Listener {
 public:
  explicit Listener(platform::LocalListener l) : l_(std::move(l)) {}
  // The next connection from our own uid (others are dropped unread).
  IoResult<Connection> accept() const;
  // Wakes a blocked accept from any thread; later accepts fail.
  void shutdown() const { l_.shutdown(); }
  const std::filesystem::path& path() const { return l_.path(); }

 private:
  platform::LocalListener l_;
};

// A listener under `name`; a live listener under the same name is never taken over.
IoResult<Listener> listen(std::string_view name);
// A connection to the listener under `name`; NotFound at once when there is none.
IoResult<Connection> connect(std::string_view name);

// The hello envelope (protocol version 1 and `role`), for a caller that sends it with more.
Envelope hello_envelope(Role role);
// Writes the hello frame. Reads nothing.
IoResult<void> send_hello(ByteWriter& out, Role role);
// Reads the first frame and verifies it is a hello acceptable for `expected`. Every refusal is
// InvalidData and nothing is written back; closing is the caller's, by dropping the connection.
IoResult<Hello> accept_hello(ByteReader& in, Role expected);

}  // namespace kiv::proto::transport
