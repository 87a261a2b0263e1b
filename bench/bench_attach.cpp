// Cross-node attach on loopback: keystroke echo and output throughput through the attach pump
// over QUIC, each timed beside the same figure through the local broker, in one run; then, as
// root, the attach's output and echo on a delayed path with random loss (lossy_path.hpp), each
// beside the same path without loss.
//
// Two nodes, each a broker with a network host bound to loopback, run as processes of their own
// (this program re-executed with --serve-node), so broker costs stay apart from the clients'.
// This process holds the clients: the operator Brain on node B, which dials A and attaches over
// the mesh, and the pump serving the attach stream on node A (serve_attach on a thread, with the
// Brain that spawned the session, as a node's own client would run it).
//
// A plain program, not Google Benchmark, for the reason bench_datapath gives: each figure is one
// whole path timed once, and only the ratios of one run mean much on a loaded machine.
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <sodium.h>

#include "kiv/broker/attach.hpp"
#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/net/pairing/clock.hpp"
#include "kiv/platform/pty.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/store/identity.hpp"

#include "bench_common.hpp"
#include "lossy_path.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::broker::AttachOutcome;
using kiv::broker::Brain;
using kiv::broker::BrainEvent;
using kiv::broker::Bytes;
using kiv::net::AttachRecord;
using namespace kivbench;

constexpr std::size_t kThroughputBytes = 64u << 20;
// Output already in the ring when the attach comes, replayed through it: what the pump and the
// mesh carry when the pty is not what limits them. Well within the ring's 4096 frames.
constexpr std::size_t kReplayBytes = 8u << 20;
constexpr std::string_view kPerch = "bench-perch";

// ---- the node processes ---------------------------------------------------------------------------

// With `netns`, the node's host lives in that network namespace, bound to all of its (few)
// interfaces; without, on loopback.
int serve_node(const char* endpoint, const char* effects, const char* home, const char* netns) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a run that dies takes its nodes with it
  ::setenv("KIV_HOME", home, 1);
  if (netns != nullptr) LossyPath::enter(netns);
  auto host = kiv::net::NetHost::start(kiv::net::NetHostConfig{
      .relay_mode = kiv::net::RelaySetting::Disabled,
      .node_key = kiv::store::NodeKey::generate(),
      .seed_source = nullptr,
      .bind_mode = netns != nullptr ? kiv::net::BindMode::AnyPort : kiv::net::BindMode::LoopbackOnly,
      .port = 0,
      .discovery_off = true,
      // The system clock would ask a public time server.
      .ceremony_clock = std::make_shared<kiv::net::pairing::ManualCeremonyClock>(1),
  });
  if (!host) die(fmt::format("net host: {}", host.error().text()));
  auto b = kiv::broker::Broker::bind(endpoint, effects, std::move(*host));
  if (!b) die(fmt::format("bind: {}", b.error().text()));
  const kiv::platform::IoError e = (*b)->serve();
  die(fmt::format("serve: {}", e.text()));
}

// A node: a broker with a network host on loopback or in namespace `netns`, its home under `dir`.
struct NodeProcess : ServeProcess {
  NodeProcess(const fs::path& dir, const std::string& endpoint, const std::string& netns = {})
      : ServeProcess(endpoint, node_args(dir, endpoint, netns)) {}
  static std::vector<std::string> node_args(const fs::path& dir, const std::string& endpoint,
                                            const std::string& netns) {
    const fs::path home = dir / endpoint;
    fs::create_directories(home);
    std::vector<std::string> args{"--serve-node", endpoint, (home / "effects.log").string(), home.string()};
    if (!netns.empty()) args.push_back(netns);
    return args;
  }
};


// ---- one attach -------------------------------------------------------------------------------------

