// Spool throughput as its users drive it: every operation opens, configures and closes its own
// connection, so the set-up cost is part of each figure.
#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "kiv/store/spool.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace kiv::store;

using kivbench::ScratchDir;

const std::string kBody(200, 'm');  // a short chat-sized message

// One message through the spool: enqueue, then mark it delivered.
void BM_EnqueueAndMarkDelivered(benchmark::State& state) {
  ScratchDir dir("spool");
  std::int64_t next_id = 1;  // a fresh file numbers rows from 1
  for (auto _ : state) {
    if (!spool_enqueue(dir.path(), "sender", kBody)) state.SkipWithError("enqueue failed");
    const std::int64_t ids[] = {next_id++};
    if (!spool_mark_delivered(dir.path(), ids)) state.SkipWithError("mark failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueAndMarkDelivered)->Unit(benchmark::kMicrosecond);

// The consumer's full cycle: enqueue, list pending, mark what was listed.
void BM_EnqueuePendingMark(benchmark::State& state) {
  ScratchDir dir("spool");
  for (auto _ : state) {
    if (!spool_enqueue(dir.path(), "sender", kBody)) state.SkipWithError("enqueue failed");
    auto pending = spool_pending(dir.path());
    if (!pending || pending->empty()) {
      state.SkipWithError("pending failed");
      break;
    }
    const std::int64_t ids[] = {pending->front().id};
    if (!spool_mark_delivered(dir.path(), ids)) state.SkipWithError("mark failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueuePendingMark)->Unit(benchmark::kMicrosecond);

}  // namespace
