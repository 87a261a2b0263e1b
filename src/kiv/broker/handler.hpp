#pragma once
// What every command family reads its requests with, and the error texts they share.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kiv/json/record.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::broker {

// Reads the request record, or gives its "bad {kind} payload: {}" text.
template <class T>
std::expected<T, std::string> read_request(const proto::Envelope& request, std::string_view kind) {
  auto r = json::from_value<T>(request.payload);
  if (!r) return std::unexpected(proto::bad_payload_text(kind, r.error()));
  return std::move(*r);
}

// A request named a session that is not in the table (never spawned, or ended).
inline std::string no_such_session(std::uint64_t id) { return fmt::format("no such session {}", id); }

}  // namespace kiv::broker
