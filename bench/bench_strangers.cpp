// The mesh under many strangers at once. A node (a network host as the scenarios run it:
// loopback, no seed source, here with discovery on) runs in a child process of its own, so that
// only its memory is measured, against eight patterns of strangers on loopback:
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
// During each, a peer in the node's roster dials it (in the last, by id alone, through
// discovery); its time runs until the node reports it connected. Printed per pattern: the node's
// peak and after-leaving resident size over idle, beside the goal of 128 MiB, and the dial's
// time beside the goal of 2 s. "after" is the size within 30 s of the strangers' leaving (the
// goal: back within 8 MiB of idle).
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
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "kiv/net/endpoint/discovery.hpp"
#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"
#include "kiv/store/roster.hpp"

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

// Echoes the streams that the peer `peer_hex` opens, through a subscriber that reads their
// frames from a socket as a broker's client does: what the peer times is a round trip through
// the node. New streams are looked for now and then; the peer's first echo is not timed.
void echo_streams_of(const std::shared_ptr<NetHost>& host, const std::string& peer_hex) {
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
      if (s.initiated_locally || s.remote_id_hex != peer_hex || !subscribed.insert(s.stream_id).second) continue;
      (void)host->subscribe_stream(s.stream_id, writer, 0);
    }
    std::this_thread::sleep_for(50ms);
  }
}

[[noreturn]] void run_node(const std::filesystem::path& identity, int addr_fd, int presence_fd, int control_fd) {
  NetHostConfig cfg{.relay_mode = RelaySetting::Disabled,
                    .node_key = store::NodeKey::generate(),
                    .seed_source = nullptr,
                    .bind_mode = BindMode::LoopbackOnly,
                    .port = 0,
                    .discovery_off = false};
  cfg.identity_dir = identity;
  auto host = NetHost::start(std::move(cfg));
  if (!host) {
    std::fprintf(stderr, "node: %s\n", host.error().text().c_str());
    std::_Exit(1);
  }
  auto presence = std::make_shared<proto::ConnectionWriter>(std::make_unique<FdWriter>(presence_fd));
  (*host)->subscribe_presence(presence, 0);
  const auto [members, _] = store::RosterStore::load_from(identity / "roster.json").for_subnet("home");
  if (!members.empty()) std::thread([h = *host, id = members.front().pubkey_hex] { echo_streams_of(h, id); }).detach();
  const std::string line = (*host)->addr_value().dump() + "\n";
  (void)!::write(addr_fd, line.data(), line.size());
  ::close(addr_fd);
  char c;
  while (::read(control_fd, &c, 1) > 0) {
  }
  std::_Exit(0);  // the measurement is over; nothing of the node needs to run down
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
  Presence(int fd, std::string genuine_hex) : genuine_(std::move(genuine_hex)) {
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
  ~Presence() { thread_.detach(); }  // it ends with the node's pipe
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t connected_ = 0;
  std::thread thread_;
};

// ---- the strangers ----------------------------------------------------------------------------

using testing::IoThreads;
using testing::Key;

std::shared_ptr<Endpoint> bind_endpoint(asio::io_context& io, const Key& key) {
  return Endpoint::bind(io, testing::endpoint_config(key)).value();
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

// Client Initials from `sources` loopback addresses whose clients never answer.
void half_open_flood(const SocketAddr& to, const NodeId& peer, std::size_t count, std::size_t sources) {
  Key key;
  auto identity = quic::Identity::create(key.sk, {}).value();
  std::vector<int> fds;
  for (std::size_t k = 0; k < sources; ++k) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, fmt::format("127.0.{}.{}", 1 + k / 200, 1 + k % 200).c_str(), &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fds.push_back(fd);
  }
  std::vector<std::uint8_t> scratch(quic::kTxScratchBytes);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = fds[i % sources];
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
// until the holder goes; then every one still under way runs to its end.
class HandshakeChurn {
 public:
  HandshakeChurn(asio::io_context& io, EndpointAddr node, std::size_t in_flight)
      : io_(io), node_(std::move(node)), max_(in_flight) {
    driver_ = std::thread([this] { run(); });
  }
  ~HandshakeChurn() {
    stop_ = true;
    driver_.join();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return running_ == 0; });
    std::fprintf(stderr, "hs-churn: %zu handshakes completed, %zu failed, %zu still under way\n", completed_.load(),
                 failed_.load(), running_);
  }

 private:
  void run() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> hold_ms(100, 5000);
    while (!stop_.load()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10ms, [&] { return running_ < max_ || stop_.load(); });
        if (running_ >= max_ || stop_.load()) continue;
        ++running_;
      }
      Key key;
      auto ep = bind_endpoint(io_, key);
      const auto hold = std::chrono::milliseconds(hold_ms(rng));
      ep->async_dial(node_, [this, ep, hold](ConnectResult r) {
        if (!r) {
          ++failed_;
          return finish(ep);
        }
        ++completed_;
        auto timer = std::make_shared<asio::steady_timer>(io_, hold);
        timer->async_wait([this, ep, conn = *r, timer](std::error_code) {
          conn->close(0, {});
          finish(ep);
        });
      });
    }
  }
  void finish(const std::shared_ptr<Endpoint>& ep) {
    ep->close();
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

  asio::io_context& io_;
  const EndpointAddr node_;
  const std::size_t max_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> completed_{0};
  std::atomic<std::size_t> failed_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::thread driver_;
};

