// The mesh under many strangers at once. A node (a network host as the scenarios run it:
// loopback, no seed source, here with discovery on) runs in a child process of its own, so that
// only its memory is measured, against these patterns of strangers on loopback:
//   recycle     one connection: a byte with FIN, STOP_SENDING, the next stream, for a while
//   unread      many connections each push data nobody subscribes to, hold, then leave
//   slots       64 keys with 16 connections each
//   idle        many connections with 128 idle streams each
//   half-open   1024 handshakes that are never finished
//   who-has     a flood of well-formed discovery queries from one source
//   streams     256 connections each try to hold 128 streams, beyond the host's bound on
//               strangers' streams, and open the next as soon as the node ends one, while a
//               connected genuine peer times its stream round trips (goal: under 10 ms at p99)
//   hs-churn    handshakes under fresh keys, up to 1200 in flight, each closed 100 ms to 5 s
//               after it completed, and the next one started
//   hs-churn-2  the same from two processes of their own, 400 in flight each, while the genuine
//               peer times its round trips and a member dials 16 times, 500 ms apart, through
//               a network host of its own (goal: each in within 2 s)
//   hs-churn-2-seeded
//               the same against a node with a seed source, where the member is not in the
//               roster and gets in by its seed proof alone
//   streams-2   two processes of their own with 128 connections each, churning streams as in
//               "streams", beside the genuine peer's round trips and the node's CPU use
// Named alone (never among "all"), and only as root, the swarm rows put every party on an address
// of its own: network namespaces "kiv80-*" on one bridge, 10.80.0.0/16, made at the start and
// removed at the end, with nothing let out of them to any other address. The node (a seed source,
// pairing served) is 10.80.0.1; 32 attacking hosts 10.80.1.1-32; the members 10.80.0.2, where a
// rostered member and members in no roster that prove by the seed each dial 16 times, 500 ms
// apart (goal: each in within 2 s):
//   swarm-churn      each host starts 25 handshakes a second under fresh keys (at most 40 in
//                    flight), each closed at once when done or abandoned after 1 s
//   swarm-half-open  each host sends Initials it never follows, 320 a second
//   swarm-talk       each host holds 12 connections from fresh keys, writes a byte on a stream of
//                    each once in, holds it 9 s, then the next
//   swarm-pair       each host holds 8 silent pairing connections, each renewed after 3 s, while
//                    8 joiners pair one after another with the right code (goal: 8 of 8)
//   swarm-shape-{1,32}-{silent,talk}
//                    one host or all 32 hold mesh and pairing connections (384 and 64 from the
//                    one, 12 and 8 from each of the 32), silent or writing one byte, renewed every
//                    3 s and dialed again the instant refused, while 8 joiners pair and members
//                    dial near and behind a 300 ms round trip (goal: 8 of 8 joins, 16 of 16 each)
// During each, a peer in the node's roster dials it (in who-has, by id alone, through
// discovery); its time runs until the node reports it connected. Printed per pattern: the node's
// peak and after-leaving resident size over idle, beside the goal of 128 MiB, and the dial's
// time beside the goal of 2 s. "after" is the size within 30 s of the strangers' leaving (the
// goal: back within 8 MiB of idle).
//
// The node and the attacking processes are this program again (--node, --attack), started
// with fork and exec, so that they can be started while this process runs threads.
//
// Arguments name the patterns to run (all when none). With KIV_BENCH_HEAPTRACK=FILE the node runs
// under heaptrack, which writes its profile to FILE (its sizes then include heaptrack's own).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "kiv/net/endpoint/discovery.hpp"
#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/net/pairing/clock.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/net/seedproof/exchange.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace {

using namespace kiv;
using namespace kiv::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMiB = 128;
constexpr double kBackWithinMiB = 8;
constexpr auto kGoalDial = 2s;
constexpr auto kDialLimit = 12s;
constexpr double kGoalRoundTripMs = 10;

// Loopback, but for the swarm's parties, each in a namespace of its own.
BindMode g_bind = BindMode::LoopbackOnly;
// The swarm's network: the node's address, the attacking hosts' namespaces.
constexpr std::string_view kSwarmNodeIp = "10.80.0.1";
constexpr int kSwarmHosts = 32;
// Per attacking host: 800 a second, 48,000 a minute, from the swarm.
constexpr double kSwarmHandshakesPerSecond = 25;
std::vector<std::string> in_namespace(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

// ---- the node, in its own process -------------------------------------------------------------

struct FdWriter final : proto::ByteWriter {
  explicit FdWriter(int f) : fd(f) {}
  proto::IoResult<std::size_t> write(std::span<const std::uint8_t> b) override {
    for (;;) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(platform::IoError{platform::IoErrorKind::BrokenPipe, "pipe"});
    }
  }
  int fd;
};