// An operator on B attached to a session on A, with the pump serving it on a thread.
class Attach {
 public:
  // `target` spawned the session and becomes the pump's Brain.
  Attach(Brain& op, std::uint64_t conn, Brain target, const NodeProcess& a, std::uint64_t session,
         std::set<std::uint64_t>& served)
      : op_(op), t0_(Clock::now()) {
    stream_ = check(kiv::broker::send_attach_request(op, conn, session, 0, next_op_++, kiv::proto::AttachIntent::Control),
                    "attach request");
    check(op.net_stream_subscribe(stream_, 0), "operator subscribe");

    // The stream shows in A's table once its first bytes (the request) have arrived.
    std::optional<kiv::proto::NetStreamInfo> incoming;
    const auto deadline = Clock::now() + 10s;
    while (!incoming) {
      for (auto& s : check(target.net_streams(), "net-streams")) {
        if (!s.initiated_locally && !served.contains(s.stream_id)) incoming = s;
      }
      if (incoming) break;
      if (Clock::now() > deadline) {
        std::string seen;
        for (auto& s : check(target.net_streams(), "net-streams")) {
          seen += fmt::format(" {}{}{}", s.stream_id, s.initiated_locally ? "L" : "R", s.finished ? "F" : "");
        }
        die(fmt::format("attach stream {} never reached node A (A lists{})", stream_, seen));
      }
      std::this_thread::sleep_for(1ms);
    }
    served.insert(incoming->stream_id);
    pump_ = std::async(std::launch::async, [target = std::move(target), ep = a.endpoint(), in = *incoming]() mutable {
      auto r = kiv::broker::serve_attach(target, ep, in.stream_id, kPerch, in.remote_id_hex, 0);
      if (!r) die(fmt::format("pump: {}", r.error().text()));
      return std::pair{*r, std::move(target)};
    });
  }

  void input(std::string_view bytes) {
    check(kiv::broker::send_attach_input(op_, stream_, bytes_of(bytes), next_op_++), "attach input");
  }

  // Reads one chunk of stream data; decoded output goes to `out`. False once the exit came.
  bool read_output(Bytes& out) {
    next_records(&out);
    return !exited_;
  }

  // When the attach request went out.
  Clock::time_point started() const { return t0_; }
  // Stream data events the operator has read: one per chunk node B's read pump took.
  std::size_t data_events() const { return data_events_; }
  // "output" records read: one per output event of the session.
  std::size_t output_records() const { return output_records_; }

  // Ends the attach from the operator's side and returns the pump's Brain.
  Brain detach() {
    if (!exited_) check(op_.net_stream_send(stream_, std::string_view{}, std::nullopt, true), "detach");
    auto [outcome, brain] = pump_.get();
    if (outcome != AttachOutcome::detached() && !outcome_is_exit(outcome)) {
      die(fmt::format("attach ended {}", kiv::broker::to_string(outcome)));
    }
    return std::move(brain);
  }

 private:
  static bool outcome_is_exit(const AttachOutcome& o) { return o.kind == AttachOutcome::Kind::Exited; }

  void next_records(Bytes* out = nullptr) {
    for (;;) {
      auto ev = check(op_.next_event(), "operator read");
      if (auto* d = ev.get<BrainEvent::NetStreamData>()) {
        if (d->stream_id != stream_) continue;
        ++data_events_;
        for (AttachRecord& rec : check(kiv::net::ndjson::feed_lines(lines_, d->data), "attach lines")) {
          if (rec.get<AttachRecord::Exit>()) exited_ = true;
          if (auto* x = rec.get<AttachRecord::Displaced>()) {
            die(fmt::format("attach displaced by \"{}\" after {} output records", x->by, output_records_));
          }
          if (auto* o = rec.get<AttachRecord::Output>(); o && out) {
            ++output_records_;
            if (!kiv::proto::decode_b64_append(o->data_b64, *out)) die("output base64");
          }
        }
        return;
      }
      if (ev.is<BrainEvent::NetStreamEof>()) {
        die(fmt::format("attach stream ended early, after {} output records", output_records_));
      }
      if (auto* e = ev.get<BrainEvent::Error>()) die(fmt::format("operator broker error: {}", e->message));
    }
  }

  Brain& op_;
  Clock::time_point t0_;
  std::uint64_t stream_ = 0;
  // Journaled operations (stream opens, inputs) are told apart by op id, so ids never repeat
  // within a run.
  static inline std::atomic<std::uint64_t> next_op_ = 100;
  kiv::net::ndjson::LineBuffer lines_;
  bool exited_ = false;
  std::size_t data_events_ = 0;
  std::size_t output_records_ = 0;
  std::future<std::pair<AttachOutcome, Brain>> pump_;
};

// ---- keystroke echo -------------------------------------------------------------------------------

std::vector<double> local_echo(const NodeProcess& a) {
  Brain b = connect(a);
  check(b.spawn(sh_spec("exec cat")), "spawn");
  std::uint64_t op = 1;
  auto us = echo_samples([&](std::string_view s) { check(b.input_no_ack(op++, s), "input"); },
                         [&](std::string& got) { append_next_output(b, got); });
  check(b.kill(), "kill");
  return us;
}

