// Hot-path costs of the local pipe: base64 of one output chunk, one framed output event
// written and read back through memory, and the reader on a wide object.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/codec.hpp"

namespace {

using namespace kiv::proto;

constexpr std::size_t kChunk = 8192;  // one pty read

std::vector<std::uint8_t> chunk() {
  std::vector<std::uint8_t> v(kChunk);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void BM_EncodeB64(benchmark::State& state) {
  const auto data = chunk();
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode_b64_append(data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_EncodeB64);

void BM_DecodeB64(benchmark::State& state) {
  const std::string text = encode_b64(chunk());
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    auto r = decode_b64_append(text, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_DecodeB64);

// A buffer reused across iterations, so the figure is the codec's and not the allocator's.
struct Loop final : ByteReader, ByteWriter {
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0;
  IoResult<std::size_t> read(std::span<std::uint8_t> b) override {
    const std::size_t n = std::min(b.size(), buf.size() - pos);
    std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(pos), n, b.begin());
    pos += n;
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> b) override {
    buf.insert(buf.end(), b.begin(), b.end());
    return b.size();
  }
};

void BM_FrameOutputRoundTrip(benchmark::State& state) {
  const auto data = chunk();
  const Envelope env = msg::output_event(7, 42, data);
  Loop loop;
  for (auto _ : state) {
    loop.buf.clear();
    loop.pos = 0;
    auto w = codec::write_frame(loop, env);
    auto r = codec::read_frame(loop);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_FrameOutputRoundTrip);

// A peer's object of N distinct keys, read with the source map as the typed reader reads it:
// the time per key should not grow with N.
void BM_ParseWideObject(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::string text = "{";
  for (std::size_t k = 0; k < keys; ++k) text += fmt::format("\"key{}\":{},", k, k);
  text.back() = '}';
  kiv::json::SourceMap map;
  for (auto _ : state) {
    auto v = kiv::json::parse(text, &map);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys));
}
BENCHMARK(BM_ParseWideObject)->Arg(16)->Arg(10'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

}  // namespace