struct FdReader final : proto::ByteReader {
  explicit FdReader(int f) : fd(f) {}
  proto::IoResult<std::size_t> read(std::span<std::uint8_t> b) override {
    for (;;) {
      const ssize_t n = ::read(fd, b.data(), b.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(platform::IoError{platform::IoErrorKind::BrokenPipe, "pipe"});
    }
  }
  int fd;
};

// Echoes the streams that the peers `peers_hex` open, through a subscriber that reads their
// frames from a socket as a broker's client does: what the peer times is a round trip through
// the node. New streams are looked for now and then; the peer's first echo is not timed.
void echo_streams_of(const std::shared_ptr<NetHost>& host, const std::set<std::string>& peers_hex) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  auto writer = std::make_shared<proto::ConnectionWriter>(std::make_unique<FdWriter>(fds[1]));
  std::thread([host, fd = fds[0]] {
    FdReader in(fd);
    for (;;) {
      auto env = proto::codec::read_frame(in);
      if (!env) return;
      if (env->kind != proto::kind::net_stream_data) continue;
      auto d = json::from_value<proto::NetStreamData>(env->payload);
      if (!d) continue;
      auto bytes = proto::decode_b64(d->data_b64);
      if (!bytes || bytes->empty()) continue;
      (void)host->send_stream(d->stream_id, quic::Bytes(bytes->begin(), bytes->end()), false);
    }
  }).detach();
  std::set<std::uint64_t> subscribed;
  for (;;) {
    for (const auto& s : host->streams()) {
      if (s.initiated_locally || !peers_hex.contains(s.remote_id_hex) || !subscribed.insert(s.stream_id).second)
        continue;
      (void)host->subscribe_stream(s.stream_id, writer, 0);
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The one subnet of a seeded node and of the members that prove to it.
SubnetSeed subnet_seed() { return {"home", std::vector<std::uint8_t>(20, 's'), 1, std::nullopt}; }

struct OneSubnet final : SeedSource {
  std::vector<SubnetSeed> current_seeds() override { return {subnet_seed()}; }
};

std::shared_ptr<SeedSource> seeds_if(bool seeded) { return seeded ? std::make_shared<OneSubnet>() : nullptr; }

// The wall clock as it is: the bench's hosts ask no time server, whatever the process's
// clock-correction switch says, and the joiners read the same clock for their codes.
class WallClock final : public pairing::CeremonyClock {
 public:
  std::uint64_t now() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
};

[[noreturn]] void run_node(const std::filesystem::path& identity, int addr_fd, int presence_fd, int control_fd,
                           bool seeded) {
  NetHostConfig cfg{.relay_mode = RelaySetting::Disabled,
                    .node_key = store::NodeKey::generate(),
                    .seed_source = seeds_if(seeded),
                    .bind_mode = g_bind,
                    .port = 0,
                    .discovery_off = g_bind != BindMode::LoopbackOnly};
  cfg.identity_dir = identity;
  cfg.ceremony_clock = std::make_shared<WallClock>();
  auto host = NetHost::start(std::move(cfg));
  if (!host) {
    std::fprintf(stderr, "node: %s\n", host.error().text().c_str());
    std::_Exit(1);
  }
  auto presence = std::make_shared<proto::ConnectionWriter>(std::make_unique<FdWriter>(presence_fd));
  (*host)->subscribe_presence(presence, 0);
  const auto [members, _] = store::RosterStore::load_from(identity / "roster.json").for_subnet("home");
  std::set<std::string> rostered;
  for (const auto& m : members) rostered.insert(m.pubkey_hex);
  std::thread([h = *host, rostered] { echo_streams_of(h, rostered); }).detach();
  const std::string line = (*host)->addr_value().dump() + "\n";
  (void)!::write(addr_fd, line.data(), line.size());
  ::close(addr_fd);
  char c;
  while (::read(control_fd, &c, 1) > 0) {
  }
  std::_Exit(0);  // the measurement is over; nothing of the node needs to run down
}

// ---- processes of this program ------------------------------------------------------------------

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  int r = -1, w = -1;
};

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Runs `argv` in a child that keeps the descriptors `inherit` (all others close on exec). Fork
// and exec with nothing between them but what a fork of a threaded process may do.
pid_t spawn(const std::vector<std::string>& argv, std::initializer_list<int> inherit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : inherit) ::fcntl(fd, F_SETFD, 0);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  return pid;
}

// ---- measuring it -----------------------------------------------------------------------------

double status_mib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// User and system time so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  // After the name: state, then ten fields, then utime and stime.
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return 0;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The node's CPU use from here on, in per cent of one core.
struct CpuWatch {
  explicit CpuWatch(pid_t p) : pid(p), used(cpu_seconds(p)) {}
  std::string text() const {
    return fmt::format("  node CPU {:.0f}%", 100 * (cpu_seconds(pid) - used) / seconds_since(from));
  }
  pid_t pid;
  double used;
  Clock::time_point from = Clock::now();
};

// The node's peak resident size from here on: sampled, and the kernel's own peak once reset.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid) {
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const double now = status_mib(pid_, "VmRSS:");
        double seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  double stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), status_mib(pid_, "VmHWM:"));
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// When the node reported the genuine peer connected, from its presence frames.
class Presence {
 public:
  Presence(int fd, std::string genuine_hex) : genuine_(std::move(genuine_hex)), fd_(fd) {
    thread_ = std::thread([this, fd] {
      FdReader in(fd);
      for (;;) {
        auto env = proto::codec::read_frame(in);
        if (!env) return;
        const auto& p = env->payload;
        if (p.value("kind", "") == proto::kPresenceConnected && p.value("remote_id_hex", "") == genuine_) {
          std::lock_guard lock(mu_);
          ++connected_;
          cv_.notify_all();
        }
      }
    });
  }
  // Once the node is gone: the thread ends with the node's end of the pipe.
  ~Presence() {
    thread_.join();
    ::close(fd_);
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  bool wait_beyond(std::size_t n, Clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return connected_ > n; });
  }

 private:
  std::string genuine_;
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t connected_ = 0;
  std::thread thread_;
};

// ---- the strangers ----------------------------------------------------------------------------

using testing::IoThreads;
using testing::Key;

std::shared_ptr<Endpoint> bind_endpoint(asio::io_context& io, const Key& key) {
  auto cfg = testing::endpoint_config(key, {std::string(kMeshAlpn), std::string(kPairAlpn)});
  cfg.bind_mode = g_bind;
  return Endpoint::bind(io, cfg).value();
}

template <class T>
std::optional<T> within(std::future<T>& f, Clock::duration d) {
  if (f.wait_for(d) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Endpoints under fresh keys, `per_key` connections each to the node, dialed concurrently.
struct Crowd {
  Crowd(asio::io_context& io, const EndpointAddr& node, std::size_t keys, std::size_t per_key) {
    std::vector<std::future<ConnectResult>> dials;
    for (std::size_t k = 0; k < keys; ++k) {
      Key key;
      eps.push_back(bind_endpoint(io, key));
      for (std::size_t i = 0; i < per_key; ++i) dials.push_back(eps.back()->async_dial(node, asio::use_future));
    }
    for (auto& d : dials) {
      auto r = within(d, 20s);
      if (r && *r) conns.push_back(**r);
    }
  }
  ~Crowd() {
    conns.clear();
    for (auto& e : eps) e->close();
  }
  // Those the node kept open.
  std::size_t open() const {
    std::size_t n = 0;
    for (const auto& c : conns) n += !c->close_info().has_value();
    return n;
  }
  std::vector<std::shared_ptr<Endpoint>> eps;
  std::vector<std::shared_ptr<Connection>> conns;
};

// Client Initials from `sources` loopback addresses (none: the host's own) whose clients never
// answer.
void half_open_flood(const SocketAddr& to, const NodeId& peer, std::size_t count, std::size_t sources) {
  Key key;
  auto identity = quic::Identity::create(key.sk, {}).value();
  std::vector<int> fds;
  for (std::size_t k = 0; k < std::max<std::size_t>(sources, 1); ++k) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (sources > 0) ::inet_pton(AF_INET, fmt::format("127.0.{}.{}", 1 + k / 200, 1 + k % 200).c_str(), &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fds.push_back(fd);
  }
  std::vector<std::uint8_t> scratch(quic::kTxScratchBytes);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = fds[i % fds.size()];
    SocketAddr local;
    socklen_t len = SocketAddr::capacity();
    ::getsockname(fd, local.data(), &len);
    local.set_size(len);
    auto c = quic::Conn::connect(identity, quic::Settings{}, local, to, peer, std::string(kMeshAlpn), quic::now_ns());
    if (!c) continue;
    net::testing::CaptureSink sink;
    (*c)->write(quic::now_ns(), sink, scratch);
    for (const auto& d : sink.out) ::sendto(fd, d.data(), d.size(), 0, to.data(), to.size());
  }
  for (int fd : fds) ::close(fd);
}

// Handshakes from fresh keys that close a moment after they completed, `in_flight` at once,
// until the holder goes; then every one still under way runs to its end, or is closed after 30 s.
// What the callbacks touch is shared with them: a dial may end after its holder.
class HandshakeChurn {
 public:
  // Each completed handshake held for 100 ms to 5 s; or, with `per_second`, started at that
  // rate, closed at once when done and abandoned when not done within 1 s.
  HandshakeChurn(asio::io_context& io, EndpointAddr node, std::size_t in_flight, double per_second = 0)
      : io_(io), node_(std::move(node)), state_(std::make_shared<State>()), per_second_(per_second) {
    state_->max = in_flight;
    driver_ = std::thread([this] { run(); });
  }
  // Handshakes ended so far, completed or not.
  std::size_t ended() const { return state_->completed.load() + state_->failed.load(); }
  ~HandshakeChurn() {
    state_->stop = true;
    driver_.join();
    std::set<std::shared_ptr<Endpoint>> left;
    {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, 30s, [&] { return state_->under_way.empty(); });
      left = state_->under_way;
    }
    std::fprintf(stderr, "hs-churn: %zu handshakes completed, %zu failed, %zu still under way\n",
                 state_->completed.load(), state_->failed.load(), left.size());
    for (const auto& ep : left) ep->close();
  }

 private:
  struct State {
    std::size_t max = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> completed{0};
    std::atomic<std::size_t> failed{0};
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::shared_ptr<Endpoint>> under_way;
  };
  static void finish(State& st, const std::shared_ptr<Endpoint>& ep) {
    ep->close();
    std::lock_guard lock(st.mu);
    st.under_way.erase(ep);
    st.cv.notify_all();
  }
  void run() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> hold_ms(100, 5000);
    State& st = *state_;
    const bool paced = per_second_ > 0;
    const auto gap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(paced ? 1 / per_second_ : 0));
    auto next = Clock::now();
    while (!st.stop.load()) {
      if (paced) {
        std::this_thread::sleep_until(next);
        next = std::max(next + gap, Clock::now() - 10 * gap);  // no burst to catch up after a stall
      }
      {
        std::unique_lock lock(st.mu);
        st.cv.wait_for(lock, 10ms, [&] { return st.under_way.size() < st.max || st.stop.load(); });
        if (st.under_way.size() >= st.max || st.stop.load()) continue;
      }
      // Only this thread adds one, so the place found stays free.
      Key key;
      auto ep = bind_endpoint(io_, key);
      {
        std::lock_guard lock(st.mu);
        st.under_way.insert(ep);
      }
      const auto hold = paced ? 0ms : std::chrono::milliseconds(hold_ms(rng));
      if (paced) {
        auto abandon = std::make_shared<asio::steady_timer>(io_, 1s);
        abandon->async_wait([ep, abandon](std::error_code ec) {
          if (!ec) ep->close();  // the dial then ends as failed
        });
      }
      ep->async_dial(node_, [st = state_, &io = io_, ep, hold](ConnectResult r) {
        if (!r) {
          ++st->failed;
          return finish(*st, ep);
        }
        ++st->completed;
        auto timer = std::make_shared<asio::steady_timer>(io, hold);
        timer->async_wait([st, ep, conn = *r, timer](std::error_code) {
          conn->close(0, {});
          finish(*st, ep);
        });
      });
    }
  }

  asio::io_context& io_;
  const EndpointAddr node_;
  const std::shared_ptr<State> state_;
  const double per_second_;
  std::thread driver_;
};

