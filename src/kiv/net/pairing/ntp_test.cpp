/*
 * Tests the ceremony clock against a UDP server on loopback, with both clocks it reads replaced:
 * the system time stands still and the monotonic time moves only through advance(). The clocks,
 * the cache, the correction switch and the environment variable belong to the process, so the
 * fixture resets them around each test. A typical test points KIV_NTP_SERVER at a FakeSntp, reads
 * the clock, and counts the requests to tell a cached offset from a new measurement. The deadline
 * inside query() still runs on the real steady clock, so a server that gives no valid reply costs
 * real time.
 */
#include "kiv/net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/pairing/clock.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::net::pairing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSystemTime = 1'800'000'000;
constexpr std::uint8_t kMarker = 0xA5;  // a one-byte datagram the tests send to order their checks

// Carries over from test to test and is not set back; that does no harm, because SetUp() empties
// the cache and only differences count. Global because the clock hooks take plain function
// pointers, which cannot carry state.
std::atomic<std::chrono::steady_clock::time_point> g_mono{std::chrono::steady_clock::time_point{} + 1h};
std::chrono::steady_clock::time_point fake_mono() { return g_mono.load(); }
std::uint64_t fake_system() { return kSystemTime; }

// Builds a reply that passes the checks of parse_reply(). `req` must hold at least 48 bytes, as
// the timestamp to echo is copied from its bytes 40 to 47.
ntp::Packet reply_to(const std::uint8_t* req, std::uint64_t unix_secs) {
  ntp::Packet p{};
  p[0] = 0x24;  // version 4, mode 4
  p[1] = 2;
  std::copy(req + 40, req + 48, p.begin() + 24);
  // The field has 32 bits: 1800000000 + 2208988800 = 4008988800 still fits below 4294967296.
  const auto secs = static_cast<std::uint32_t>(unix_secs + ntp::kUnixFromNtp);
  for (int i = 0; i < 4; ++i) p[40 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
  return p;
}

// A UDP socket on 127.0.0.1 whose thread answers each request with what `answer` makes of it
// (nothing when it returns an empty reply) and counts the requests.
class FakeSntp {
 public:
  using Answer = std::function<std::vector<std::uint8_t>(const std::uint8_t* req, std::size_t len)>;

  explicit FakeSntp(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname() below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the descriptor that the lines above set up.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close, so the thread never polls a closed descriptor. It can take
  // one poll time-out, 20 ms, for the thread to see the flag.
  ~FakeSntp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }

  // The requests seen so far. Sends a marker first and waits for it: every datagram sent before
  // this call is then counted.
  int requests() {
    // Each call waits for its own marker by count, so calls must not overlap: two at once would
    // wait for the same number.
    const int want = markers_.load() + 1;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::sendto(s, &kMarker, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    const auto deadline = std::chrono::steady_clock::now() + platform::generous(10s);
    while (markers_.load() < want) {
      // A lost marker fails the test here instead of hanging it.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("marker lost");
      std::this_thread::yield();
    }
    return requests_.load();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short time-out is what brings the loop back to check stop_ when nothing arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n == 1 && buf[0] == kMarker) {
        ++markers_;
        continue;
      }
      if (n <= 0) continue;
      // Counted before the answer goes out, so a client that has its reply finds its request
      // counted.
      ++requests_;
      auto out = answer_(buf, static_cast<std::size_t>(n));
      if (!out.empty()) ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // This flag and the two counters are shared between the test's thread and the server's, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> markers_{0};
  std::thread thread_;
};

// The time is relative to kSystemTime, not to the real clock, so `secs` is exactly the offset a
// measurement should find. The sum is signed to allow servers that are behind: -40 gives
// 1799999960.
FakeSntp::Answer ahead_by(std::int64_t secs) {
  return [secs](const std::uint8_t* req, std::size_t len) -> std::vector<std::uint8_t> {
    if (len < 48) return {};
    auto p = reply_to(req, static_cast<std::uint64_t>(static_cast<std::int64_t>(kSystemTime) + secs));
    return {p.begin(), p.end()};
  };
}

class PairingClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the process starts: a host started by an earlier test may have turned it off.
    ntp::set_enabled(true);
    ntp::testing::set_system_clock(&fake_system);
    ntp::testing::set_monotonic_clock(&fake_mono);
    ntp::testing::reset_cache();
  }
  // Later tests in the same process would otherwise keep the frozen clocks, the server address of
  // a finished test or an offset measured from it.
  void TearDown() override {
    ::unsetenv("KIV_NTP_SERVER");
    ntp::set_enabled(true);
    ntp::testing::reset_cache();
    ntp::testing::set_system_clock(nullptr);
    ntp::testing::set_monotonic_clock(nullptr);
  }
  // servers() reads the variable at each measurement, so a new value shows only once the cached
  // offset is due or reset.
  static void use_server(const std::string& s) { ::setenv("KIV_NTP_SERVER", s.c_str(), 1); }
  static void advance(std::chrono::seconds d) { g_mono.store(g_mono.load() + d); }
};

