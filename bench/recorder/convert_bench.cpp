// Conversion of one capture cycle into 16-bit frames, against a plain memcpy
// of the same input bytes. Throughput is counted in input bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "recorder/convert.h"

namespace {

struct Input {
  std::vector<float> stereo, mono;
  std::vector<tapwell::AudioBuffer> buffers;
  std::size_t bytes = 0;

  explicit Input(std::size_t frames) : stereo(frames * 2), mono(frames) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    for (auto& s : stereo) s = dist(rng);
    for (auto& s : mono) s = dist(rng);
    buffers = {{2, static_cast<std::uint32_t>(stereo.size() * 4), stereo.data()},
               {1, static_cast<std::uint32_t>(mono.size() * 4), mono.data()}};
    bytes = (stereo.size() + mono.size()) * 4;
  }
};

void BM_Convert(benchmark::State& state) {
  const Input in(static_cast<std::size_t>(state.range(0)));
  const std::size_t frames = tapwell::frameCount(in.buffers);
  std::vector<std::int16_t> out(frames * 3);
  for (auto _ : state) {
    tapwell::convertCycle(in.buffers, 3, frames, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes));
}

// A stereo-only cycle (no microphone): one contiguous run.
void BM_ConvertStereo(benchmark::State& state) {
  const Input in(static_cast<std::size_t>(state.range(0)));
  const tapwell::AudioBuffer only[] = {in.buffers[0]};
  const std::size_t frames = tapwell::frameCount(only);
  std::vector<std::int16_t> out(frames * 2);
  for (auto _ : state) {
    tapwell::convertCycle(only, 2, frames, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.stereo.size() * 4));
}

void BM_Memcpy(benchmark::State& state) {
  const Input in(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(in.bytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.stereo.data(), in.stereo.size() * 4);
    std::memcpy(out.data() + in.stereo.size() * 4, in.mono.data(), in.mono.size() * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.bytes));
}

// 512 frames: one typical cycle. 1 << 20 frames: a large block (12 MiB in).
BENCHMARK(BM_Convert)->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_ConvertStereo)->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(1 << 20);

}  // namespace