// One of a stranger's stream churns on one connection: open a stream with a byte on it, keep it
// until the node ends it, then the next, as fast as the node lets it open one.
struct Churner : std::enable_shared_from_this<Churner> {
  // Shared with every churner, whose callbacks may still run after the pattern is over.
  struct Count {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> opened{0};
  };
  Churner(std::shared_ptr<Connection> c, std::shared_ptr<Count> n) : conn(std::move(c)), count(std::move(n)) {}
  void next() {
    if (count->stop.load()) return;
    conn->async_open_bi([self = shared_from_this()](StreamResult r) {
      if (!r) return;
      quic::Bytes one{'c'};
      (void)(*r)->try_write(one);
      ++self->count->opened;
      (*r)->async_wait_closed([self, keep = *r](bool) { self->next(); });
    });
  }
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Count> count;
};

// 128 churns on each of the crowd's connections.
void churn_streams(const Crowd& crowd, const std::shared_ptr<Churner::Count>& count) {
  for (const auto& conn : crowd.conns) {
    for (int i = 0; i < 128; ++i) std::make_shared<Churner>(conn, count)->next();
  }
}

// `places` connections under fresh keys on `alpn`, each place renewed every `hold` (a connection
// the node closed or refused waits for it); with `talk`, each writes a byte on a stream once in.
class Holders {
 public:
  // With `redial`, one refused or closed before its time is followed by the next at once.
  Holders(asio::io_context& io, EndpointAddr node, std::size_t places, std::string alpn, Clock::duration hold,
          bool talk, bool redial = false)
      : io_(io), node_(std::move(node)), alpn_(std::move(alpn)), hold_(hold), talk_(talk), redial_(redial) {
    for (std::size_t i = 0; i < places; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Holders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
    while (!stop_.load()) {
      const auto until = Clock::now() + hold_;
      Key key;
      auto ep = bind_endpoint(io_, key);
      auto f = ep->async_connect(node_, alpn_, asio::use_future);
      if (auto c = within(f, 10s); c && *c) {
        std::shared_ptr<Stream> stream;
        if (talk_) {
          auto o = (**c)->async_open_bi(asio::use_future);
          if (auto st = within(o, 5s); st && *st) {
            quic::Bytes one{'t'};
            (void)(**st)->try_write(one);
            stream = **st;
          }
        }
        while (!stop_.load() && Clock::now() < until && !(**c)->close_info()) std::this_thread::sleep_for(20ms);
        (**c)->close(0, {});
      }
      ep->close();
      while (!redial_ && !stop_.load() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    }
  }

  asio::io_context& io_;
  const EndpointAddr node_;
  const std::string alpn_;
  const Clock::duration hold_;
  const bool talk_;
  const bool redial_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Initials that are never followed, `per_tenth` every 100 ms from this host's own address.
struct HalfOpenStream {
  HalfOpenStream(const EndpointAddr& node, std::size_t per_tenth) {
    SocketAddr v4;
    for (const auto& a : node.addrs) {
      if (a.family() == AF_INET) v4 = a;
    }
    t = std::thread([this, v4, id = node.id, per_tenth] {
      while (!stop.load()) {
        half_open_flood(v4, id, per_tenth, 0);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~HalfOpenStream() {
    stop = true;
    t.join();
  }
  std::atomic<bool> stop{false};
  std::thread t;
};

// The strangers' stream churn, and on how many connections the node still kept open.
std::string streams_rate(double per_second, std::size_t conns_open) {
  return fmt::format("  strangers' streams {:.0f}/s on {} connections", per_second, conns_open);
}

// ---- strangers from processes of their own ------------------------------------------------------

// A crowd's shape as an attacking host holds it, "swarm-shape-{silent|talk}-MESH-PAIRING": connections
// of each kind, renewed every 3 s and dialed again the instant one is refused or pushed out;
// with "talk" each writes one byte on a stream once in.
struct CrowdShape {
  bool talk = false;
  std::size_t mesh = 0, pairing = 0;
};
std::optional<CrowdShape> crowd_shape(std::string_view kind) {
  CrowdShape c;
  char how[8] = {};
  if (std::sscanf(std::string(kind).c_str(), "swarm-shape-%7[a-z]-%zu-%zu", how, &c.mesh, &c.pairing) != 3)
    return std::nullopt;
  c.talk = std::string_view(how) == "talk";
  return c;
}

// `--attack KIND`: the strangers of one attacking process, on io threads of its own, until its
// control pipe closes. It says "ready" once they are in place, and when told to leave, what it
// counted until then: connections open, streams opened, seconds.
[[noreturn]] void run_attacker(std::string_view kind, const EndpointAddr& node, int control_fd, int report_fd) {
  const auto say = [&](const std::string& s) { (void)!::write(report_fd, s.data(), s.size()); };
  {
    IoThreads io(4);
    std::shared_ptr<HandshakeChurn> churn;
    std::shared_ptr<Crowd> crowd;
    std::shared_ptr<void> held;
    auto count = std::make_shared<Churner::Count>();
    if (kind == "hs-churn" || kind == "swarm-churn") {
      churn = kind == "hs-churn" ? std::make_shared<HandshakeChurn>(io.io, node, 400)
                                 : std::make_shared<HandshakeChurn>(io.io, node, 40, kSwarmHandshakesPerSecond);
    } else if (kind == "swarm-half-open") {
      held = std::make_shared<HalfOpenStream>(node, 32);
    } else if (kind == "swarm-talk") {
      held = std::make_shared<Holders>(io.io, node, 12, std::string(kMeshAlpn), 9s, true);
    } else if (kind == "swarm-pair") {
      held = std::make_shared<Holders>(io.io, node, 8, std::string(kPairAlpn), 3s, false);
    } else if (auto shape = crowd_shape(kind)) {
      auto both = std::make_shared<std::pair<Holders, Holders>>(
          std::piecewise_construct,
          std::forward_as_tuple(io.io, node, shape->mesh, std::string(kMeshAlpn), 3s, shape->talk, true),
          std::forward_as_tuple(io.io, node, shape->pairing, std::string(kPairAlpn), 3s, shape->talk, true));
      held = both;
    } else {
      crowd = std::make_shared<Crowd>(io.io, node, 8, 16);
      churn_streams(*crowd, count);
    }
    const auto started = Clock::now();
    say("ready\n");
    char c;
    while (::read(control_fd, &c, 1) > 0) {
    }
    count->stop = true;
    say(fmt::format("{} {} {:.3f}\n", crowd ? crowd->open() : 0, churn ? churn->ended() : count->opened.load(),
                    seconds_since(started)));
    churn.reset();  // waits for the handshakes under way
    crowd.reset();
    held.reset();
  }
  ::close(report_fd);
  std::_Exit(0);
}

// Attacking processes, each this program again with `--attack KIND`: two, or one in each of the
// swarm's attacking namespaces.
class Attackers {
 public:
  struct Said {
    std::size_t open = 0, opened = 0;
    double seconds = 0;
  };
  // In the swarm, from its first `hosts` attacking hosts.
  Attackers(std::string_view kind, const EndpointAddr& node, bool swarm = false, int hosts = kSwarmHosts) {
    const std::string addr = node.to_json().dump();
    for (int i = 0; i < (swarm ? hosts : 2); ++i) {
      Pipe control, report;
      auto argv = swarm ? in_namespace(fmt::format("kiv80-a{}", i)) : std::vector<std::string>{};
      for (auto a : {self_exe(), std::string("--attack"), std::string(kind), addr,
                     fmt::format("{},{}", control.r, report.w)})
        argv.push_back(std::move(a));
      pids_.push_back(spawn(argv, {control.r, report.w}));
      ::close(control.r);
      ::close(report.w);
      controls_.push_back(control.w);
      reports_.push_back(report.r);
    }
    for (int fd : reports_) (void)read_line(fd);
  }
  ~Attackers() { (void)stop(); }
  // Tells them to leave and waits until they have; what each counted until told.
  std::vector<Said> stop() {
    std::vector<Said> said;
    for (int fd : controls_) ::close(fd);
    for (int fd : reports_) {
      Said s;
      (void)std::sscanf(read_line(fd).c_str(), "%zu %zu %lf", &s.open, &s.opened, &s.seconds);
      said.push_back(s);
      ::close(fd);
    }
    for (pid_t p : pids_) {
      int status = 0;
      ::waitpid(p, &status, 0);
    }
    controls_.clear();
    reports_.clear();
    pids_.clear();
    return said;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<int> controls_, reports_;
};

// A host of a member or a joiner: its own, asking no time server.
NetHostConfig member_host(const store::NodeKey& key, bool seeded) {
  NetHostConfig cfg{.relay_mode = RelaySetting::Disabled,
                    .node_key = key,
                    .seed_source = seeds_if(seeded),
                    .bind_mode = g_bind,
                    .port = 0,
                    .discovery_off = true};
  cfg.ceremony_clock = std::make_shared<WallClock>();
  return cfg;
}

// A member's dials to the node, 500 ms apart, each through a network host started for it alone
// (so that none finds another's connection, and each runs the seed proof when the host has
// seeds). Counted in: those done within the goal.
class MemberDials {
 public:
  MemberDials(EndpointAddr node, store::NodeKey key, bool seeded, std::filesystem::path dir,
              std::string what = "member")
      : node_(std::move(node)), key_(std::move(key)), seeded_(seeded), dir_(std::move(dir)), what_(std::move(what)) {
    driver_ = std::thread([this] {
      std::vector<std::thread> dials;
      for (int i = 0; i < kDials; ++i) {
        dials.emplace_back([this, i] { dial(i); });
        std::this_thread::sleep_for(500ms);
      }
      for (auto& t : dials) t.join();
    });
  }
  ~MemberDials() {
    if (driver_.joinable()) driver_.join();
  }
  // Once the last dial has ended.
  std::string summary() {
    if (driver_.joinable()) driver_.join();
    std::string failed;
    for (const auto& [text, n] : failures_) failed += fmt::format("{}{}x \"{}\"", failed.empty() ? "" : ", ", n, text);
    return fmt::format("  {} dials {} of {} within {} s{}{}", what_, in_, kDials,
                       std::chrono::duration_cast<std::chrono::seconds>(kGoalDial).count(),
                       failed.empty() ? "" : "; failed: ", failed);
  }

 private:
  static constexpr int kDials = 16;
  void dial(int i) {
    NetHostConfig cfg = member_host(key_, seeded_);
    cfg.identity_dir = dir_ / fmt::format("{}-{}-{}", what_, key_.public_key().to_hex().substr(0, 8), i);
    std::error_code ec;
    std::filesystem::create_directories(cfg.identity_dir, ec);
    std::string failure;
    if (auto host = NetHost::start(std::move(cfg)); !host) {
      failure = "member's host: " + host.error().text();
    } else {
      const auto t0 = Clock::now();
      auto r = (*host)->dial(node_);
      if (!r) {
        failure = r.error().text();
      } else if (Clock::now() - t0 > kGoalDial) {
        failure = "in, but late";
      }
      (*host)->stop();
    }
    std::lock_guard lock(mu_);
    if (failure.empty()) {
      ++in_;
    } else {
      ++failures_[failure];
    }
  }

  const EndpointAddr node_;
  const store::NodeKey key_;
  const bool seeded_;
  const std::filesystem::path dir_;
  const std::string what_;
  std::mutex mu_;
  int in_ = 0;
  std::map<std::string, int> failures_;
  std::thread driver_;
};

// ---- the run ------------------------------------------------------------------------------------

// A genuine peer's stream round trips on one stream of its one connection: a byte, until the
// node's echo of it arrives.
struct RoundTrips {
  std::atomic<bool> stop{false};
  std::vector<double> ms;  // the thread's until it is joined
  std::thread t;
  ~RoundTrips() { finish(); }
  void finish() {
    stop = true;
    if (t.joinable()) t.join();
  }
  std::string summary() {
    finish();
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    return fmt::format("  round trip p50 {:5.1f} p99 {:5.1f} ms of {} (goal {:.0f} ms at p99)", at(0.5), at(0.99),
                       ms.size(), kGoalRoundTripMs);
  }
};

// A node in its child process: this program again, with `--node`.
struct Node {
  static std::unique_ptr<Node> start(const std::filesystem::path& identity, bool seeded, const std::string& genuine_hex,
                                     bool swarm = false) {
    Pipe addr, presence, control;
    std::vector<std::string> argv = {self_exe(), "--node", identity.string(),
                                     fmt::format("{},{},{}", addr.w, presence.w, control.r),
                                     swarm ? "swarm" : seeded ? "seeded" : "plain"};
    if (swarm) argv.insert(argv.begin(), {"ip", "netns", "exec", "kiv80-node"});
    if (const char* out = std::getenv("KIV_BENCH_HEAPTRACK"))
      argv.insert(argv.begin(), {"heaptrack", "-o", fmt::format("{}{}", out, seeded ? "-seeded" : "")});
    auto n = std::make_unique<Node>();
    n->seeded = seeded;
    n->pid = spawn(argv, {addr.w, presence.w, control.r});
    ::close(addr.w);
    ::close(presence.w);
    ::close(control.r);
    n->control = control.w;
    const std::string line = read_line(addr.r);
    ::close(addr.r);
    n->presence = std::make_unique<Presence>(presence.r, genuine_hex);
    auto parsed = EndpointAddr::from_json(nlohmann::ordered_json::parse(line, nullptr, false));
    if (!parsed) {
      std::fprintf(stderr, "no node address: %s\n", line.c_str());
      return nullptr;
    }
    n->addr = *parsed;
    if (swarm) {
      // Bound on every address of its namespace: reached at the one it has on the swarm's net.
      const auto port = n->addr.addrs.empty() ? 0 : n->addr.addrs.front().port();
      n->addr.addrs = {*SocketAddr::parse(fmt::format("{}:{}", kSwarmNodeIp, port))};
    }
    return n;
  }
  ~Node() {
    ::close(control);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    presence.reset();
  }
  pid_t pid = 0;
  bool seeded = false;
  int control = -1;
  EndpointAddr addr;
  std::unique_ptr<Presence> presence;
  double idle = 0;
};

struct Bench {
  std::filesystem::path identity;
  Key genuine;
  Key member;  // rostered; on a seeded node a fresh key proves by the seed instead
  std::unique_ptr<Node> node;
  IoThreads io{4};
  std::vector<std::string_view> only;

  bool wanted(std::string_view name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }

  // The node of this configuration in place of the one before, warmed and measured idle.
  bool use_node(bool seeded, bool swarm = false) {
    retire_node();
    node = Node::start(identity, seeded, quic::to_hex(genuine.pk), swarm);
    if (!node) return false;
    for (int i = 0; i < 3; ++i) (void)genuine_dial();  // warm: the allocator's arenas, the code
    std::this_thread::sleep_for(2s);
    node->idle = rss();
    std::printf("%s idle %.1f MiB resident; goals: at most %.0f MiB over idle, back within %.0f MiB of it within "
                "30 s, a genuine dial within %lld ms\n",
                swarm ? "swarm's node" : seeded ? "seeded node" : "node", node->idle, kGoalMiB, kBackWithinMiB,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kGoalDial).count()));
    return true;
  }
  void retire_node() {
    // Under heaptrack the sizes read are its wrapper's, so no pattern waits for the node to
    // settle; this wait does, and what the profile then shows as never freed is what stays.
    if (node && std::getenv("KIV_BENCH_HEAPTRACK") != nullptr) std::this_thread::sleep_for(30s);
    node.reset();
  }

  // What a seeded node asks of every peer: the seed proof, here from the genuine peer's side.
  bool proves(const std::shared_ptr<Connection>& conn) {
    if (!node->seeded) return true;
    auto own = store::NodePublicKey::from_bytes(genuine.pk);
    if (!own) return false;
    auto f = asio::co_spawn(io.io,
                            seedproofx::run(conn, *own, seedproofx::SeedProofRole::Dialer, {subnet_seed()},
                                            std::nullopt, json::Value()),
                            asio::use_future);
    auto out = within(f, kDialLimit);
    return out && out->member;
  }

  // The genuine peer's dial, until the node reports it connected; nullopt when it never did.
  std::optional<Clock::duration> genuine_dial(bool by_id_only = false) {
    auto ep = bind_endpoint(io.io, genuine);
    const std::size_t before = node->presence->count();
    const auto t0 = Clock::now();
    EndpointAddr to = node->addr;
    if (by_id_only) {
      // What a dial to an id alone does in another process: ask who has it.
      auto p = std::make_shared<std::promise<std::expected<std::vector<SocketAddr>, std::string>>>();
      auto f = p->get_future();
      (void)discovery::Query::start(io.io, node->addr.id, true, discovery::kLookupLimit,
                                    [p](auto r) { p->set_value(std::move(r)); });
      auto found = within(f, kDialLimit);
      if (!found || !*found || (*found)->empty()) {
        ep->close();
        return std::nullopt;
      }
      to.addrs = **found;
    }
    auto dialed = ep->async_dial(to, asio::use_future);
    auto r = within(dialed, kDialLimit);
    std::optional<Clock::duration> took;
    if (r && *r && proves(**r) && node->presence->wait_beyond(before, t0 + kDialLimit)) took = Clock::now() - t0;
    if (r && *r) (**r)->close(0, {});
    ep->close();
    return took;
  }

  // The genuine peer's round trips until `r` is finished, from a connection made before this
  // returns.
  void start_round_trips(RoundTrips& r) {
    auto connected = std::make_shared<std::promise<void>>();
    auto ready = connected->get_future();
    r.t = std::thread([this, r = &r, connected] {
      auto ep = bind_endpoint(io.io, genuine);
      auto f = ep->async_dial(node->addr, asio::use_future);
      auto conn = within(f, kDialLimit);
      if (conn && *conn && !proves(**conn)) conn.reset();
      connected->set_value();
      if (!conn || !*conn) return ep->close();
      auto o = (**conn)->async_open_bi(asio::use_future);
      auto st = within(o, 5s);
      // The first echo waits for the node to find the stream.
      for (bool timed = false; st && *st && !r->stop.load(); timed = true) {
        const auto t0 = Clock::now();
        auto w = (**st)->async_write(quic::Bytes{'p'}, asio::use_future);
        auto echo = (**st)->async_read(1, asio::use_future);
        auto got = within(echo, 5s);
        if (!got || !*got || (*got)->empty() || !within(w, 5s)) break;
        if (timed) r->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(2ms);
      }
      (**conn)->close(0, {});
      ep->close();
    });
    ready.wait();
  }

  double rss() const { return status_mib(node->pid, "VmRSS:"); }

  // Runs `strangers` (which returns once they are in place and keeps them until its holder
  // goes), dials meanwhile, lets them leave and reports. `during`, when given, is asked for
  // more of the row once the dial is done, before the strangers leave.
  void pattern(const char* name, const std::function<std::shared_ptr<void>()>& strangers, bool by_id_only = false,
               const std::function<std::string()>& during = {}) {
    if (!wanted(name)) return;
    PeakWatch peak(node->pid);
    auto held = strangers();
    auto took = genuine_dial(by_id_only);
    const std::string more = during ? during() : std::string();
    held.reset();
    const double top = peak.stop() - node->idle;
    const auto left = Clock::now();
    double after = rss() - node->idle;
    while (after > kBackWithinMiB && Clock::now() - left < 30s) {
      std::this_thread::sleep_for(250ms);
      after = rss() - node->idle;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("%-17s peak %+8.1f MiB (goal %.0f)  after %+7.1f MiB in %5.1f s (goal %.0f)  dial %s (goal %lld ms)%s\n",
                name, top, kGoalMiB, after, seconds_since(left), kBackWithinMiB,
                took ? fmt::format("{:6} ms", ms(*took)).c_str() : "  failed", static_cast<long long>(ms(kGoalDial)),
                more.c_str());
    std::fflush(stdout);
  }

  // A pattern whose strangers, a T made by `make`, tell more of the row (T::more()).
  template <class T>
  void pattern_with_more(const char* name, const std::function<std::shared_ptr<T>()>& make) {
    std::weak_ptr<T> current;
    pattern(
        name,
        [&] {
          auto t = make();
          current = t;
          return std::shared_ptr<void>(t);
        },
        false,
        [&] {
          auto t = current.lock();
          return t ? t->more() : std::string();
        });
  }
};

template <class T>
std::shared_ptr<void> keep(T value) {
  return std::make_shared<T>(std::move(value));
}

// Strangers of `kind` from two attacking processes (or the swarm's hosts), beside the genuine
// peer's round trips and the node's CPU use. With handshake churns, a member dials meanwhile: on
// a seeded node a stranger to the roster that holds the subnet's seed, otherwise a rostered
// peer; in the swarm, both.
void from_processes(Bench& b, const char* name, std::string_view kind, bool swarm = false) {
  struct Row {
    RoundTrips rtt;
    std::optional<CpuWatch> cpu;
    std::unique_ptr<Attackers> attack;
    std::unique_ptr<MemberDials> member, rostered;
    bool churns = false;  // the attackers count handshakes
    std::string more() {
      const std::string dials =
          (rostered ? rostered->summary() : std::string()) + (member ? member->summary() : std::string());
      const std::string round_trips = rtt.summary();
      const std::string cpu_text = cpu->text();
      double rate = 0;
      std::size_t open = 0;
      for (const auto& s : attack->stop()) {
        open += s.open;
        if (s.seconds > 0) rate += double(s.opened) / s.seconds;
      }
      if (churns) return round_trips + fmt::format("  strangers' handshakes {:.0f}/min", rate * 60) + dials + cpu_text;
      if (member) return round_trips + dials + cpu_text;
      return round_trips + streams_rate(rate, open) + cpu_text;
    }
  };
  b.pattern_with_more<Row>(name, [&] {
    auto r = std::make_shared<Row>();
    b.start_round_trips(r->rtt);
    r->cpu.emplace(b.node->pid);
    r->attack = std::make_unique<Attackers>(kind, b.node->addr, swarm);
    r->churns = kind == "hs-churn" || kind == "swarm-churn";
    if (kind != "hs-churn" && !swarm) {
      std::this_thread::sleep_for(5s);
      return r;
    }
    std::this_thread::sleep_for(swarm ? 3s : 1s);  // the churns under way, the places taken
    if (swarm) {
      r->rostered = std::make_unique<MemberDials>(
          b.node->addr, store::NodeKey::from_secret_bytes(std::span<const std::uint8_t, 32>(b.member.sk.data(), 32)),
          true, b.identity, "rostered");
      r->member = std::make_unique<MemberDials>(b.node->addr, store::NodeKey::generate(), true, b.identity, "proving");
      return r;
    }
    const auto key = b.node->seeded
                         ? store::NodeKey::generate()
                         : store::NodeKey::from_secret_bytes(std::span<const std::uint8_t, 32>(b.member.sk.data(), 32));
    r->member = std::make_unique<MemberDials>(b.node->addr, key, b.node->seeded, b.identity);
    return r;
  });
}

// ---- the swarm -----------------------------------------------------------------------------------

// The pairing subnet of the swarm's node: its seed gives the joiners their code.
store::SubnetSeed pairing_seed() {
  store::SubnetSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  return seed;
}

// One join with the right code from a host of its own: empty when it paired, else its failure.
std::string join_once(const Bench& b, int i) {
  auto cfg = member_host(store::NodeKey::generate(), false);
  cfg.identity_dir = b.identity / fmt::format("joiner-{}", i);
  std::error_code ec;
  std::filesystem::create_directories(cfg.identity_dir, ec);
  auto host = NetHost::start(std::move(cfg));
  if (!host) return "joiner's host: " + host.error().text();
  const auto seed = pairing_seed();
  auto r = (*host)->pair_join("home", pairing::wire::code_for_step(seed, pairing::totp::step(WallClock().now())),
                              b.node->addr);
  (*host)->stop();
  return r ? std::string() : r.error().text();
}

// Eight joins one after another, `gap` apart, as a row's text: how many paired, and each
// failure's text with how often it came.
std::string joins(const Bench& b, std::chrono::seconds gap) {
  constexpr int kJoins = 8;
  int in = 0;
  std::map<std::string, int> failures;
  for (int i = 0; i < kJoins; ++i) {
    if (i > 0 && gap > 0s) std::this_thread::sleep_for(gap);
    const std::string failed = join_once(b, i);
    if (failed.empty()) {
      ++in;
    } else {
      ++failures[failed];
    }
  }
  std::string failed;
  for (const auto& [text, n] : failures) failed += fmt::format("{}{}x \"{}\"", failed.empty() ? "" : ", ", n, text);
  return fmt::format("  joins {} of {} (goal {}){}{}", in, kJoins, kJoins, failed.empty() ? "" : "; failed: ", failed);
}

// Silent pairing connections from every attacking host while 8 joiners pair, one after another.
void swarm_pairing(Bench& b) {
  struct Row {
    Bench* b = nullptr;
    std::unique_ptr<Attackers> attack;
    std::string more() { return joins(*b, 0s); }
  };
  b.pattern_with_more<Row>("swarm-pair", [&] {
    auto r = std::make_shared<Row>();
    r->b = &b;
    r->attack = std::make_unique<Attackers>("swarm-pair", b.node->addr, true);
    std::this_thread::sleep_for(3s);
    return r;
  });
}

// Every shape of crowd, from one host and from all 32, silent and writing a byte, each holding
// mesh and pairing connections renewed every 3 s and dialed again the instant refused: 8 joins
// with the right code one after another, and 16 dials each of a rostered member and of members
// proving by the seed, near and behind a 300 ms round trip (a relay in the members' namespace
// holding each datagram 150 ms).
void swarm_shapes(Bench& b) {
  struct Shape {
    const char* name;
    int hosts;
    const char* kind;
  };
  // One host holds well past every per-source share; 32 hold past every place in all.
  const Shape shapes[] = {
      {"swarm-shape-1-silent", 1, "swarm-shape-silent-384-64"},
      {"swarm-shape-1-talk", 1, "swarm-shape-talk-384-64"},
      {"swarm-shape-32-silent", kSwarmHosts, "swarm-shape-silent-12-8"},
      {"swarm-shape-32-talk", kSwarmHosts, "swarm-shape-talk-12-8"},
  };
  struct Row {
    Bench* b = nullptr;
    std::unique_ptr<Attackers> attack;
    std::unique_ptr<testing::DelayRelay> relay;
    std::vector<std::unique_ptr<MemberDials>> dials;
    std::string more() {
      // The holder ends its last ceremony (records the joiner, lets go of the gate) after the
      // joiner has its seed: one right behind would find it busy, as it should.
      std::string out = joins(*b, 1s);
      for (auto& d : dials) out += d->summary();
      return out;
    }
  };
  for (const auto& shape : shapes) {
    b.pattern_with_more<Row>(shape.name, [&] {
      auto r = std::make_shared<Row>();
      r->b = &b;
      r->attack = std::make_unique<Attackers>(shape.kind, b.node->addr, true, shape.hosts);
      SocketAddr v4;
      for (const auto& a : b.node->addr.addrs)
        if (a.family() == AF_INET) v4 = a;
      r->relay = std::make_unique<testing::DelayRelay>(v4, 150ms, "127.0.0.1", "10.80.0.2");
      const EndpointAddr far{b.node->addr.id, {r->relay->front()}};
      std::this_thread::sleep_for(3s);  // the places taken
      const auto rostered = [&] {
        return store::NodeKey::from_secret_bytes(std::span<const std::uint8_t, 32>(b.member.sk.data(), 32));
      };
      r->dials.push_back(std::make_unique<MemberDials>(b.node->addr, rostered(), true, b.identity, "rostered"));
      r->dials.push_back(
          std::make_unique<MemberDials>(b.node->addr, store::NodeKey::generate(), true, b.identity, "proving"));
      r->dials.push_back(std::make_unique<MemberDials>(far, rostered(), true, b.identity, "rostered-300ms"));
      r->dials.push_back(
          std::make_unique<MemberDials>(far, store::NodeKey::generate(), true, b.identity, "proving-300ms"));
      return r;
    });
  }
}

// `--swarm ROWS`: the swarm's rows, run from the members' namespace.
int run_swarm(std::vector<std::string_view> rows) {
  g_bind = BindMode::AnyPort;
  char tmpl[] = "/tmp/kiv-bench-swarm-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  Bench b;
  b.identity = tmpl;
  b.only = std::move(rows);
  if (b.only.size() == 1 && b.only.front() == "swarm") b.only.clear();  // all of them
  store::RosterStore roster;
  roster.put_member("home", quic::to_hex(b.genuine.pk), "genuine", "m1", std::nullopt, "", 1);
  roster.put_member("home", quic::to_hex(b.member.pk), "member", "m2", std::nullopt, "", 1);
  store::SubnetStore subnets;
  if (!roster.save_to(b.identity / "roster.json") || !subnets.create("home", pairing_seed(), 1) ||
      !subnets.save_to(b.identity / "subnet.json"))
    return 1;
  if (!b.use_node(true, true)) return 1;
  for (const char* kind : {"swarm-churn", "swarm-half-open", "swarm-talk"}) from_processes(b, kind, kind, true);
  if (b.wanted("swarm-pair")) swarm_pairing(b);
  swarm_shapes(b);
  b.retire_node();
  std::error_code ec;
  std::filesystem::remove_all(b.identity, ec);
  return 0;
}

// The swarm's network, made as root and removed with this, whatever happened: a bridge in a
// namespace of its own, and one namespace per host on it, from which nothing is let out but
// to 10.80.0.0/16. Only names of ours ("kiv80-*") are made or removed.
class SwarmNet {
 public:
  SwarmNet() {
    // Left by a run that was killed: ours by their names.
    for (const auto& stale : ours()) (void)!std::system(fmt::format("ip netns del {}", stale).c_str());
    add_ns("kiv80-sw");
    run("ip -n kiv80-sw link add br80 type bridge");
    run("ip -n kiv80-sw link set br80 up");
    add_host("kiv80-node", kSwarmNodeIp);
    add_host("kiv80-m", "10.80.0.2");
    for (int i = 0; i < kSwarmHosts; ++i) add_host(fmt::format("kiv80-a{}", i), fmt::format("10.80.1.{}", i + 1));
  }
  ~SwarmNet() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      (void)!std::system(fmt::format("ip netns del {}", *it).c_str());
  }
  bool ok() const { return ok_; }

 private:
  static std::vector<std::string> ours() {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/run/netns", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.starts_with("kiv80-")) out.push_back(name);
    }
    return out;
  }
  void run(const std::string& cmd) {
    if (ok_ && std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "swarm: failed: %s\n", cmd.c_str());
      ok_ = false;
    }
  }
  void add_ns(const std::string& name) {
    run("ip netns add " + name);
    if (ok_) made_.push_back(name);
  }
  void add_host(const std::string& name, std::string_view ip) {
    add_ns(name);
    run(fmt::format("ip -n {} link set lo up", name));
    run(fmt::format("ip -n {0} link add eth0 type veth peer name {0} netns kiv80-sw", name));
    run(fmt::format("ip -n kiv80-sw link set {} master br80 up", name));
    run(fmt::format("ip -n {} addr add {}/16 dev eth0", name, ip));
    run(fmt::format("ip -n {} link set eth0 up", name));
    run(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.all.disable_ipv6=1", name));
    run(fmt::format("ip netns exec {} nft -f - <<'EOF'\n"
                    "table inet kiv80 {{\n chain out {{\n  type filter hook output priority 0; policy drop;\n"
                    "  oif lo accept\n  ip daddr 10.80.0.0/16 accept\n }}\n}}\nEOF",
                    name));
  }

  std::vector<std::string> made_;
  bool ok_ = true;
};

// The swarm's rows from the start: its network, then this program again in the members'
// namespace; the network goes when that has ended, or was interrupted.
int swarm_from_root(const std::vector<std::string_view>& rows) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "the swarm rows need root, for their network namespaces\n");
    return 1;
  }
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  std::printf("machine load (1, 5, 15 min) at the start: %s, on %ld cores\n", loadavg.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  SwarmNet net;
  if (!net.ok()) return 1;
  // Interrupted, the driver ends and this still removes the network.
  ::signal(SIGINT, [](int) {});
  ::signal(SIGTERM, [](int) {});
  auto argv = in_namespace("kiv80-m");
  argv.push_back(self_exe());
  argv.emplace_back("--swarm");
  for (auto r : rows) argv.emplace_back(r);
  const pid_t pid = spawn(argv, {});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  if (argc == 5 && std::string_view(argv[1]) == "--node") {
    int a = -1, p = -1, c = -1;
    if (std::sscanf(argv[3], "%d,%d,%d", &a, &p, &c) != 3) return 1;
    const std::string_view mode = argv[4];
    if (mode == "swarm") g_bind = BindMode::AnyPort;
    run_node(argv[2], a, p, c, mode != "plain");
  }
  if (argc == 5 && std::string_view(argv[1]) == "--attack") {
    int c = -1, r = -1;
    auto node = EndpointAddr::from_json(nlohmann::ordered_json::parse(argv[3], nullptr, false));
    if (!node || std::sscanf(argv[4], "%d,%d", &c, &r) != 2) return 1;
    if (std::string_view(argv[2]).starts_with("swarm-")) g_bind = BindMode::AnyPort;
    run_attacker(argv[2], *node, c, r);
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--swarm")
    return run_swarm(std::vector<std::string_view>(argv + 2, argv + argc));
  if (const std::vector<std::string_view> rows(argv + 1, argv + argc);
      !rows.empty() && std::all_of(rows.begin(), rows.end(), [](std::string_view r) { return r.starts_with("swarm"); }))
    return swarm_from_root(rows);
  char tmpl[] = "/tmp/kiv-bench-strangers-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  Bench b;
  b.identity = tmpl;
  {
    store::RosterStore roster;
    roster.put_member("home", quic::to_hex(b.genuine.pk), "genuine", "m1", std::nullopt, "", 1);
    roster.put_member("home", quic::to_hex(b.member.pk), "member", "m2", std::nullopt, "", 1);
    if (!roster.save_to(b.identity / "roster.json")) return 1;
  }
  b.only.assign(argv + 1, argv + argc);
  const bool plain = b.only.empty() || std::any_of(b.only.begin(), b.only.end(),
                                                   [](std::string_view n) { return n != "hs-churn-2-seeded"; });
  if (plain && !b.use_node(false)) return 1;

  b.pattern("recycle", [&] {
    struct Recycler {
      std::atomic<bool> stop{false};
      std::atomic<std::size_t> streams{0};
      std::thread t;
      ~Recycler() {
        stop = true;
        t.join();
      }
    };
    auto r = std::make_shared<Recycler>();
    r->t = std::thread([&b, r = r.get()] {
      Key key;
      auto ep = bind_endpoint(b.io.io, key);
      auto f = ep->async_dial(b.node->addr, asio::use_future);
      auto conn = within(f, 10s);
      if (!conn || !*conn) return;
      const auto until = Clock::now() + 10s;
      while (!r->stop.load() && Clock::now() < until) {
        auto o = (**conn)->async_open_bi(asio::use_future);
        auto st = within(o, 5s);
        if (!st || !*st) break;
        (void)(**st)->async_write(quic::Bytes{'x'}, asio::use_future).get();
        (void)(**st)->async_finish(asio::use_future).get();
        (**st)->stop_reading(1);
        ++r->streams;
      }
      (**conn)->close(0, {});
      ep->close();
    });
    std::this_thread::sleep_for(3s);
    return std::shared_ptr<void>(r);
  });

  b.pattern("unread", [&] {
    auto crowd = std::make_shared<Crowd>(b.io.io, b.node->addr, 64, 16);
    std::vector<std::shared_ptr<Stream>> streams;
    const quic::Bytes data(256 << 10, 'u');
    for (auto& conn : crowd->conns) {
      auto o = conn->async_open_bi(asio::use_future);
      auto st = within(o, 5s);
      if (!st || !*st) continue;
      (void)(**st)->async_write(data, asio::use_future).get();
      streams.push_back(**st);
    }
    std::this_thread::sleep_for(3s);
    return keep(std::make_pair(crowd, std::move(streams)));
  });

  b.pattern("slots", [&] { return std::shared_ptr<void>(std::make_shared<Crowd>(b.io.io, b.node->addr, 64, 16)); });

  b.pattern("idle", [&] {
    auto crowd = std::make_shared<Crowd>(b.io.io, b.node->addr, 32, 16);
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<std::future<StreamResult>> opens;
    for (auto& conn : crowd->conns) {
      if (conn->close_info()) continue;
      for (int i = 0; i < 128; ++i) opens.push_back(conn->async_open_bi(asio::use_future));
    }
    {
      // As many as the node lets them open; the others wait on its credit until they leave.
      const auto until = Clock::now() + 5s;
      for (auto& o : opens) {
        auto st = within(o, std::max<Clock::duration>(Clock::duration::zero(), until - Clock::now()));
        if (!st || !*st) continue;
        quic::Bytes one{'i'};
        (void)(**st)->try_write(one);
        streams.push_back(**st);
      }
    }
    std::this_thread::sleep_for(2s);
    return keep(std::make_pair(crowd, std::move(streams)));
  });

  {
    struct Churn {
      std::shared_ptr<Crowd> crowd;
      std::shared_ptr<Churner::Count> count = std::make_shared<Churner::Count>();
      Clock::time_point started;
      RoundTrips rtt;
      ~Churn() {
        count->stop = true;
        rtt.finish();
      }
      std::string more() {
        return rtt.summary() + streams_rate(double(count->opened.load()) / seconds_since(started), crowd->open());
      }
    };
    b.pattern_with_more<Churn>("streams", [&] {
      auto c = std::make_shared<Churn>();
      b.start_round_trips(c->rtt);
      c->crowd = std::make_shared<Crowd>(b.io.io, b.node->addr, 16, 16);
      c->started = Clock::now();
      churn_streams(*c->crowd, c->count);
      std::this_thread::sleep_for(5s);
      return c;
    });
  }

  b.pattern("half-open", [&] {
    SocketAddr v4;
    for (const auto& a : b.node->addr.addrs) {
      if (a.family() == AF_INET) v4 = a;
    }
    half_open_flood(v4, b.node->addr.id, 1024, 160);
    std::this_thread::sleep_for(1s);
    return std::shared_ptr<void>();
  });

  b.pattern(
      "who-has",
      [&] {
        struct Flood {
          std::atomic<bool> stop{false};
          std::thread t;
          ~Flood() {
            stop = true;
            t.join();
          }
        };
        auto f = std::make_shared<Flood>();
        f->t = std::thread([&b, f = f.get()] {
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          int one = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
          sockaddr_in from{};
          from.sin_family = AF_INET;
          ::inet_pton(AF_INET, "127.0.0.66", &from.sin_addr);
          ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(discovery::kPort);
          ::inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
          discovery::Nonce n{};
          while (!f->stop.load()) {
            for (int i = 0; i < 8; ++i) {
              ++n[0];
              const auto q = discovery::encode({discovery::Message::Kind::Query, n, b.node->addr.id, {}});
              ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            std::this_thread::sleep_for(1ms);
          }
          ::close(fd);
        });
        std::this_thread::sleep_for(1s);
        return std::shared_ptr<void>(f);
      },
      true);

  b.pattern("hs-churn", [&] {
    auto churn = std::make_shared<HandshakeChurn>(b.io.io, b.node->addr, 1200);
    std::this_thread::sleep_for(5s);
    return std::shared_ptr<void>(churn);
  });

  from_processes(b, "hs-churn-2", "hs-churn");
  from_processes(b, "streams-2", "streams");

  if (b.wanted("hs-churn-2-seeded")) {
    if (!b.use_node(true)) return 1;
    from_processes(b, "hs-churn-2-seeded", "hs-churn");
  }

  b.retire_node();
  std::error_code ec;
  std::filesystem::remove_all(b.identity, ec);
  return 0;
}
