// What a spawn costs a client, from its request to the "spawned" reply, beside what recording its
// session id alone costs (the id is forced to disk before the session may use it); and how that
// cost moves with what the broker already holds: a sweep over brokers with 0, 10, 100 and 200
// busy sessions, each with megabytes of output in its ring and a line every quarter second.
//
// The sweep's broker runs in a process of its own (this program re-executed with --serve), so
// its CPU is its own; the busy children are this program too (--busy).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/session_ids.hpp"

#include "bench_common.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivbench;
using namespace std::chrono_literals;

void BM_SessionIdTake(benchmark::State& state) {
  const ScratchDir dir("spawn");
  auto ids = check(kiv::broker::SessionIds::open(dir.path() / "ids"), "open");
  for (auto _ : state) benchmark::DoNotOptimize(check(ids->take(), "take"));
}
BENCHMARK(BM_SessionIdTake)->Unit(benchmark::kMicrosecond);

// A child that ends at once, so the sessions do not pile up.
void BM_SpawnToReply(benchmark::State& state) {
  const ScratchDir dir("spawn");
  static int runs = 0;  // the library runs a benchmark more than once
  const std::string endpoint = fmt::format("kivbench-spawn-{}-{}", ::getpid(), runs++);
  auto broker = check(kiv::broker::Broker::bind_without_net(endpoint, dir.path() / "effects.log"), "bind");
  // Detached: the accept loop has no stop; it ends with the program.
  std::thread([broker] { (void)broker->serve(); }).detach();
  auto brain = check(kiv::broker::Brain::connect(endpoint, 1), "connect");
  const kiv::proto::SpawnReq req{"true", {}, 24, 80, "", {}, {}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(check(brain.spawn(req), "spawn"));
}
BENCHMARK(BM_SpawnToReply)->Unit(benchmark::kMicrosecond);

// ---- the sweep ------------------------------------------------------------------------------

constexpr std::size_t kBusyBytes = 8u << 20;  // each busy session's ring, about 8 MiB
constexpr int kProbes = 40;                   // spawns timed per broker
const int kSweep[] = {0, 10, 100, 200};

int serve(const char* endpoint, const char* effects) {
  auto b = kiv::broker::Broker::bind_without_net(endpoint, effects);
  if (!b) die(fmt::format("bind: {}", b.error().text()));
  const kiv::platform::IoError e = (*b)->serve();
  die(fmt::format("serve: {}", e.text()));
}

// A busy session's child: after a second (its spawner has gone by then, so nobody has to read
// along) `bytes` of text in 8 KiB writes, then a line every quarter second until the pty goes.
int busy(const char* bytes) {
  std::this_thread::sleep_for(1s);
  std::string chunk(8192, 'a');
  for (std::size_t left = std::stoull(bytes); left > 0;) {
    const ssize_t n = ::write(1, chunk.data(), std::min(left, chunk.size()));
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0) left -= static_cast<std::size_t>(n);
  }
  for (;;) {
    if (::write(1, "tick\r\n", 6) < 0 && errno != EINTR) return 1;
    std::this_thread::sleep_for(250ms);
  }
}

// The whole process's CPU time, ended threads included.
double process_cpu_secs(pid_t pid) {
  const ProcessStat st = read_process_stat(pid);
  if (st.cpu_ns == 0 && st.minor_faults == 0) die("cannot read the broker's stat");
  return static_cast<double>(st.cpu_ns) / 1e9;
}

// A broker of the sweep, filled with its busy sessions.
struct SweepBroker {
  int busy = 0;
  std::unique_ptr<ServeProcess> process;
  std::unique_ptr<kiv::broker::Brain> brain;  // the probes' client
  std::vector<double> ms;                     // each probe's time to "spawned"
  double background = 0;                      // the broker's CPU seconds per second, between probes
  double cpu0 = 0;
};

