#include "recorder/convert.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tapwell {

namespace {

const float* samples(const AudioBuffer& b) { return static_cast<const float*>(b.data); }

// Whole frames a buffer actually holds.
std::size_t framesHeld(const AudioBuffer& b) {
  if (b.data == nullptr || b.channels == 0) return 0;
  return b.bytes / (std::size_t{b.channels} * 4);
}

void runScalar(const float* __restrict in, std::int16_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = toSample(in[i]);
}

// The tap's stereo buffer followed by a mono microphone.
void stereoMonoScalar(const float* __restrict a, const float* __restrict b, std::int16_t* __restrict out,
                      std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) {
    out[3 * f] = toSample(a[2 * f]);
    out[3 * f + 1] = toSample(a[2 * f + 1]);
    out[3 * f + 2] = toSample(b[f]);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Left to itself the compiler turns toSample's selects into compare-and-blend
// sequences; min/max by hand is several times faster. min(s, 1) yields 1 for
// NaN, as toSample does. Baseline SSE2 always, AVX2 where the CPU has it.

inline __m128i toSamples(__m128 s) {
  const __m128 high = _mm_min_ps(s, _mm_set1_ps(1.0f));
  const __m128 clamped = _mm_max_ps(high, _mm_set1_ps(-1.0f));
  return _mm_cvttps_epi32(_mm_mul_ps(clamped, _mm_set1_ps(32767.0f)));
}

void runSse2(const float* in, std::int16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i lo = toSamples(_mm_loadu_ps(in + i));
    const __m128i hi = toSamples(_mm_loadu_ps(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
  }
  runScalar(in + i, out + i, n - i);
}

void stereoMonoSse2(const float* a, const float* b, std::int16_t* out, std::size_t frames) {
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    const __m128 a0 = _mm_loadu_ps(a + 2 * f);                         // L0 R0 L1 R1
    const __m128 a1 = _mm_loadu_ps(a + 2 * f + 4);                     // L2 R2 L3 R3
    const __m128 m = _mm_loadu_ps(b + f);                              // M0 M1 M2 M3
    const __m128 u = _mm_shuffle_ps(m, a0, _MM_SHUFFLE(2, 2, 0, 0));   // M0 M0 L1 L1
    const __m128 o0 = _mm_shuffle_ps(a0, u, _MM_SHUFFLE(2, 0, 1, 0));  // L0 R0 M0 L1
    const __m128 v = _mm_shuffle_ps(a0, m, _MM_SHUFFLE(1, 1, 3, 3));   // R1 R1 M1 M1
    const __m128 o1 = _mm_shuffle_ps(v, a1, _MM_SHUFFLE(1, 0, 2, 0));  // R1 M1 L2 R2
    const __m128 w = _mm_shuffle_ps(m, a1, _MM_SHUFFLE(2, 2, 2, 2));   // M2 M2 L3 L3
    const __m128 x = _mm_shuffle_ps(a1, m, _MM_SHUFFLE(3, 3, 3, 3));   // R3 R3 M3 M3
    const __m128 o2 = _mm_shuffle_ps(w, x, _MM_SHUFFLE(2, 0, 2, 0));   // M2 L3 R3 M3
    const __m128i i2 = toSamples(o2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * f), _mm_packs_epi32(toSamples(o0), toSamples(o1)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * f + 8), _mm_packs_epi32(i2, i2));
  }
  stereoMonoScalar(a + 2 * f, b + f, out + 3 * f, frames - f);
}

[[gnu::target("avx2")]] inline __m256i toSamples(__m256 s) {
  const __m256 high = _mm256_min_ps(s, _mm256_set1_ps(1.0f));
  const __m256 clamped = _mm256_max_ps(high, _mm256_set1_ps(-1.0f));
  return _mm256_cvttps_epi32(_mm256_mul_ps(clamped, _mm256_set1_ps(32767.0f)));
}

// packs works within 128-bit lanes; put the four 64-bit quarters back in order.
[[gnu::target("avx2")]] inline __m256i packInOrder(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
}

[[gnu::target("avx2")]] void runAvx2(const float* in, std::int16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i lo = toSamples(_mm256_loadu_ps(in + i));
    const __m256i hi = toSamples(_mm256_loadu_ps(in + i + 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packInOrder(lo, hi));
  }
  runSse2(in + i, out + i, n - i);
}

[[gnu::target("avx2")]] inline __m256 loadHalves(const float* low, const float* high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

// The SSE2 shuffles on two groups of four frames at once, one per 128-bit
// lane, so that no shuffle has to cross lanes.
[[gnu::target("avx2")]] void stereoMonoAvx2(const float* a, const float* b, std::int16_t* out, std::size_t frames) {
  std::size_t f = 0;
  for (; f + 8 <= frames; f += 8) {
    const __m256 a0 = loadHalves(a + 2 * f, a + 2 * f + 8);       // L0 R0 L1 R1 | L4 R4 L5 R5
    const __m256 a1 = loadHalves(a + 2 * f + 4, a + 2 * f + 12);  // L2 R2 L3 R3 | L6 R6 L7 R7
    const __m256 m = _mm256_loadu_ps(b + f);                      // M0 M1 M2 M3 | M4 M5 M6 M7
    const __m256 u = _mm256_shuffle_ps(m, a0, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256 o0 = _mm256_shuffle_ps(a0, u, _MM_SHUFFLE(2, 0, 1, 0));  // L0 R0 M0 L1 | L4 R4 M4 L5
    const __m256 v = _mm256_shuffle_ps(a0, m, _MM_SHUFFLE(1, 1, 3, 3));
    const __m256 o1 = _mm256_shuffle_ps(v, a1, _MM_SHUFFLE(1, 0, 2, 0));  // R1 M1 L2 R2 | R5 M5 L6 R6
    const __m256 w = _mm256_shuffle_ps(m, a1, _MM_SHUFFLE(2, 2, 2, 2));
    const __m256 x = _mm256_shuffle_ps(a1, m, _MM_SHUFFLE(3, 3, 3, 3));
    const __m256 o2 = _mm256_shuffle_ps(w, x, _MM_SHUFFLE(2, 0, 2, 0));      // M2 L3 R3 M3 | M6 L7 R7 M7
    const __m256i first = _mm256_packs_epi32(toSamples(o0), toSamples(o1));  // samples 0-7 | 12-19
    const __m256i i2 = toSamples(o2);
    const __m256i second = _mm256_packs_epi32(i2, i2);  // samples 8-11 twice | 20-23 twice
    std::int16_t* o = out + 3 * f;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(first));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 8), _mm256_castsi256_si128(second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm256_extracti128_si256(first, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 20), _mm256_extracti128_si256(second, 1));
  }
  stereoMonoSse2(a + 2 * f, b + f, out + 3 * f, frames - f);
}

bool detectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kAvx2 = detectAvx2();

void convertRun(const float* in, std::int16_t* out, std::size_t n) {
  kAvx2 ? runAvx2(in, out, n) : runSse2(in, out, n);
}
void convertStereoMono(const float* a, const float* b, std::int16_t* out, std::size_t frames) {
  kAvx2 ? stereoMonoAvx2(a, b, out, frames) : stereoMonoSse2(a, b, out, frames);
}
#else
void convertRun(const float* in, std::int16_t* out, std::size_t n) { runScalar(in, out, n); }
void convertStereoMono(const float* a, const float* b, std::int16_t* out, std::size_t frames) {
  stereoMonoScalar(a, b, out, frames);
}
#endif

// `used` channels of a buffer with `stride` channels into columns starting at
// out[0] of frames `width` samples wide.
template <std::size_t kUsed>
void convertColumns(const float* __restrict in, std::size_t stride, std::int16_t* __restrict out, std::size_t width,
                    std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < kUsed; ++c) out[f * width + c] = toSample(in[f * stride + c]);
}

