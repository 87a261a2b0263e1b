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

// Each row goes under an operation id drawn at random the first time it is sent and kept in
// <shell dir>/spool-ops/<row id> until the row is marked delivered, so every retry of the row
// (a rerun after a crash included) uses the same id and the broker's journal, which keys input
// on (session, op id) for every client, applies it once. A client cannot predict or reuse it,
// so neither can a client's input be taken for a row, nor a row for a client's input.
inline constexpr std::string_view kRowOpsDir = "spool-ops";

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
