#include "kiv/net/pairing/wire_stream.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace kiv::net::pairing::wire {

// Coroutine parameters are taken by value and every co_await stands alone in its statement:
// g++ 12 mishandles temporaries around a co_await nested inside a larger expression.

asio::awaitable<std::expected<PairingFrame, PairingError>> read_frame(std::shared_ptr<Stream> stream) {
  auto len = co_await stream->async_read_exact(4, asio::use_awaitable);
  if (!len) co_return std::unexpected(PairingError::io(fmt::format("read len: {}", len.error().text)));
  const auto& b = *len;
  const std::uint32_t n = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  if (n == 0 || n > kMaxFrameBody)
    co_return std::unexpected(PairingError::protocol(fmt::format("frame length {} out of range", n)));
  auto body = co_await stream->async_read_exact(n, asio::use_awaitable);
  if (!body) co_return std::unexpected(PairingError::io(fmt::format("read body: {}", body.error().text)));
  co_return PairingFrame::decode(*body);
}

asio::awaitable<std::expected<void, PairingError>> write_frame(std::shared_ptr<Stream> stream, Bytes body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  quic::Bytes len{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto w = co_await stream->async_write(std::move(len), asio::use_awaitable);
  if (!w) co_return std::unexpected(PairingError::io(fmt::format("write len: {}", w.error().text)));
  auto wb = co_await stream->async_write(std::move(body), asio::use_awaitable);
  if (!wb) co_return std::unexpected(PairingError::io(fmt::format("write body: {}", wb.error().text)));
  co_return std::expected<void, PairingError>{};
}

asio::awaitable<std::expected<void, PairingError>> send_abort(std::shared_ptr<Stream> stream, std::uint8_t reason,
                                                              std::uint64_t detail) {
  auto w = co_await write_frame(stream, PairingFrame::encode_abort(reason, detail));
  if (!w) co_return w;
  (void)co_await stream->async_finish(asio::use_awaitable);
  co_return std::expected<void, PairingError>{};
}

}  // namespace kiv::net::pairing::wire
