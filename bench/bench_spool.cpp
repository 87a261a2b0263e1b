// Spool throughput as its users drive it: every operation opens, configures and closes its own
// connection, so the set-up cost is part of each figure.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "kiv/store/spool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::store;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-bench-spool-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::string kBody(200, 'm');  // a short chat-sized message

// One message through the spool: enqueue, then mark it delivered.
void BM_EnqueueAndMarkDelivered(benchmark::State& state) {
  ScratchDir dir;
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
  ScratchDir dir;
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
