#pragma once
// Hosted shells: launching and closing the programs of a shell adapter's [shell] table, each with
// a record and a few control files in <root>/<owner>/shells/<shell>.
//
// A shell starts either detached (relay, or no receipt) or, when it takes commands on standard
// input, as a session of the daemon's broker under its shell address. Every launch mints a fresh
// link token, handed to the shell only through its own command line ({link_token}); a close
// spools a line signed with it (HMAC-SHA-256 keyed with the SHA-256 of the token's text), feeds
// it at once to a stdin shell, waits up to close_timeout_ms and then kills the process and its
// group. The shell leads its own session (and so its group); a descendant that left the group
// escapes the kill.
//
// Pid files outlive reboots, and after one a recorded pid may name somebody else's process. So
// beside a pid file sits the process's identity (shell.pid's shell.ident, written by the launch):
// the boot's id and the process's start in clock ticks since boot, which no step of the wall
// clock changes. A pid counts only while a process of that identity runs under it. A pid file
// without one (an older version's shell.pid, or a waker.pid whose waker wrote none) counts only
// when its process started before the file was last written (a second's slack): the start in
// ticks since boot, the write by the wall clock, joined by the boot's wall-clock time as the
// clock reads now or, for a waker, as it read at the launch (recorded in shell.ident), so that a
// step of the clock between the launch and the close does not spare it. Any other process under
// that id is left alone.
//
// Everything runs on the caller's thread; the waits are 50 ms sleeps.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/manifest/sections.hpp"
#include "kiv/runtime/adapter_registry.hpp"
#include "kiv/services/daemon.hpp"

