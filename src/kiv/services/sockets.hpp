#pragma once
// The per-home daemon's socket names and the clear requests the shell host sends its hubs.
//
// Every name carries an id hashed from the home path, so every client that resolves the same
// home finds the same daemon and two homes never share an endpoint. The hash reads the path as
// the Windows path rules parse it (prefix, separators, "." components), so one home spelled
// with "/" or "\", doubled or trailing separators gives one id.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiv/platform/io_error.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::services {

using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

// SipHash-1-3 with a 128-bit key (k0 the low half), 64-bit output.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// The 16 lower-case hex digits of the hash of `home` (SipHash-1-3, zero key).
std::string socket_id_of(std::string_view home);
// The id of the current home (home_dir(), resolved afresh every call). A home that does not
// resolve hashes the empty path: the names stay well-formed, and whatever then connects fails
// on its own.
std::string socket_id();

std::string broker_socket_name();  // "kiv-daemon-broker-<id>.sock"
std::string seed_socket_name();    // "kiv-daemon-seed-<id>.sock"
std::string drive_socket_name();   // "kiv-daemon-drive-<id>.sock"
std::string tunnel_socket_name();  // "kiv-daemon-tunnel-<id>.sock"
// "kiv-daemon-start-<id>.err": beside the sockets, where a daemon that cannot start leaves why.
std::string start_failure_name();

// Connects and writes the hello (role brain); nothing is read.
IoResult<proto::transport::Connection> connect_hub(std::string_view socket_name);

inline constexpr std::string_view kDriveClear = "drive_clear";
inline constexpr std::string_view kTunnelClear = "tunnel_clear";

// One frame {"owner":…,"shell_id":…} of kind "drive_clear" / "tunnel_clear" after the hello;
// no reply is read. A connect failure is returned unchanged and nothing is sent.
IoResult<void> send_drive_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id);
IoResult<void> send_tunnel_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id);

}  // namespace kiv::services