TEST_F(PairingClock, AServerAheadCorrectsOnceAnInterval) {
  FakeSntp server(ahead_by(3));
  use_server(server.addr());
  diag::Capture lines;
  EXPECT_EQ(ntp::ceremony_now(), kSystemTime + 3);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{
                               "NTP_TOTP_OFFSET: ceremony clock corrected by 3s (system clock skewed; OS clock untouched)"});
  // At 899 s the stored offset still serves. One second more makes the age equal to
  // kMeasureInterval, and the comparison is >=, so the second request goes out exactly at 900 s.
  advance(899s);
  EXPECT_EQ(ntp::ceremony_now(), kSystemTime + 3);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(lines.lines().size(), 1u);
  advance(1s);
  EXPECT_EQ(ntp::clock_offset(), 3);
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(PairingClock, ABehindServerGivesANegativeOffset) {
  FakeSntp server(ahead_by(-40));
  use_server(server.addr());
  EXPECT_EQ(ntp::clock_offset(), -40);
  EXPECT_EQ(ntp::ceremony_now(), kSystemTime - 40);
}

TEST_F(PairingClock, OffEmptyAndAnUncorrectedClockAskNoServer) {
  FakeSntp server(ahead_by(3));
  struct Row {
    const char* name;
    std::string value;
    bool correction;
    std::vector<std::string> servers;
  };
  const std::vector<Row> rows = {
      {"off", "off", true, {}},
      {"empty", "", true, {""}},
      {"correction off", server.addr(), false, {server.addr()}},
  };
  for (const auto& r : rows) {
    // Without this the 0 measured for the first row would serve the others as well, and they would
    // pass without testing anything.
    ntp::testing::reset_cache();
    use_server(r.value);
    ntp::set_enabled(r.correction);
    SystemCeremonyClock clock;
    diag::Capture lines;
    // servers() does not look at the switch: the last row still lists its server, and it is
    // measure_offset() that stops before asking it.
    EXPECT_EQ(ntp::servers(), r.servers) << r.name;
    EXPECT_EQ(clock.now(), kSystemTime) << r.name;
    EXPECT_EQ(clock.now_without_waiting(), kSystemTime) << r.name;
    EXPECT_EQ(server.requests(), 0) << r.name;
    EXPECT_TRUE(lines.lines().empty()) << r.name;
  }
  // "off" is exact: anything else names a server.
  use_server("OFF");
  EXPECT_EQ(ntp::servers(), std::vector<std::string>{"OFF"});
  ::unsetenv("KIV_NTP_SERVER");
  EXPECT_EQ(ntp::servers().size(), 2u);
}

