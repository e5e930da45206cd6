#include "convert.h"

#include <algorithm>
#include <cstring>

namespace tapwell {

namespace {

const float* samples(const AudioBuffer& b) { return static_cast<const float*>(b.data); }

// Whole frames a buffer actually holds.
std::size_t framesHeld(const AudioBuffer& b) {
  if (b.data == nullptr || b.channels == 0) return 0;
  return b.bytes / (std::size_t{b.channels} * 4);
}

void convertRun(const float* __restrict in, std::int16_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = toSample(in[i]);
}

// The tap's stereo buffer followed by a mono microphone.
void convertStereoMono(const float* __restrict a, const float* __restrict b, std::int16_t* __restrict out,
                       std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) {
    out[3 * f] = toSample(a[2 * f]);
    out[3 * f + 1] = toSample(a[2 * f + 1]);
    out[3 * f + 2] = toSample(b[f]);
  }
}

// `used` channels of a buffer with `stride` channels into columns starting at
// out[0] of frames `width` samples wide.
template <std::size_t kUsed>
void convertColumns(const float* __restrict in, std::size_t stride, std::int16_t* __restrict out,
                    std::size_t width, std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < kUsed; ++c) out[f * width + c] = toSample(in[f * stride + c]);
}

void convertColumns(const float* in, std::size_t stride, std::size_t used, std::int16_t* out, std::size_t width,
                    std::size_t frames) {
  switch (used) {
    case 1: return convertColumns<1>(in, stride, out, width, frames);
    case 2: return convertColumns<2>(in, stride, out, width, frames);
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
    const AudioBuffer* used[2] = {};
    std::size_t count = 0;
    for (const auto& b : buffers)
      if (b.channels != 0 && count < 2) used[count++] = &b;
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
