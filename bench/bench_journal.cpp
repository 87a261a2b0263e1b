// The effect journal under operation ids a client chooses: opening a log of 40,000 keys, and one
// apply at a new key of a journal that holds them, for two shapes of ids: plain (1, 2, 3, ...)
// and aimed (multiples of the bucket count the journal's tables reach with 40,000 keys, which all
// share one bucket under a hash that is the identity on the op id). Both shapes should cost the
// same.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kiv/broker/effect.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::broker::EffectJournal;
using kiv::broker::EffectKind;
using kiv::broker::EffectResult;

constexpr std::uint64_t kLogged = 40'000;

using kivbench::ScratchDir;

// The distance between two op ids of a shape: 1, or the bucket count of a table of kLogged keys.
std::uint64_t step_of(bool aimed) {
  if (!aimed) return 1;
  std::unordered_set<std::uint64_t> probe;
  for (std::uint64_t i = 0; i < kLogged; ++i) probe.insert(i);
  return probe.bucket_count();
}

// A log of kLogged failed dials (a "PENDING" line each, never done), as a client leaves one per
// op id it tries.
fs::path write_log(const fs::path& dir, std::uint64_t step) {
  const fs::path path = dir / "effects.log";
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t k = 1; k <= kLogged; ++k) out << fmt::format("PENDING 0 {} net-dial net-dial\n", k * step);
  return path;
}

const char* shape(const benchmark::State& state) { return state.range(0) != 0 ? "aimed" : "plain"; }

void BM_OpenLogOf40000Keys(benchmark::State& state) {
  ScratchDir dir("journal");
  const fs::path log = write_log(dir.path(), step_of(state.range(0) != 0));
  for (auto _ : state) {
    auto j = EffectJournal::open(log);
    if (!j) state.SkipWithError(j.error().text().c_str());
    benchmark::DoNotOptimize(j);
  }
  state.SetLabel(shape(state));
}
BENCHMARK(BM_OpenLogOf40000Keys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One "input" with an op id, the apply every acknowledged keystroke makes, at the next key of
// the shape.
void BM_ApplyBeside40000Keys(benchmark::State& state) {
  ScratchDir dir("journal");
  const std::uint64_t step = step_of(state.range(0) != 0);
  auto j = EffectJournal::open(write_log(dir.path(), step));
  if (!j) {
    state.SkipWithError(j.error().text().c_str());
    return;
  }
  auto ok = []() -> EffectResult { return {}; };
  std::uint64_t k = kLogged;
  for (auto _ : state) {
    auto r = (*j)->apply(0, ++k * step, EffectKind::Pty, "input", ok);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(shape(state));
}
// A fixed count: each apply adds a key, and the table's growth is part of what is measured.
BENCHMARK(BM_ApplyBeside40000Keys)->Arg(0)->Arg(1)->Iterations(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