// One switch for the process: a measurement made while it is off asks nobody and, like any
// other, holds for the interval, also once a host has turned the switch on.
TEST_F(PairingClock, AMeasurementWithTheSwitchOffLastsTheInterval) {
  FakeSntp server(ahead_by(3));
  use_server(server.addr());
  set_clock_correction_enabled(false);
  diag::Capture lines;
  EXPECT_EQ(ntp::ceremony_now(), kSystemTime);
  ntp::set_enabled(true);
  EXPECT_TRUE(clock_correction_enabled());
  EXPECT_EQ(ntp::ceremony_now(), kSystemTime);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(lines.lines().empty());
  advance(900s);
  EXPECT_EQ(ntp::ceremony_now(), kSystemTime + 3);
  EXPECT_EQ(server.requests(), 1);
  ntp::set_enabled(false);
  // Turning the switch off does not drop the cached 3; the next measurement replaces it with 0, so
  // the interval has to pass first.
  advance(900s);
  EXPECT_EQ(ntp::ceremony_now(), kSystemTime);
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(PairingClock, ASilentServerGivesNoCorrectionForTheInterval) {
  FakeSntp silent([](const std::uint8_t*, std::size_t) { return std::vector<std::uint8_t>{}; });
  use_server(silent.addr());
  EXPECT_EQ(ntp::servers(), std::vector<std::string>{silent.addr()});  // the defaults are not asked
  // Blocks for the full kQueryTimeout of real time, as no reply comes.
  EXPECT_EQ(ntp::clock_offset(), 0);
  // One request shows that the 0 came from a time-out and not from a server never asked; the same
  // count after 899 s shows that the failure was cached.
  EXPECT_EQ(silent.requests(), 1);
  advance(899s);
  EXPECT_EQ(ntp::clock_offset(), 0);
  EXPECT_EQ(silent.requests(), 1);
}

TEST_F(PairingClock, RepliesThatFailACheckAreNoAnswer) {
  struct Row {
    const char* name;
    // Changes one property of an otherwise valid reply, so a failing row points at one check. Byte
    // 27, for instance, lies in the echoed timestamp at 24 to 31.
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const std::vector<Row> rows = {
      {"wrong originate", [](std::vector<std::uint8_t>& p) { p[27] ^= 1; }},
      {"mode 3", [](std::vector<std::uint8_t>& p) { p[0] = 0x23; }},
      {"stratum 0", [](std::vector<std::uint8_t>& p) { p[1] = 0; }},
      {"stratum 16", [](std::vector<std::uint8_t>& p) { p[1] = 16; }},
      {"43 bytes", [](std::vector<std::uint8_t>& p) { p.resize(43); }},
      {"seconds 16, before 1970",
       [](std::vector<std::uint8_t>& p) {
         p[40] = p[41] = p[42] = 0;
         p[43] = 16;
       }},
  };
  for (const auto& r : rows) {
    FakeSntp server([&](const std::uint8_t* req, std::size_t len) {
      auto out = ahead_by(3)(req, len);
      r.spoil(out);
      return out;
    });
    // Each row takes the whole 300 ms, because a rejected datagram does not end the wait.
    EXPECT_FALSE(ntp::query(server.addr(), 300ms)) << r.name;
    // The request did arrive, so the missing result is due to the reply, and query() does not send
    // again.
    EXPECT_EQ(server.requests(), 1) << r.name;
  }
  // The same reply unspoilt is accepted, so the rows above failed through their changes alone.
  FakeSntp good(ahead_by(3));
  EXPECT_EQ(ntp::query(good.addr(), ntp::kQueryTimeout), kSystemTime + 3);
}

TEST_F(PairingClock, TransmitSecondsCountFrom1900) {
  const ntp::Timestamp sent{1, 2, 3, 4, 5, 6, 7, 8};
  // Puts a raw value into the seconds field, over the one reply_to() wrote, and calls for no
  // socket: parse_reply() is tested directly.
  auto reply = [&](std::uint32_t secs) {
    std::uint8_t req[48]{};
    std::copy(sent.begin(), sent.end(), req + 40);
    auto p = reply_to(req, 0);
    for (int i = 0; i < 4; ++i) p[40 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
    return p;
  };
  struct Row {
    std::uint32_t secs;
    std::optional<std::uint64_t> unix;
  };
  // A value below 2208988800 is refused, 0x80000000 = 2147483648 among them. The field wraps in
  // 2036, and the small numbers it would then hold are refused too, as 16 and 0 show.
  const Row rows[] = {
      {2208988800u, 0},                        // the Unix epoch
      {3913056000u, 1704067200},               // 2024-01-01
      {0xffffffffu, 0xffffffffull - 2208988800ull},  // the field's last second, in 2036
      {2208988799u, std::nullopt},                   // 1969: before the epoch
      {0x80000000u, std::nullopt},
      {0x7fffffffu, std::nullopt},
      {16, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ntp::parse_reply(reply(r.secs), sent), r.unix) << r.secs;
}

TEST_F(PairingClock, CorrectionSaturates) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto min_off = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::uint64_t system;
    std::int64_t offset;
    std::uint64_t now;
  };
  // -100 reaches 0 exactly and -101 would pass it. The smallest offset has no positive counterpart
  // in 64 signed bits, so it tests the negation. The last row shows that the largest value can
  // still be corrected downwards.
  const Row rows[] = {{100, 3, 103}, {100, -100, 0}, {100, -101, 0}, {5, min_off, 0}, {max - 1, 5, max}, {max, -1, max - 1}};
  for (const auto& r : rows) EXPECT_EQ(ntp::corrected(r.system, r.offset), r.now) << r.system << " " << r.offset;
}

}  // namespace
}  // namespace kiv::net::pairing
