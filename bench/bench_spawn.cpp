// What a spawn costs a client, from its request to the "spawned" reply, beside what recording its
// session id alone costs (the id is forced to disk before the session may use it).
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/session_ids.hpp"

#include "bench_common.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivbench;

fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kiv-bench-spawn-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_SessionIdTake(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  auto ids = check(kiv::broker::SessionIds::open(dir / "ids"), "open");
  for (auto _ : state) benchmark::DoNotOptimize(check(ids->take(), "take"));
  fs::remove_all(dir);
}
BENCHMARK(BM_SessionIdTake)->Unit(benchmark::kMicrosecond);

// A child that ends at once, so the sessions do not pile up.
void BM_SpawnToReply(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  static int runs = 0;  // the library runs a benchmark more than once
  const std::string endpoint = fmt::format("kivbench-spawn-{}-{}", ::getpid(), runs++);
  auto broker = check(kiv::broker::Broker::bind_without_net(endpoint, dir / "effects.log"), "bind");
  // Detached: the accept loop has no stop; it ends with the program.
  std::thread([broker] { (void)broker->serve(); }).detach();
  auto brain = check(kiv::broker::Brain::connect(endpoint, 1), "connect");
  const kiv::proto::SpawnReq req{"true", {}, 24, 80, "", {}, {}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(check(brain.spawn(req), "spawn"));
  fs::remove_all(dir);
}
BENCHMARK(BM_SpawnToReply)->Unit(benchmark::kMicrosecond);

}  // namespace
