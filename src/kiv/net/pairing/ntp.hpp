#pragma once
// The ceremony clock: the system clock in whole Unix seconds plus an offset that one SNTP
// exchange measures, at most once per 900 s. Codes change every 30 s, so two machines whose
// clocks disagree by more than a step could not pair otherwise. Only pairing reads this clock;
// the operating system's clock is never changed.
//
// KIV_NTP_SERVER: unset (or not UTF-8) asks the two default servers in turn; "off" asks none;
// anything else is the one server to ask, as host:port. The process-wide clock-correction
// switch, when off, asks none as well.
//
// A reply counts only when it echoes our random transmit timestamp as its originate timestamp,
// says mode 4 (server) and stratum 1..15, and gives transmit seconds from 1970 on: a stray
// datagram from the server's address would otherwise move the pairing clock for 900 s.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::net::pairing::ntp {

inline constexpr std::chrono::seconds kMeasureInterval{900};
inline constexpr std::chrono::milliseconds kQueryTimeout{500};
inline constexpr std::size_t kPacketLen = 48;
inline constexpr std::size_t kMinReplyLen = 44;
// Seconds from 1900-01-01 (the NTP era 0 origin) to the Unix epoch.
inline constexpr std::uint64_t kUnixFromNtp = 2208988800;
inline constexpr std::string_view kServerEnv = "KIV_NTP_SERVER";
inline constexpr std::string_view kOffValue = "off";

using Timestamp = std::array<std::uint8_t, 8>;
using Packet = std::array<std::uint8_t, kPacketLen>;

// Sets the process-wide clock-correction switch (set_clock_correction_enabled).
void set_enabled(bool on);
// The system clock in whole Unix seconds; 0 before the epoch.
std::uint64_t system_now();

// Version 4, mode 3, everything zero but the transmit timestamp.
Packet request(const Timestamp& transmit);
// The server's time in Unix seconds, or none when the reply fails a check.
std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> reply, const Timestamp& sent);
// One exchange with `server` (host:port) over IPv4; none on any failure or time-out.
std::optional<std::uint64_t> query(std::string_view server, std::chrono::milliseconds timeout);

// The servers a measurement asks by KIV_NTP_SERVER, in order; empty when it is "off".
std::vector<std::string> servers();
// Server time minus system time from the first server that answers; none when none does, and
// none, asking nobody, while the correction switch is off.
std::optional<std::int64_t> measure_offset();
// The cached offset, measured first when due (a failed measurement counts as 0 and lasts as
// long). Blocks for the measurement under the cache lock: async code calls it off its workers.
std::int64_t clock_offset();
// system_now() + clock_offset(), the one time pairing reads.
std::uint64_t ceremony_now();
// The same without waiting: the offset measured last, 0 while none has been or one is running.
std::uint64_t ceremony_now_without_waiting();
// `system` + `offset`, saturating at 0 and at the largest value.
std::uint64_t corrected(std::uint64_t system, std::int64_t offset);

namespace testing {
using MonotonicClock = std::chrono::steady_clock::time_point (*)();
using SystemClock = std::uint64_t (*)();
// Null restores the real clock.
void set_monotonic_clock(MonotonicClock clock);
void set_system_clock(SystemClock clock);
// Forgets the cached offset, so the next clock_offset() measures.
void reset_cache();
}  // namespace testing

}  // namespace kiv::net::pairing::ntp
