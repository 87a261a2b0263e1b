#pragma once
// Delivering a message to a perch: live over TCP to the agent registered for it, else into the
// perch's spool.
//
// The live frame, all integers big-endian: u32 L (= 4 + S + B), u32 S, the sender id's S bytes,
// the body's B bytes. One frame per connection; nothing is read back. Only literal addresses
// are dialed (an IPv4 address or a bracketed IPv6 one, and a port): a registry row never makes
// us resolve a name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "kiv/platform/io_error.hpp"
#include "kiv/proto/codec.hpp"

namespace kiv::services {

enum class DeliveryOutcome : std::uint8_t {
  Live = 0,
  Spooled = 1,
  NoSuchTarget = 2,
  EmptyBody = 3,
  // Neither delivered nor stored: the spool write failed. Reported as Spooled it would make a
  // lost message look kept.
  SpoolFailed = 4,
};

inline constexpr std::chrono::seconds kLiveConnectTimeout{2};
// The whole frame must be written within this; an agent that stops reading gets the spool.
inline constexpr std::chrono::seconds kLiveWriteTimeout{5};

DeliveryOutcome deliver_message(std::string_view target, std::string_view from, std::string_view body,
                                const std::filesystem::path& registry_dir);
bool target_online(std::string_view target);
bool target_present(std::string_view target);
// Live, else Spooled (SpoolFailed when the spool write fails too).
DeliveryOutcome deliver_live_or_spool(std::string_view target, std::string_view from, std::string_view body,
                                      const std::filesystem::path& registry_dir);
bool deliver_live(std::string_view target, std::string_view from, std::string_view body,
                  const std::filesystem::path& registry_dir);

// u32 S, sender, body; InvalidInput when S or the frame's length does not fit in 32 bits.
platform::IoResult<std::vector<std::uint8_t>> encode_message_body(std::string_view from, std::string_view body);
// The length, then the encoded body, then a flush.
platform::IoResult<void> write_message_frame(proto::ByteWriter& out, std::string_view from, std::string_view body);

// "1.2.3.4:80" or "[::1]:80"; none for anything else (names included).
std::optional<sockaddr_storage> parse_socket_address(std::string_view text);

}  // namespace kiv::services