struct Mesh {
  const NodeProcess& a;
  Brain op;
  std::uint64_t conn = 0;
  std::set<std::uint64_t> served;
  CostCount cost;  // both nodes and this process
};

// A throughput and the context switches it took per MB moved.
struct Rate {
  double mbps = 0;
  double switches_per_mb = 0;
  double cpu_ms_per_mb = 0;
  double runnable_ms_per_mb = 0;
  // Output per "output" record and per stream data event the operator read (0: not counted).
  double bytes_per_record = 0;
  double bytes_per_event = 0;
  double first_ms = 0;  // from the attach request to the first output (replay only)
};

Rate rate(std::size_t bytes, Clock::duration d, const Cost& cost, const Attach* at = nullptr) {
  auto per = [&](std::size_t n) { return n == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(n); };
  const double mb = static_cast<double>(bytes) / 1e6;
  return {mbps(bytes, d), static_cast<double>(cost.switches) / mb, static_cast<double>(cost.cpu_ns) / 1e6 / mb,
          static_cast<double>(cost.runnable_ns) / 1e6 / mb, at ? per(at->output_records()) : 0,
          at ? per(at->data_events()) : 0};
}

std::string per_mb(const Rate& r) {
  std::string s = fmt::format("{:.0f} switches/MB, CPU {:.1f} ms/MB (runnable {:.1f})", r.switches_per_mb,
                              r.cpu_ms_per_mb, r.runnable_ms_per_mb);
  if (r.bytes_per_event == 0) return s;
  return fmt::format("{}, {:.0f} B per record, {:.0f} B per stream event", s, r.bytes_per_record, r.bytes_per_event);
}

std::vector<double> attach_echo(Mesh& m, int samples = kEchoSamples) {
  Brain target = connect(m.a);
  const std::uint64_t session = check(target.spawn(sh_spec("exec cat")), "spawn");
  Attach at(m.op, m.conn, std::move(target), m.a, session, m.served);
  Bytes out;
  auto read_some = [&](std::string& got) {
    out.clear();
    if (!at.read_output(out)) die("echo child ended");
    got.append(reinterpret_cast<const char*>(out.data()), out.size());
  };
  // Input before the grant is held, so the first keystroke would time the grant: one line
  // (its echo and cat's copy) first, untimed.
  at.input("\r");
  for (std::string got; std::count(got.begin(), got.end(), '\n') < 2;) read_some(got);
  mark("attach-echo start");
  auto us = echo_samples([&](std::string_view s) { at.input(s); }, read_some, samples);
  mark("attach-echo end");
  Brain back = at.detach();
  check(back.kill(), "kill");
  return us;
}

// A round trip's times, and how many times the threads on its way blocked and were woken again
// per round trip: the hops it takes, which the machine's load barely moves.
struct RoundTrips {
  std::vector<double> us;
  double sleeps = 0;
};

double per_trip(const Cost& c) { return static_cast<double>(c.sleeps) / kEchoSamples; }

