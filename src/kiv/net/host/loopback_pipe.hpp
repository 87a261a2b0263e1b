#pragma once
// The in-memory byte pipe behind the loopback pseudo connection: two bounded one-way buffers,
// so that what one end writes the other end reads, as on a QUIC stream.
//
// A write waits while its direction's buffer is full and completes once every byte is in it;
// a read takes what is there (at most `max`) or waits for bytes. shutdown_write() ends the
// direction after the bytes written before it. close() fails every wait: the host's way out.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kiv/net/endpoint/endpoint.hpp"

namespace kiv::net {

// Bytes each direction holds.
inline constexpr std::size_t kPipeBufferBytes = 65536;

class PipeBuffer {
 public:
  explicit PipeBuffer(std::size_t capacity = kPipeBufferBytes) : ring_(capacity) {}

  template <class Token>
  auto async_read(const asio::any_io_executor& ex, std::size_t max, Token&& token) {
    return asio::async_initiate<Token, void(ReadResult)>(
        [this, ex, max](auto handler) { read_impl(max, detail::make_completion<ReadResult>(std::move(handler), ex)); },
        token);
  }
  template <class Token>
  auto async_write(const asio::any_io_executor& ex, quic::Bytes data, Token&& token) {
    return asio::async_initiate<Token, void(WriteResult)>(
        [this, ex](auto handler, quic::Bytes data) {
          write_impl(std::move(data), detail::make_completion<WriteResult>(std::move(handler), ex));
        },
        token, std::move(data));
  }
  void shutdown_write();
  void close();

 private:
  struct PendingWrite {
    quic::Bytes data;
    std::size_t off = 0;
    detail::Completion<WriteResult> done;
  };
  struct PendingRead {
    std::size_t max = 0;
    detail::Completion<ReadResult> done;
  };

  void read_impl(std::size_t max, detail::Completion<ReadResult> done);
  void write_impl(quic::Bytes data, detail::Completion<WriteResult> done);
  // Moves what fits of the pending writes into the ring; returns the completions of those now
  // whole.
  // Expects mu_ held.
  std::vector<detail::Completion<WriteResult>> fill_locked();
  quic::Bytes take_locked(std::size_t max);

  std::mutex mu_;
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;  // first unread byte
  std::size_t size_ = 0;
  bool write_shut_ = false;
  bool closed_ = false;
  std::deque<PendingWrite> writers_;  // in arrival order; the front one is being copied in
  std::optional<PendingRead> reader_;
};

// One end of a pipe pair.
struct PipeEnd {
  std::shared_ptr<PipeBuffer> in;   // read here
  std::shared_ptr<PipeBuffer> out;  // write here
};

// Two ends, each other's peer.
std::pair<PipeEnd, PipeEnd> make_pipe_pair(std::size_t capacity = kPipeBufferBytes);

}  // namespace kiv::net
