#pragma once
// Feeding a stdin shell its spooled lines: each pending row goes into the shell's broker session
// as input under the row's operation id, and is marked delivered only once the broker says it
// applied that operation. Rows go strictly one after another; a failure leaves the rows marked
// so far marked, so the next call resumes with the first one still pending.
//
// The channel subscribes from sequence 0 on a strict brain, so a busy shell whose ring has rolled
// past its start answers with an output gap first. Output plays no part in delivery: a gap is
// read past like any output, or the channel could never reach a busy shell.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/services/daemon.hpp"

namespace kiv::services {

using ChannelResult = std::expected<std::uint64_t, std::string>;

inline constexpr std::string_view kShellExited = "shell binary exited mid-delivery";

// The operation id of a spool row: the row's id with the top bit set. The broker journals input
// per (session, op id) for every client, and clients number their operations from 1; a row sent
// under its bare id would be answered "already applied" for some other client's input and marked
// delivered unwritten. One id per row keeps a rerun of the same row idempotent.
inline constexpr std::uint64_t kSpoolOpBit = std::uint64_t{1} << 63;
constexpr std::uint64_t spool_op_id(std::int64_t row_id) { return static_cast<std::uint64_t>(row_id) | kSpoolOpBit; }

// "<owner>/shells/<shell>": the endpoint of the shell's broker session.
std::string shell_address(std::string_view owner, std::string_view shell);

// The rows of <root>/<owner>/shells/<shell>/spool.db into the session under the shell's address
// at the broker `broker_socket`; the number delivered.
ChannelResult deliver_spool_to_shell(std::string_view broker_socket, const std::filesystem::path& root,
                                     std::string_view owner, std::string_view shell);

// ensure_daemon, then deliver_spool_to_shell on the daemon's broker.
ChannelResult run_shell_channel(const DaemonPlatform& platform, const std::filesystem::path& root,
                                std::string_view owner, std::string_view shell);
ChannelResult run_shell_channel(const std::filesystem::path& root, std::string_view owner, std::string_view shell);

}  // namespace kiv::services