void convertColumns(const float* in, std::size_t stride, std::size_t used, std::int16_t* out, std::size_t width,
                    std::size_t frames) {
  switch (used) {
    case 1:
      return convertColumns<1>(in, stride, out, width, frames);
    case 2:
      return convertColumns<2>(in, stride, out, width, frames);
    default:
      for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < used; ++c) out[f * width + c] = toSample(in[f * stride + c]);
  }
}

void silenceColumns(std::int16_t* out, std::size_t used, std::size_t width, std::size_t frames) {
  if (used == width) {
    std::memset(out, 0, frames * width * sizeof(std::int16_t));
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) std::fill_n(out + f * width, used, std::int16_t{0});
}

// Every buffer complete and the cycle exactly `width` wide: the common case.
bool complete(BufferList buffers, std::size_t width, std::size_t frames) {
  std::size_t total = 0;
  for (const auto& b : buffers) {
    if (b.channels == 0) continue;
    if (framesHeld(b) < frames) return false;
    total += b.channels;
  }
  return total == width;
}

}  // namespace

std::uint64_t totalChannels(BufferList buffers) {
  std::uint64_t total = 0;
  for (const auto& b : buffers) total += b.channels;
  return total;
}

std::size_t frameCount(BufferList buffers) {
  if (buffers.empty()) return 0;
  const auto& first = buffers.front();
  const std::size_t frameBytes = first.channels == 0 ? 4 : std::size_t{first.channels} * 4;
  return first.bytes / frameBytes;
}

void convertCycle(BufferList buffers, std::uint16_t width, std::size_t frames, std::int16_t* out) {
  if (frames == 0 || width == 0) return;

  if (complete(buffers, width, frames)) {
    // Every buffer with channels is counted: exactly one, or exactly a
    // stereo and a mono one, may take a fast path; any other layout (2,1,1
    // or 2,1,2 too) goes the general way.
    const AudioBuffer* used[2] = {};
    std::size_t count = 0;
    for (const auto& b : buffers) {
      if (b.channels == 0) continue;
      if (count < 2) used[count] = &b;
      ++count;
    }
    if (count == 1) return convertRun(samples(*used[0]), out, frames * width);
    if (count == 2 && used[0]->channels == 2 && used[1]->channels == 1)
      return convertStereoMono(samples(*used[0]), samples(*used[1]), out, frames);
  }

  std::size_t column = 0;
  for (const auto& b : buffers) {
    if (column >= width) break;
    if (b.channels == 0) continue;
    const std::size_t used = std::min<std::size_t>(b.channels, width - column);
    const std::size_t held = std::min(framesHeld(b), frames);
    if (held > 0) convertColumns(samples(b), b.channels, used, out + column, width, held);
    silenceColumns(out + held * width + column, used, width, frames - held);
    column += used;
  }
  if (column < width) silenceColumns(out + column, width - column, width, frames);
}

}  // namespace tapwell