namespace kiv::services {

template <class T>
using ShellResult = std::expected<T, std::string>;

inline constexpr std::string_view kShellPidFile = "shell.pid";
inline constexpr std::string_view kLinkTokenFile = "link.token";
inline constexpr std::string_view kWakerPidFile = "waker.pid";
inline constexpr std::string_view kWakerGaveUpFile = "waker.gaveup";
// A pid file's identity: its name with this extension in place of ".pid".
inline constexpr std::string_view kIdentityExtension = ".ident";

// A stdin shell's broker session.
inline constexpr std::uint16_t kShellRows = 24;
inline constexpr std::uint16_t kShellCols = 512;

// Between liveness checks while a close waits for the shell.
inline constexpr std::chrono::milliseconds kClosePoll{50};
// Checks after the kill before a close stops waiting for the shell to go (2 s in all).
inline constexpr int kGoneChecks = 40;
// A pid file without an identity: its process may have started this long after the file was
// written and still count (the file is written right after the start, and the two clocks are
// read a little apart).
inline constexpr std::chrono::seconds kPidFileSlack{1};

inline constexpr std::string_view kHttpRefused =
    "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode never falls back silently)";

// ---- pid files ------------------------------------------------------------------------------

// Who a pid file's process is: the boot it ran in and its start in clock ticks since that boot
// (none: it had already gone when the identity was written).
struct PidIdentity {
  std::string boot_id;
  std::optional<std::uint64_t> start_ticks;
  // The boot's wall-clock time as the clock read at the write (none in an older file's).
  std::optional<std::chrono::system_clock::time_point> boot_base;
  bool operator==(const PidIdentity&) const = default;
};

// A pid as a pid file recorded it, with the file's last write and the identity beside it.
struct PidRecord {
  std::uint32_t pid = 0;
  std::chrono::system_clock::time_point written{};
  std::optional<PidIdentity> identity;  // none when missing, unreadable or of another pid
};

// The identity file beside `pid_file`, "<pid> <boot id> <start ticks> <boot base>", then the pid
// in decimal to `pid_file`. A pid of 0 gets no identity.
IoResult<void> write_pid_file(const std::filesystem::path& pid_file, std::uint32_t pid);
// The file's text trimmed, parsed as an unsigned 32-bit number; none when unreadable, not a
// number, or 0.
std::optional<PidRecord> read_pid_file(const std::filesystem::path& file);
// The recorded process still runs (not a zombie) and is the one recorded: of the identity's boot
// and start, or without an identity started no later than the file's write plus kPidFileSlack,
// the two put on one timeline by the boot's wall-clock time as the clock reads now or as it read
// when `then_base` was taken. A process that cannot be inspected does not count.
bool pid_record_alive(const PidRecord& rec,
                      std::optional<std::chrono::system_clock::time_point> then_base = std::nullopt);

// SIGKILL to the process group `pid` leads and to the process itself; 0, and this process or its
// own group, do nothing. No outcome is reported.
void kill_process_tree(std::uint32_t pid);
// shell.pid's process tree, when the file names a process that counts.
void kill_shell_process(const std::filesystem::path& shell_dir);
// waker.pid's process tree, when it counts (a plain waker.pid judged through shell.ident's boot
// base as well as the clock of now); then waker.pid is removed, unless it names a process that
// counts and outlived the kill.
void stop_waker(const std::filesystem::path& shell_dir);
void clear_waker_gaveup(const std::filesystem::path& shell_dir);

// ---- link token and the close line ----------------------------------------------------------

// 16 random bytes as 32 lower-case hex digits.
std::string new_link_token();
// link.token trimmed; none when missing, unreadable or blank.
std::optional<std::string> read_link_token(const std::filesystem::path& shell_dir);
// The SHA-256 of the token's text: the key of the close line's MAC.
std::array<std::uint8_t, 32> link_mac_key(std::string_view token);
// HMAC-SHA-256 of `message` under `key`, as 64 lower-case hex digits.
std::string hmac_hex(std::span<const std::uint8_t> key, std::string_view message);
// "<hmac_hex> <message>".
std::string sign_line(std::span<const std::uint8_t> key, std::string_view message);
// The "shell_close" EVENT record from `owner` with `text` as its body.
std::string shell_close_record(std::string_view owner, std::string_view text);
// Appends `line` (from "") to the shell's spool.
ShellResult<void> queue_in_shell_spool(const std::filesystem::path& root, std::string_view owner,
                                       std::string_view shell, std::string_view line);

// ---- launch, close, reconcile ---------------------------------------------------------------

// The [shell] table of the adapter that `spec` ("adapter[:profile]") resolves to; none when it
// does not resolve or is a harness.
std::optional<manifest::Shell> resolve_shell_adapter(const std::vector<runtime::LoadedAdapter>& adapters,
                                                     const std::filesystem::path& adapters_dir,
                                                     std::string_view spec);

// Stops the waker, clears waker.gaveup, parks a fresh token in link.token (0600; the shell's
// directory must exist) and expands `spawn` with id, adapter_name and link_token.
ShellResult<std::vector<std::string>> prepare_shell_command(const std::filesystem::path& root, std::string_view owner,
                                                            std::string_view shell, std::string_view adapter_name,
                                                            const manifest::Shell& table);

// The prepared command as a 24 x 512 session of the broker at `broker_socket`, under the shell
// address; its pid (0 when the broker gave none) goes to shell.pid.
ShellResult<std::uint32_t> spawn_shell_in_broker(std::string_view broker_socket, const std::filesystem::path& root,
                                                 std::string_view owner, std::string_view shell,
                                                 std::string_view adapter_name, const manifest::Shell& table);

// By command_receipt: http refused; stdin through the daemon's broker (ensured first); relay or
// none a detached start. The record is left as it is.
ShellResult<std::uint32_t> launch_shell(const DaemonPlatform& platform, const std::filesystem::path& root,
                                        std::string_view owner, std::string_view shell,
                                        std::string_view adapter_name, const manifest::Shell& table);
ShellResult<std::uint32_t> launch_shell(const std::filesystem::path& root, std::string_view owner,
                                        std::string_view shell, std::string_view adapter_name,
                                        const manifest::Shell& table);

// True when the record was kept and marked "offline", false when the (ephemeral) shell's
// directory was removed.
ShellResult<bool> close_shell(const DaemonPlatform& platform, const std::filesystem::path& root,
                              std::string_view owner, std::string_view shell,
                              const std::optional<manifest::Shell>& table);
ShellResult<bool> close_shell(const std::filesystem::path& root, std::string_view owner, std::string_view shell,
                              const std::optional<manifest::Shell>& table);

// Going down closes the owner's "online" shells; going up relaunches its "offline" ones whose
// adapter resolves to a persistent [shell] table and marks each relaunched record "online" (so
// the next suspension closes it). One warning per shell that failed, in order.
std::vector<std::string> reconcile_shells(const DaemonPlatform& platform, const std::filesystem::path& root,
                                          std::string_view owner, const std::vector<runtime::LoadedAdapter>& adapters,
                                          const std::filesystem::path& adapters_dir, bool going_down, bool going_up);
std::vector<std::string> reconcile_shells(const std::filesystem::path& root, std::string_view owner,
                                          const std::vector<runtime::LoadedAdapter>& adapters,
                                          const std::filesystem::path& adapters_dir, bool going_down, bool going_up);

}  // namespace kiv::services
