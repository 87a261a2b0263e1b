/*
 * Asks NTP servers for the time over UDP and keeps the difference from the system clock as an
 * offset for pairing's readings. ceremony_now() goes through clock_offset(), which under the cache
 * lock either returns the stored offset or runs measure_offset(), and that calls query() on one
 * server after another until one answers. The cache and the two replaceable clock pointers are
 * shared by all threads. The interval is judged by the monotonic clock, so setting the system
 * clock does not change when the next measurement is due.
 */
#include "kiv/net/pairing/ntp.hpp"

#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/text.hpp"

namespace kiv::net::pairing::ntp {

namespace {

// Asked in this order when KIV_NTP_SERVER is unset.
constexpr std::array<std::string_view, 2> kDefaultServers{"time.cloudflare.com:123", "pool.ntp.org:123"};

constexpr std::uint8_t kModeServer = 4;
constexpr std::uint8_t kMaxStratum = 15;

// Plain function pointers, so that a test can swap them while other threads read the clock; null
// selects the real one.
std::atomic<testing::MonotonicClock> g_monotonic{nullptr};
std::atomic<testing::SystemClock> g_system{nullptr};

std::chrono::steady_clock::time_point monotonic_now() {
  auto c = g_monotonic.load();
  return c ? c() : std::chrono::steady_clock::now();
}

// The mutex is held through a whole measurement, so callers arriving together wait for one
// exchange and share its result.
struct Cache {
  std::mutex mu;
  std::int64_t offset = 0;
  // The start of the last measurement, failed ones included; empty until there has been one.
  std::optional<std::chrono::steady_clock::time_point> measured;
};

Cache& cache() {
  static Cache c;
  return c;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The caller has checked that four bytes exist from `at` on. Widening before the shift keeps the
// top byte out of a signed int's sign bit.
std::uint32_t be32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

void set_enabled(bool on) { set_clock_correction_enabled(on); }

std::uint64_t system_now() {
  if (auto c = g_system.load()) return c();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Packet request(const Timestamp& transmit) {
  Packet p{};
  p[0] = 0x23;  // leap 0, version 4, mode 3
  // A server copies these eight bytes into bytes 24 to 31 of its reply, where parse_reply() looks
  // for them.
  std::copy(transmit.begin(), transmit.end(), p.begin() + 40);
  return p;
}

std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> reply, const Timestamp& sent) {
  // Comes first because the checks below index up to byte 43, the last of the transmit seconds;
  // the fraction after them is not used.
  if (reply.size() < kMinReplyLen) return std::nullopt;
  // The low three bits are the mode: 0x24 gives 4 and passes, while our own request sent back,
  // 0x23, gives 3.
  if ((reply[0] & 0x07) != kModeServer) return std::nullopt;
  if (reply[1] < 1 || reply[1] > kMaxStratum) return std::nullopt;
  if (!std::equal(sent.begin(), sent.end(), reply.begin() + 24)) return std::nullopt;
  const std::uint64_t secs = be32_at(reply, 40);
  if (secs < kUnixFromNtp) return std::nullopt;  // before 1970: no answer
  return secs - kUnixFromNtp;
}

std::optional<std::uint64_t> query(std::string_view server, std::chrono::milliseconds timeout) {
  // A value without a colon ends here, before any lookup. The time limit starts only once the
  // request is sent, so the name lookup is not part of it.
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(server.substr(0, colon));
  const std::string port(server.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  // Connected, so only datagrams from the server's address arrive.
  if (::connect(sock.fd, res->ai_addr, res->ai_addrlen) != 0) return std::nullopt;

  Timestamp transmit{};
  randombytes_buf(transmit.data(), transmit.size());
  const Packet req = request(transmit);
  if (::send(sock.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return std::nullopt;

  // A datagram that fails the checks does not end the wait: it may be a stray or a forgery.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Strays use up the one deadline instead of restarting it.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative number from poll(), which would take it as a wait without end.
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{sock.fd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    Packet buf{};
    // poll() can report a datagram that recv() then does not find; without MSG_DONTWAIT the call
    // could block past the deadline.
    const ssize_t got = ::recv(sock.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;  // refused (nothing listens there) or another failure
    }
    if (auto t = parse_reply(std::span(buf.data(), static_cast<std::size_t>(got)), transmit)) return t;
  }
}

std::vector<std::string> servers() {
  const char* value = std::getenv(std::string(kServerEnv).c_str());
  if (value && store::is_valid_utf8(value)) {
    if (std::string_view(value) == kOffValue) return {};
    return {std::string(value)};
  }
  return {std::string(kDefaultServers[0]), std::string(kDefaultServers[1])};
}

std::optional<std::int64_t> measure_offset() {
  if (!clock_correction_enabled()) return std::nullopt;
  for (const auto& server : servers()) {
    auto t = query(server, kQueryTimeout);
    if (!t) continue;
    // Read after the reply: an earlier reading would count the time spent waiting as offset.
    const std::uint64_t sys = system_now();
    // Signed, since the server may be behind: 1799999960 - 1800000000 is -40.
    return static_cast<std::int64_t>(*t) - static_cast<std::int64_t>(sys);
  }
  return std::nullopt;
}

std::int64_t clock_offset() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  const auto now = monotonic_now();
  if (!c.measured || now - *c.measured >= kMeasureInterval) {
    // Set before the outcome is known, so a failure too is not tried again until the interval has
    // passed.
    c.measured = now;
    c.offset = measure_offset().value_or(0);
    if (c.offset != 0)
      diag::emit("NTP_TOTP_OFFSET",
                 fmt::format("ceremony clock corrected by {}s (system clock skewed; OS clock untouched)", c.offset));
  }
  return c.offset;
}

std::uint64_t corrected(std::uint64_t system, std::int64_t offset) {
  if (offset >= 0) {
    const auto up = static_cast<std::uint64_t>(offset);
    // Compares with the room left, since the sum itself could wrap: max - 1 with offset 5 is above
    // max - 5 and gives max.
    return system > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                   : system + up;
  }
  const std::uint64_t down = static_cast<std::uint64_t>(-(offset + 1)) + 1;  // no overflow at INT64_MIN
  return system < down ? 0 : system - down;
}

std::uint64_t ceremony_now() {
  // Taken before the system time because it may block for a measurement; the time returned is then
  // still current.
  const std::int64_t offset = clock_offset();
  return corrected(system_now(), offset);
}

std::uint64_t ceremony_now_without_waiting() {
  Cache& c = cache();
  std::int64_t offset = 0;
  // Any holder of the lock leaves the offset at 0 here, a brief reader as well as a running
  // measurement. A measurement that is due is not started.
  if (std::unique_lock lock(c.mu, std::try_to_lock); lock.owns_lock()) offset = c.offset;
  return corrected(system_now(), offset);
}

namespace testing {
void set_monotonic_clock(MonotonicClock clock) { g_monotonic.store(clock); }
void set_system_clock(SystemClock clock) { g_system.store(clock); }
void reset_cache() {
  Cache& c = cache();
  // Waits for a running measurement, which would otherwise store its result after the reset.
  std::lock_guard lock(c.mu);
  c.offset = 0;
  c.measured.reset();
}
}  // namespace testing

}  // namespace kiv::net::pairing::ntp
