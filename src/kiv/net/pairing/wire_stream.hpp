#pragma once
// Pairing frames on a QUIC stream. A ceremony reads and writes its one stream from its own task,
// one frame at a time.
#include <cstdint>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/pairing/frame.hpp"

namespace kiv::net::pairing::wire {

// The length word is checked before a byte of the body is read or any room for it is made.
// Io "read len: {}" / "read body: {}", Protocol "frame length {} out of range" or a decode error.
asio::awaitable<std::expected<PairingFrame, PairingError>> read_frame(std::shared_ptr<Stream> stream);
// Length, then body; no finish. Does not enforce the body bound (the reader does).
// Io "write len: {}" / "write body: {}".
asio::awaitable<std::expected<void, PairingError>> write_frame(std::shared_ptr<Stream> stream, Bytes body);
// Writes an Abort and, once written, finishes the send side (its result not looked at).
asio::awaitable<std::expected<void, PairingError>> send_abort(std::shared_ptr<Stream> stream, std::uint8_t reason,
                                                              std::uint64_t detail);

}  // namespace kiv::net::pairing::wire