void fill(SweepBroker& b, const fs::path& dir, const std::string& endpoint) {
  b.process = std::make_unique<ServeProcess>(endpoint, std::vector<std::string>{"--serve", endpoint,
                                                                               (dir / (endpoint + ".effects")).string()});
  kiv::proto::SpawnReq busy_req;
  busy_req.program = fs::read_symlink("/proc/self/exe").string();
  busy_req.args = {"--busy", std::to_string(kBusyBytes)};
  busy_req.rows = 24;
  busy_req.cols = 80;
  for (int i = 0; i < b.busy; ++i) {
    // Its own connection, closed at once: the session runs on without a controller.
    auto spawner = connect(*b.process);
    check(spawner.spawn(busy_req), "spawn busy");
  }
  // Until every ring has filled: past the children's first second, the broker's memory stops
  // growing, two seconds running.
  std::this_thread::sleep_for(2s);
  std::size_t was = b.process->rss();
  for (int still = 0; still < 2;) {
    std::this_thread::sleep_for(1s);
    const std::size_t now = b.process->rss();
    still = now < was + (1u << 20) ? still + 1 : 0;
    was = now;
  }
  b.brain = std::make_unique<kiv::broker::Brain>(connect(*b.process));
}

// Every broker is up at once and the probes go to each in turn, so the machine's load (which
// moves over a run) weighs on every row alike.
void spawn_sweep() {
  const ScratchDir scratch("spawn");
  const fs::path& dir = scratch.path();
  ::setenv("KIV_HOME", (dir / "home").c_str(), 1);
  std::printf("spawn cost by busy sessions (%zu MiB of output each; %d spawns of `true` per broker, taken in turn;\n"
              "one run, the machine may be loaded, so compare ratios, not absolutes)\n",
              kBusyBytes >> 20, kProbes);
  std::vector<SweepBroker> brokers;
  for (int n : kSweep) {
    brokers.push_back(SweepBroker{n, {}, {}, {}, 0, 0});
    fill(brokers.back(), dir, fmt::format("kivbench-sweep-{}-{}", ::getpid(), n));
  }
  // What the busy sessions cost each broker on their own, taken out of the spawns' share.
  std::vector<double> c0;
  for (auto& b : brokers) c0.push_back(process_cpu_secs(b.process->pid()));
  const auto b0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double idle = secs(Clock::now() - b0);
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    brokers[i].background = (process_cpu_secs(brokers[i].process->pid()) - c0[i]) / idle;
  }

  const kiv::proto::SpawnReq probe{"true", {}, 24, 80, "", {}, {}, {}};
  for (auto& b : brokers) b.cpu0 = process_cpu_secs(b.process->pid());
  const auto t0 = Clock::now();
  mark("probes-begin");
  for (int i = 0; i < kProbes; ++i) {
    for (auto& b : brokers) {
      const auto s0 = Clock::now();
      check(b.brain->spawn(probe), "spawn");
      b.ms.push_back(secs(Clock::now() - s0) * 1e3);
    }
  }
  const double elapsed = secs(Clock::now() - t0);
  mark("probes-end");

  const SweepBroker& empty = brokers.front();
  const double empty_p50 = percentiles(empty.ms).p50;
  auto cpu_ms = [&](const SweepBroker& b) {
    const double cpu = process_cpu_secs(b.process->pid()) - b.cpu0 - b.background * elapsed;
    return std::max(0.0, cpu) * 1e3 / kProbes;
  };
  const double empty_cpu = cpu_ms(empty);
  for (const auto& b : brokers) {
    const Pcts p = percentiles(b.ms);
    print_row(fmt::format("spawn p50, {} busy (broker {:.0f} MB)", b.busy, static_cast<double>(b.process->rss()) / 1e6),
              f1(p.p50, "ms"), f1(empty_p50, "ms"), f2(p.p50 / empty_p50),
              fmt::format("{}p90 {:.1f} ms, broker CPU {:.1f} ms per spawn (empty {:.1f})", b.busy == 200 ? "<= 2, " : "",
                          p.p90, cpu_ms(b), empty_cpu));
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_program = "bench_spawn";
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--busy") return busy(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  // KIV_BENCH_ONLY groups: sweep, and micro (the Google Benchmark ones).
  if (wanted("sweep")) spawn_sweep();
  if (wanted("micro")) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
