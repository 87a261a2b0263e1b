// QUIC endpoint on loopback: one stream's throughput, and the round trip of a 100-byte message.
// Two endpoints in one process, each on its own io_context thread.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "kiv/net/endpoint/endpoint.hpp"

namespace {

using namespace kiv::net;
using Bytes = kiv::net::quic::Bytes;

struct Node {
  // The guard keeps io.run() from returning while nothing is queued; it is built from io, so io
  // must stay declared before it.
  Node() : work(asio::make_work_guard(io)) {
    std::array<std::uint8_t, 64> sk{};
    std::array<std::uint8_t, 32> pk{};
    crypto_sign_keypair(pk.data(), sk.data());
    EndpointConfig cfg;
    cfg.secret_key = sk;
    cfg.alpns = {std::string(kMeshAlpn)};
    cfg.relay = RelaySetting::Disabled;
    cfg.discovery_off = true;
    cfg.bind_mode = BindMode::LoopbackOnly;
    // value() throws if the bind fails, and does so before the thread starts, so no running thread
    // is left without an owner.
    ep = Endpoint::bind(io, cfg).value();
    thread = std::thread([this] { io.run(); });
  }
  ~Node() {
    // The endpoint closes while the loop still runs. The join must come before the members go:
    // destroying a joinable std::thread ends the program.
    ep->close();
    ep.reset();
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<Endpoint> ep;
  std::thread thread;
};

// Reads a stream to its end, counting bytes; echoes them back when `echo` is set.
struct Sink : std::enable_shared_from_this<Sink> {
  std::shared_ptr<Stream> stream;
  bool echo = false;
  std::size_t total = 0;
  std::promise<std::size_t> done;
  void next() {
    // The captured pointer keeps the sink alive between reads, so it must be owned by a
    // shared_ptr. One read is outstanding at a time, so total needs no lock.
    stream->async_read(256 * 1024, [self = shared_from_this()](ReadResult r) {
      // An error and the end of the stream both finish here; only the count tells a short transfer
      // from a full one.
      if (!r || r->empty()) {
        self->done.set_value(self->total);
        return;
      }
      self->total += r->size();
      if (!self->echo) return self->next();
      Bytes data;
      data.swap(*r);
      self->stream->async_write(std::move(data), [self](WriteResult) { self->next(); });
    });
  }
};

struct Link {
  Node a, b;
  // Declared after the nodes, so these references are dropped before either node shuts down.
  std::shared_ptr<Connection> out, in;
  Link() {
    auto accepted = b.ep->async_accept(asio::use_future);
    out = a.ep->async_connect(b.ep->addr(), std::string(kMeshAlpn), asio::use_future).get().value();
    in = accepted.get();
  }
  // Opens a stream from a; b reads it (echoing if asked). Returns (a's stream, b's reader).
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Sink>> open(bool echo, Bytes first) {
    auto s = out->async_open_bi(asio::use_future).get().value();
    // A QUIC peer learns of a stream from its first frame, so this write must precede the blocking
    // accept below.
    s->async_write(std::move(first), asio::use_future).get().value();
    auto r = in->async_accept_bi(asio::use_future).get().value();
    auto sink = std::make_shared<Sink>();
    sink->stream = r;
    sink->echo = echo;
    return {s, sink};
  }
};

// Writes `total` bytes in `chunk`-sized writes, each issued when the previous one is buffered.
struct Source : std::enable_shared_from_this<Source> {
  std::shared_ptr<Stream> stream;
  Bytes chunk;
  std::size_t left = 0;
  std::promise<void> done;
  void next() {
    // With 64 MiB left and a 256 KiB chunk, 256 writes go out before this finishes the stream. An
    // empty chunk would never reduce left.
    if (left == 0) {
      stream->async_finish([self = shared_from_this()](WriteResult) { self->done.set_value(); });
      return;
    }
    std::size_t n = std::min(left, chunk.size());
    left -= n;
    stream->async_write(Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n)),
                        [self = shared_from_this()](WriteResult r) {
                          // A failed write also fulfils done, so the waiter wakes; success is
                          // judged by the receiver's count.
                          if (!r) return self->done.set_value();
                          self->next();
                        });
  }
};

void BM_StreamThroughput(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  Link link;
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    auto [s, sink] = link.open(false, Bytes(1, 0));
    auto received = sink->done.get_future();
    sink->next();
    auto src = std::make_shared<Source>();
    src->stream = s;
    src->chunk = Bytes(256 * 1024, 0x5a);
    src->left = total;
    auto sent = src->done.get_future();
    src->next();
    sent.get();
    // The extra one is the opening byte: 67108864 + 1 for an argument of 64.
    if (received.get() != total + 1) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// Real time is used because the transfer runs on the io threads, whose CPU time the benchmark
// thread's clock misses.
BENCHMARK(BM_StreamThroughput)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTrip100B(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  Link link;
  auto [s, sink] = link.open(true, Bytes(100, 1));
  sink->next();
  // Drain the echo of the opening message.
  ReadResult first = s->async_read_exact(100, asio::use_future).get();
  if (!first.has_value()) state.SkipWithError("no echo");
  std::vector<double> rtts;
  rtts.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The write completes as soon as it is buffered; only the echo is waited for.
    s->async_write(Bytes(100, 2), [&](WriteResult r) {
      if (!r) state.SkipWithError("write failed");
    });
    // One message is in flight at a time, so exactly 100 bytes keeps each echo matched to its own
    // send.
    auto back = s->async_read_exact(100, asio::use_future).get();
    rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!back || back->size() != 100) state.SkipWithError("echo failed");
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    // Indices round down and stay below the size: 1000 samples give 500, 900 and 990, and a single
    // sample gives 0 for all three.
    state.counters["p50_us"] = rtts[rtts.size() / 2];
    state.counters["p90_us"] = rtts[rtts.size() * 9 / 10];
    state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
  }
}
BENCHMARK(BM_RoundTrip100B)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