// One byte there and back over a mesh stream through both brokers, echoed by a plain client on
// A: the mesh's share of the attach echo, without the pump and the pty.
RoundTrips mesh_round_trip(Mesh& m) {
  std::uint64_t op = 900000;
  const std::uint64_t stream = check(m.op.net_stream_open(m.conn, op++), "stream open").stream_id;
  check(m.op.net_stream_subscribe(stream, 0), "subscribe");
  check(m.op.net_stream_send(stream, std::string_view("x"), std::nullopt, false), "send");
  Brain echo = connect(m.a);
  std::optional<std::uint64_t> remote;
  while (!remote) {
    for (auto& s : check(echo.net_streams(), "net-streams")) {
      if (!s.initiated_locally && !m.served.contains(s.stream_id)) remote = s.stream_id;
    }
  }
  m.served.insert(*remote);
  check(echo.net_stream_subscribe(*remote, 0), "subscribe");
  std::thread echoer([&echo, id = *remote] {
    for (;;) {
      auto ev = echo.next_event();
      if (!ev) return;
      if (auto* d = ev->get<BrainEvent::NetStreamData>()) {
        if (!echo.net_stream_send(id, d->data, std::nullopt, false)) return;
      } else if (ev->is<BrainEvent::NetStreamEof>()) {
        (void)echo.net_stream_send(id, std::string_view{}, std::nullopt, true);
        return;
      }
    }
  });
  auto wait_byte = [&] {
    for (;;) {
      auto ev = check(m.op.next_event(), "read");
      if (auto* d = ev.get<BrainEvent::NetStreamData>(); d && d->stream_id == stream) return;
    }
  };
  wait_byte();
  std::vector<double> us;
  mark("roundtrip start");
  m.cost.restart();
  for (int i = 0; i < kEchoSamples; ++i) {
    const auto t0 = Clock::now();
    check(m.op.net_stream_send(stream, std::string_view("x"), std::nullopt, false), "send");
    wait_byte();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double sleeps = per_trip(m.cost.since());
  mark("roundtrip end");
  check(m.op.net_stream_send(stream, std::string_view{}, std::nullopt, true), "finish");
  echoer.join();
  return {std::move(us), sleeps};
}

// One byte there and back on a QUIC stream between two bare endpoints in this process, each on
// an io_context thread of its own: the transport's share of the two round trips above.
RoundTrips quic_round_trip() {
  using namespace kiv::net;
  struct Node {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::shared_ptr<Endpoint> ep;
    std::thread thread;
    Node() {
      std::array<std::uint8_t, 64> sk{};
      std::array<std::uint8_t, 32> pk{};
      crypto_sign_keypair(pk.data(), sk.data());
      EndpointConfig cfg;
      cfg.secret_key = sk;
      cfg.alpns = {std::string(kMeshAlpn)};
      cfg.relay = RelaySetting::Disabled;
      cfg.discovery_off = true;
      cfg.bind_mode = BindMode::LoopbackOnly;
      auto bound = Endpoint::bind(io, cfg);
      if (!bound) die(fmt::format("endpoint: {}", bound.error().message()));
      ep = *bound;
      thread = std::thread([this] { io.run(); });
    }
    ~Node() {
      ep->close();
      ep.reset();
      work.reset();
      io.stop();
      thread.join();
    }
  };
  if (sodium_init() < 0) die("sodium_init");
  std::vector<double> us;
  Node a, b;
  auto accepted = b.ep->async_accept(asio::use_future);
  auto conn = a.ep->async_connect(b.ep->addr(), std::string(kMeshAlpn), asio::use_future).get();
  if (!conn) die(fmt::format("quic connect: {}", conn.error().message()));
  auto in = accepted.get();
  if (!in) die("quic accept");
  auto s = (*conn)->async_open_bi(asio::use_future).get();
  if (!s) die("quic open");
  auto one = [] { return kiv::net::quic::Bytes(1, 'x'); };
  if (!(*s)->async_write(one(), asio::use_future).get()) die("quic write");
  auto r = in->async_accept_bi(asio::use_future).get();
  if (!r) die("quic accept stream");
  std::shared_ptr<Stream> peer = *r;
  if (!peer->async_read_exact(1, asio::use_future).get()) die("quic read");
  // The peer echoes each byte from its own thread's completions.
  std::function<void()> echo = [&] {
    peer->async_read(64, [&](ReadResult got) {
      if (!got || got->empty()) return;
      peer->async_write(std::move(*got), [&](WriteResult w) {
        if (w) echo();
      });
    });
  };
  echo();
  us.reserve(kEchoSamples);
  CostCount cost({::getpid()});
  for (int i = 0; i < kEchoSamples; ++i) {
    const auto t0 = Clock::now();
    (void)(*s)->async_write(one(), [](WriteResult) {});
    if (!(*s)->async_read_exact(1, asio::use_future).get()) die("quic echo");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double sleeps = per_trip(cost.since());
  (*s)->reset(0);
  peer->reset(0);
  return {std::move(us), sleeps};
}

// ---- throughput -----------------------------------------------------------------------------------

Rate local_throughput(Mesh& m) {
  Brain b = connect(m.a);
  check(b.spawn(sh_spec(burst_script(kThroughputBytes))), "spawn");
  std::size_t total = 0;
  auto t_last = Clock::now();
  m.cost.restart();
  const auto t0 = Clock::now();
  check(b.input_no_ack(1, "go\r"), "input");
  for (;;) {
    auto ev = check(b.next_event(), "read");
    if (auto* o = ev.get<BrainEvent::Output>()) {
      total += o->data.size();
      t_last = Clock::now();
    } else if (ev.is<BrainEvent::Exit>()) {
      break;
    }
  }
  const Cost cost = m.cost.since();
  if (total < kThroughputBytes) die(fmt::format("local broker gave {} bytes", total));
  return rate(total, t_last - t0, cost);
}

// The child writes its text in blocks, each after one line of input, and the operator asks for
// the next block once it has the last: a child that outran the attach by more than the ring
// would lose output by design (the controller falls irrecoverably behind), and that is not the
// figure wanted here.
constexpr std::size_t kThroughputBlock = 4u << 20;
static_assert(kThroughputBytes % kThroughputBlock == 0);
constexpr std::size_t kThroughputBlocks = kThroughputBytes / kThroughputBlock;

std::string blocks_script(std::size_t total = kThroughputBytes) {
  return fmt::format("for i in $(seq {}); do read x; head -c {} /dev/zero | tr '\\0' a; done", total / kThroughputBlock,
                     kThroughputBlock);
}

// The same blocks through the local broker: what the turnaround between blocks costs without
// the mesh.
Rate local_blocks_throughput(Mesh& m) {
  Brain b = connect(m.a);
  check(b.spawn(sh_spec(blocks_script())), "spawn");
  std::size_t text = 0;
  std::size_t total = 0;
  std::uint64_t op = 1;
  m.cost.restart();
  const auto t0 = Clock::now();
  auto t_last = t0;
  for (std::size_t blk = 1; blk <= kThroughputBlocks; ++blk) {
    check(b.input_no_ack(op++, "\r"), "input");
    while (text < blk * kThroughputBlock) {
      auto ev = check(b.next_event(), "read");
      auto* o = ev.get<BrainEvent::Output>();
      if (o == nullptr) continue;
      total += o->data.size();
      text += static_cast<std::size_t>(std::count(o->data.begin(), o->data.end(), 'a'));
      t_last = Clock::now();
    }
  }
  const Cost cost = m.cost.since();
  check(b.kill(), "kill");
  return rate(total, t_last - t0, cost);
}

Rate attach_throughput(Mesh& m, std::size_t total_text = kThroughputBytes) {
  Brain target = connect(m.a);
  const std::uint64_t session = check(target.spawn(sh_spec(blocks_script(total_text))), "spawn");
  Attach at(m.op, m.conn, std::move(target), m.a, session, m.served);
  // One chunk at a time, as the local figure counts its events: keeping all of it would add the
  // first touch of 64 MiB to the operator's work.
  Bytes out;
  std::size_t total = 0;
  std::size_t text = 0;
  m.cost.restart();
  mark("throughput start");
  const auto t0 = Clock::now();
  auto t_last = t0;
  for (std::size_t b = 1; b <= total_text / kThroughputBlock; ++b) {
    at.input("\r");
    while (text < b * kThroughputBlock) {
      out.clear();
      const bool more = at.read_output(out);
      total += out.size();
      text += static_cast<std::size_t>(std::count(out.begin(), out.end(), 'a'));
      t_last = Clock::now();
      if (!more && text < b * kThroughputBlock) {
        die(fmt::format("throughput child ended after {} bytes of text, in block {}", text, b));
      }
    }
  }
  const Cost cost = m.cost.since();
  mark("throughput end");
  const Rate r = rate(total, t_last - t0, cost, &at);
  Brain back = at.detach();
  check(back.kill(), "kill");
  if (text != total_text) die(fmt::format("attach gave {} bytes of text", text));
  return r;
}

// Several attaches at once, each a session of its own on A read by an operator of its own on B,
// all over the one mesh connection: the aggregate, and what a MB costs beside one attach alone.
constexpr std::size_t kSweepBytes = 8u << 20;  // text per attach

Rate attach_sweep(Mesh& m, const NodeProcess& b, std::size_t n) {
  std::vector<Brain> ops;
  ops.reserve(n);  // each Attach holds its operator by reference
  std::vector<std::unique_ptr<Attach>> ats;
  for (std::size_t i = 0; i < n; ++i) {
    ops.push_back(connect(b));
    Brain target = connect(m.a);
    const std::uint64_t session = check(target.spawn(sh_spec(blocks_script(kSweepBytes))), "spawn");
    ats.push_back(std::make_unique<Attach>(ops.back(), m.conn, std::move(target), m.a, session, m.served));
  }
  std::vector<std::size_t> totals(n, 0);
  // The readers stay alive until the cost is taken: a thread that has ended drops out of it.
  std::latch done(static_cast<std::ptrdiff_t>(n));
  std::latch release(1);
  m.cost.restart();
  mark("sweep start");
  const auto t0 = Clock::now();
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < n; ++i) {
    readers.emplace_back([&, i] {
      Attach& at = *ats[i];
      Bytes out;
      std::size_t text = 0;
      for (std::size_t blk = 1; blk <= kSweepBytes / kThroughputBlock; ++blk) {
        at.input("\r");
        while (text < blk * kThroughputBlock) {
          out.clear();
          const bool more = at.read_output(out);
          totals[i] += out.size();
          text += static_cast<std::size_t>(std::count(out.begin(), out.end(), 'a'));
          if (!more && text < blk * kThroughputBlock) die(fmt::format("sweep child ended after {} bytes", text));
        }
      }
      done.count_down();
      release.wait();
    });
  }
  done.wait();
  const auto t = Clock::now() - t0;
  const Cost cost = m.cost.since();
  mark("sweep end");
  release.count_down();
  for (auto& r : readers) r.join();
  std::size_t total = 0;
  for (std::size_t x : totals) total += x;
  for (auto& at : ats) check(at->detach().kill(), "kill");
  return rate(total, t, cost);
}

// Bytes per second a plain 8192-byte read loop gets straight from a pty: the ceiling of every
// figure above it.
double raw_pty_throughput() {
  using namespace kiv::platform;
  auto pair = check(open_pty(PtySize{24, 80}), "open_pty");
  PtyChild child =
      check(pair.slave.spawn(PtyCommand{"sh", {"-c", burst_script(kThroughputBytes)}, std::nullopt, {}}), "spawn");
  PtyReader reader = check(pair.master.clone_reader(), "clone_reader");
  PtyWriter writer = check(pair.master.take_writer(), "take_writer");
  { PtySlave gone = std::move(pair.slave); }  // our slave fd closed, so the end of output shows
  std::vector<std::uint8_t> buf(8192);
  std::size_t total = 0;
  const auto t0 = Clock::now();
  check(writer.write_all(bytes_of("go\r")), "write");
  for (;;) {
    const std::size_t n = check(reader.read(buf), "read");
    if (n == 0) break;
    total += n;
  }
  const auto t = Clock::now() - t0;
  (void)child.wait();
  if (total < kThroughputBytes) die(fmt::format("raw pty gave {} bytes", total));
  return mbps(total, t);
}

// The ring filled first (its spawner reads it all), then an attach from seq 0 replays it.
Rate attach_replay(Mesh& m) {
  Brain target = connect(m.a);
  const std::uint64_t session =
      check(target.spawn(sh_spec(burst_script(kReplayBytes) + "; exec cat")), "spawn");
  check(target.input_no_ack(1, "go\r"), "input");
  for (std::size_t got = 0; got < kReplayBytes;) {
    auto ev = check(target.next_event(), "read");
    if (auto* o = ev.get<BrainEvent::Output>()) got += o->data.size();
  }
  m.cost.restart();
  mark("replay start");
  Attach at(m.op, m.conn, std::move(target), m.a, session, m.served);
  Bytes out;  // one chunk at a time, as in the live figure
  std::size_t total = 0;
  std::optional<Clock::time_point> first;
  for (std::size_t text = 0; text < kReplayBytes;) {
    out.clear();
    if (!at.read_output(out)) die("replay child ended");
    total += out.size();
    if (!first && total > 0) first = Clock::now();
    text += static_cast<std::size_t>(std::count(out.begin(), out.end(), 'a'));
  }
  const auto t = Clock::now() - at.started();
  const Cost cost = m.cost.since();
  mark("replay end");
  Rate r = rate(total, t, cost, &at);
  r.first_ms = secs(*first - at.started()) * 1e3;
  Brain back = at.detach();
  check(back.kill(), "kill");
  return r;
}

// ---- on a lossy path -------------------------------------------------------------------------------

constexpr std::size_t kLossyBytes = 8u << 20;
constexpr int kLossyEchoSamples = 500;

// Both nodes in namespaces of their own, 20 ms apart (10 ms each way, 3 ms either side) with
// random loss on both hosts' input: output and keystroke echo without loss, at 2 % and at 10 %.
void lossy_attach(const fs::path& dir, const std::string& base) {
  if (::geteuid() != 0) {
    std::printf("attach on a lossy path: skipped (building its namespaces needs root)\n");
    return;
  }
  LossyPath path(dir, 10, 3);
  NodeProcess a(dir, base + "-la", path.a());
  NodeProcess b(dir, base + "-lb", path.b());
  kiv::json::Value addr = check(connect(a).net_status(), "net status").addr;
  // The host lists every address of its namespace; the path is the one to B's side.
  auto& addrs = addr["addrs"];
  for (auto it = addrs.begin(); it != addrs.end();) {
    it = it->get<std::string>().starts_with(fmt::format("{}:", LossyPath::kAddrA)) ? it + 1 : addrs.erase(it);
  }
  if (addrs.empty()) die("node A lists no address on the path");
  Mesh m{a, connect(b), 0, {}, CostCount({a.pid(), b.pid(), ::getpid()})};
  // A host bound beyond loopback serves an unproved peer only when the perch names it; the pump
  // (in this process) reads this process's home.
  const std::optional<std::string> id_b = check(m.op.net_status(), "net status").node_id_hex;
  if (!id_b) die("node B has no id");
  const fs::path trust = fs::path(std::getenv("KIV_HOME")) / "identity" / "trust";
  fs::create_directories(trust);
  std::ofstream(trust / "access.json") << fmt::format(R"({{"entries":[{{"endpoint":"{}","nodes":["{}"]}}]}})", kPerch, *id_b);
  m.conn = check(m.op.net_dial(addr, 1), "dial").conn_id;

  std::printf("attach on a lossy path: 20 ms round trip, %zu MiB of output, %d keystrokes each\n", kLossyBytes >> 20,
              kLossyEchoSamples);
  struct Run {
    int permille;
    double secs;
    Pcts echo;
  };
  std::vector<Run> runs;
  for (int permille : {0, 20, 100}) {
    path.set_loss(permille);
    const auto t0 = Clock::now();
    (void)attach_throughput(m, kLossyBytes);
    const double t = secs(Clock::now() - t0);
    runs.push_back({permille, t, percentiles(attach_echo(m, kLossyEchoSamples))});
  }
  path.set_loss(0);
  const Run& none = runs[0];
  print_row("lossy attach output, no loss", f1(none.secs, "s"), "", "",
            fmt::format("echo p50 {:.1f} ms, p99 {:.1f} ms", none.echo.p50 / 1e3, none.echo.p99 / 1e3));
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const Run& r = runs[i];
    const double bound = r.permille == 20 ? 2 : 5;
    const double ratio = r.secs / none.secs;
    print_row(fmt::format("lossy attach output, {} % loss / none", r.permille / 10), f1(r.secs, "s"),
              f1(none.secs, "s"), f2(ratio),
              fmt::format("<= {:.0f}: {}; echo p50 {:.1f} ms, p99 {:.1f} ms", bound, ratio <= bound ? "met" : "not met",
                          r.echo.p50 / 1e3, r.echo.p99 / 1e3));
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_program = "bench_attach";
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--serve-node") {
    return serve_node(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  }
  // Google Benchmark flags that ./dev bench passes on to every program are not ours.
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/kiv-bench-attach-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  ::setenv("KIV_HOME", (dir / "home").c_str(), 1);
  const std::string base = fmt::format("kivbench-attach-{}", ::getpid());

  std::printf("cross-node attach over QUIC on loopback (one run; compare ratios, not absolutes)\n");
  {
    NodeProcess a(dir, base + "-a");
    NodeProcess b(dir, base + "-b");

    Brain probe = connect(a);
    const kiv::json::Value addr_a = check(probe.net_status(), "net status").addr;
    Mesh m{a, connect(b), 0, {}, CostCount({a.pid(), b.pid(), ::getpid()})};
    m.conn = check(m.op.net_dial(addr_a, 1), "dial").conn_id;

    // KIV_BENCH_ONLY groups: echo, throughput, sweep and replay; lossy below.
    if (wanted("echo")) {
      std::printf("keystroke echo, %d keystrokes each\n", kEchoSamples);
      const Pcts l = percentiles(local_echo(a));
      const Pcts x = percentiles(attach_echo(m));
      const RoundTrips rts = mesh_round_trip(m);
      const RoundTrips qs = quic_round_trip();
      const Pcts rt = percentiles(rts.us);
      const Pcts q = percentiles(qs.us);
      // What the mesh may add to a local echo: the two QUIC round trips it rides on, measured here.
      const double bound = l.p50 + 2 * q.p50;
      print_row("4 attach echo p50: cross-node / local", f1(x.p50, "us"), f1(l.p50, "us"), f2(x.p50 / l.p50),
                fmt::format("<= {:.1f} us (local + 2 bare QUIC round trips): {}", bound, x.p50 <= bound ? "met" : "not met"));
      print_row("4 attach echo p90: cross-node / local", f1(x.p90, "us"), f1(l.p90, "us"), f2(x.p90 / l.p90), "");
      print_row("4 attach echo p99: cross-node / local", f1(x.p99, "us"), f1(l.p99, "us"), f2(x.p99 / l.p99), "");
      print_row("  mesh stream round trip via both brokers", f1(rt.p50, "us"), f1(q.p50, "us"), f2(rt.p50 / q.p50),
                fmt::format("<= 2 x the bare endpoints' round trip: {}; p90 {:.1f} us, p99 {:.1f} us; "
                            "{:.2f} sleeps per round trip",
                            rt.p50 <= 2 * q.p50 ? "met" : "not met", rt.p90, rt.p99, rts.sleeps));
      print_row("  QUIC stream round trip, endpoints alone", f1(q.p50, "us"), f1(rt.p50, "us"), f2(q.p50 / rt.p50),
          fmt::format("p90 {:.1f} us, p99 {:.1f} us; {:.2f} sleeps per round trip; baseline: mesh round trip p50",
                      q.p90, q.p99, qs.sleeps));
    }

    const double raw = wanted("throughput") || wanted("replay") ? raw_pty_throughput() : 0;
    if (wanted("throughput")) {
      std::printf("output throughput, %zu MiB of text\n", kThroughputBytes >> 20);
      const Rate lt = local_throughput(m);
      const Rate xt = attach_throughput(m);
      const double cpu = xt.cpu_ms_per_mb / lt.cpu_ms_per_mb;
      print_row("4 attach throughput: cross-node / local", f1(xt.mbps, "MB/s"), f1(lt.mbps, "MB/s"),
                f2(xt.mbps / lt.mbps),
                fmt::format(">= 0.9: {}; CPU per MB {:.2f}x local's, <= 3: {}; {} vs {}",
                            xt.mbps >= 0.9 * lt.mbps ? "met" : "not met", cpu, cpu <= 3 ? "met" : "not met",
                            per_mb(xt), per_mb(lt)));
      print_row("  local broker / raw pty (the ceiling)", f1(lt.mbps, "MB/s"), f1(raw, "MB/s"), f2(lt.mbps / raw), "");
      const Rate lb = local_blocks_throughput(m);
      print_row("  cross-node / local, both in 4 MiB blocks", f1(xt.mbps, "MB/s"), f1(lb.mbps, "MB/s"),
                f2(xt.mbps / lb.mbps), fmt::format("the blocks' turnaround in both; {}", per_mb(lb)));
    }
    if (wanted("sweep")) {
      std::printf("attaches at once over one mesh connection, %zu MiB of text each\n", kSweepBytes >> 20);
      const Rate one = attach_sweep(m, b, 1);
      print_row("  attach sweep, 1 at once", f1(one.mbps, "MB/s"), "", "", per_mb(one));
      for (std::size_t n : {std::size_t{4}, std::size_t{16}}) {
        const Rate r = attach_sweep(m, b, n);
        print_row(fmt::format("  attach sweep, {} at once: aggregate / 1", n), f1(r.mbps, "MB/s"), f1(one.mbps, "MB/s"),
                  f2(r.mbps / one.mbps),
                  fmt::format("CPU per MB {:.2f}x one's (flat is the goal); {}", r.cpu_ms_per_mb / one.cpu_ms_per_mb,
                              per_mb(r)));
      }
    }
    if (wanted("replay")) {
      std::printf("ring replay, %zu MiB already output\n", kReplayBytes >> 20);
      const Rate rp = attach_replay(m);
      print_row("4 attach replay: cross-node / raw pty", f1(rp.mbps, "MB/s"), f1(raw, "MB/s"), f2(rp.mbps / raw),
                fmt::format(">= 150 MB/s: {} (the ring is in memory: no pty bounds it); first output after {:.1f} ms; {}",
                            rp.mbps >= 150 ? "met" : "not met", rp.first_ms, per_mb(rp)));
    }
  }

  // KIV_BENCH_ONLY group: lossy.
  if (wanted("lossy")) lossy_attach(dir, base);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