// ---- the run ------------------------------------------------------------------------------------

struct Bench {
  pid_t node = 0;
  EndpointAddr node_addr;
  Key genuine;
  std::unique_ptr<Presence> presence;
  std::unique_ptr<IoThreads> io;  // made after the fork
  double idle = 0;

  // The genuine peer's dial, until the node reports it connected; nullopt when it never did.
  std::optional<Clock::duration> genuine_dial(bool by_id_only = false) {
    auto ep = bind_endpoint(io->io, genuine);
    const std::size_t before = presence->count();
    const auto t0 = Clock::now();
    EndpointAddr to = node_addr;
    if (by_id_only) {
      // What a dial to an id alone does in another process: ask who has it.
      auto p = std::make_shared<std::promise<std::expected<std::vector<SocketAddr>, std::string>>>();
      auto f = p->get_future();
      (void)discovery::Query::start(io->io, node_addr.id, true, discovery::kLookupLimit,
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
    if (r && *r && presence->wait_beyond(before, t0 + kDialLimit)) took = Clock::now() - t0;
    if (r && *r) (**r)->close(0, {});
    ep->close();
    return took;
  }

  double rss() const { return status_mib(node, "VmRSS:"); }

  // Runs `strangers` (which returns once they are in place and keeps them until its holder
  // goes), dials meanwhile, lets them leave and reports.
  std::vector<std::string_view> only;

  // `during`, when given, is asked for more of the row once the dial is done, before the
  // strangers leave.
  void pattern(const char* name, const std::function<std::shared_ptr<void>()>& strangers, bool by_id_only = false,
               const std::function<std::string()>& during = {}) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) return;
    PeakWatch peak(node);
    auto held = strangers();
    auto took = genuine_dial(by_id_only);
    const std::string more = during ? during() : std::string();
    held.reset();
    const double top = peak.stop() - idle;
    const auto left = Clock::now();
    double after = rss() - idle;
    while (after > kBackWithinMiB && Clock::now() - left < 30s) {
      std::this_thread::sleep_for(250ms);
      after = rss() - idle;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("%-10s peak %+8.1f MiB (goal %.0f)  after %+7.1f MiB in %5.1f s (goal %.0f)  dial %s (goal %lld ms)%s\n",
                name, top, kGoalMiB, after, std::chrono::duration<double>(Clock::now() - left).count(),
                kBackWithinMiB, took ? fmt::format("{:6} ms", ms(*took)).c_str() : "  failed",
                static_cast<long long>(ms(kGoalDial)), more.c_str());
    std::fflush(stdout);
  }
};

template <class T>
std::shared_ptr<void> keep(T value) {
  return std::make_shared<T>(std::move(value));
}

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
  std::string summary(std::size_t strangers_opened, double seconds) {
    finish();
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    return fmt::format("  round trip p50 {:5.1f} p99 {:5.1f} ms of {} (goal {:.0f} ms at p99)  strangers' streams {:.0f}/s",
                       at(0.5), at(0.99), ms.size(), kGoalRoundTripMs, double(strangers_opened) / seconds);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  if (argc == 4 && std::string_view(argv[1]) == "--node") {
    int a = -1, p = -1, c = -1;
    if (std::sscanf(argv[3], "%d,%d,%d", &a, &p, &c) != 3) return 1;
    run_node(argv[2], a, p, c);
  }
  char tmpl[] = "/tmp/kiv-bench-strangers-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path identity = tmpl;
  Bench b;
  {
    store::RosterStore roster;
    roster.put_member("home", quic::to_hex(b.genuine.pk), "genuine", "m1", std::nullopt, "", 1);
    if (!roster.save_to(identity / "roster.json")) return 1;
  }
  int addr_pipe[2], presence_pipe[2], control_pipe[2];
  if (::pipe2(addr_pipe, O_CLOEXEC) != 0 || ::pipe2(presence_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(control_pipe, O_CLOEXEC) != 0)
    return 1;
  // Forked before this process starts a thread of its own.
  b.node = ::fork();
  if (b.node == 0) {
    ::close(addr_pipe[0]);
    ::close(presence_pipe[0]);
    ::close(control_pipe[1]);
    if (const char* out = std::getenv("KIV_BENCH_HEAPTRACK")) {
      // The node alone under heaptrack: this program again, told which pipes are its own.
      for (int fd : {addr_pipe[1], presence_pipe[1], control_pipe[0]}) ::fcntl(fd, F_SETFD, 0);
      const std::string self = std::filesystem::read_symlink("/proc/self/exe");
      const std::string fds = fmt::format("{},{},{}", addr_pipe[1], presence_pipe[1], control_pipe[0]);
      const std::string id = identity.string();
      ::execlp("heaptrack", "heaptrack", "-o", out, self.c_str(), "--node", id.c_str(), fds.c_str(), nullptr);
      std::_Exit(1);
    }
    run_node(identity, addr_pipe[1], presence_pipe[1], control_pipe[0]);
  }
  ::close(addr_pipe[1]);
  ::close(presence_pipe[1]);
  ::close(control_pipe[0]);
  std::string line;
  char c;
  while (::read(addr_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  auto parsed = EndpointAddr::from_json(nlohmann::ordered_json::parse(line, nullptr, false));
  if (!parsed) {
    std::fprintf(stderr, "no node address: %s\n", line.c_str());
    return 1;
  }
  b.node_addr = *parsed;
  b.presence = std::make_unique<Presence>(presence_pipe[0], quic::to_hex(b.genuine.pk));
  b.io = std::make_unique<IoThreads>(4);

  b.only.assign(argv + 1, argv + argc);
  for (int i = 0; i < 3; ++i) (void)b.genuine_dial();  // warm: the allocator's arenas, the code
  std::this_thread::sleep_for(2s);
  b.idle = b.rss();
  std::printf("node idle %.1f MiB resident; goals: at most %.0f MiB over idle, back within %.0f MiB of it within "
              "30 s, a genuine dial within %lld ms\n",
              b.idle, kGoalMiB, kBackWithinMiB,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kGoalDial).count()));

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
      auto ep = bind_endpoint(b.io->io, key);
      auto f = ep->async_dial(b.node_addr, asio::use_future);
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
    auto crowd = std::make_shared<Crowd>(b.io->io, b.node_addr, 64, 16);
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

  b.pattern("slots", [&] { return std::shared_ptr<void>(std::make_shared<Crowd>(b.io->io, b.node_addr, 64, 16)); });

  b.pattern("idle", [&] {
    auto crowd = std::make_shared<Crowd>(b.io->io, b.node_addr, 32, 16);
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
    };
    std::weak_ptr<Churn> current;
    b.pattern(
        "streams",
        [&] {
          auto c = std::make_shared<Churn>();
          current = c;
          auto connected = std::make_shared<std::promise<void>>();
          auto ready = connected->get_future();
          c->rtt.t = std::thread([&b, r = &c->rtt, connected] {
            auto ep = bind_endpoint(b.io->io, b.genuine);
            auto f = ep->async_dial(b.node_addr, asio::use_future);
            auto conn = within(f, kDialLimit);
            connected->set_value();
            if (!conn || !*conn) return;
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
          c->crowd = std::make_shared<Crowd>(b.io->io, b.node_addr, 16, 16);
          c->started = Clock::now();
          for (auto& conn : c->crowd->conns) {
            for (int i = 0; i < 128; ++i) std::make_shared<Churner>(conn, c->count)->next();
          }
          std::this_thread::sleep_for(5s);
          return std::shared_ptr<void>(c);
        },
        false,
        [&] {
          auto c = current.lock();
          if (!c) return std::string();
          const double secs = std::chrono::duration<double>(Clock::now() - c->started).count();
          return c->rtt.summary(c->count->opened.load(), secs);
        });
  }

  b.pattern("half-open", [&] {
    SocketAddr v4;
    for (const auto& a : b.node_addr.addrs) {
      if (a.family() == AF_INET) v4 = a;
    }
    half_open_flood(v4, b.node_addr.id, 1024, 160);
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
              const auto q = discovery::encode({discovery::Message::Kind::Query, n, b.node_addr.id, {}});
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
    auto churn = std::make_shared<HandshakeChurn>(b.io->io, b.node_addr, 1200);
    std::this_thread::sleep_for(5s);
    return std::shared_ptr<void>(churn);
  });

  // Under heaptrack the sizes read are its wrapper's, so no pattern waits for the node to settle;
  // this wait does, and what the profile then shows as never freed is what stays.
  if (std::getenv("KIV_BENCH_HEAPTRACK") != nullptr) std::this_thread::sleep_for(30s);
  ::close(control_pipe[1]);
  int status = 0;
  ::waitpid(b.node, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(identity, ec);
  return 0;
}
