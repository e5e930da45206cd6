// Turning one cycle's buffer list into interleaved signed 16-bit frames.
// Runs on the real-time IO thread: no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recorder/audio_system.h"

namespace tapwell {

// s < 1 is clamped at -1 and scaled by 32767 in single precision, then
// truncated; 1 and above, and NaN, give 32767. -32768 is never produced.
// Written as two selects of the shape a < b ? a : b so that they compile to
// min/max instructions, whose NaN rule (take the second operand) gives 1.
inline std::int16_t toSample(float s) {
  const float high = s < 1.0f ? s : 1.0f;
  const float clamped = high > -1.0f ? high : -1.0f;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(clamped * 32767.0f));
}

// Sum of the channel counts of all buffers, data or not.
std::uint64_t totalChannels(BufferList buffers);

// Frames of the cycle, taken from the first buffer alone.
std::size_t frameCount(BufferList buffers);

// Writes frames × width samples (native byte order) to out. Every frame has
// exactly `width` samples: the cycle's channels in buffer order, then within
// a buffer in channel order; channels past `width` are dropped, and channels
// that are missing (a short buffer, no data, a narrower cycle) are silent.
// Never reads past a buffer's byte size.
void convertCycle(BufferList buffers, std::uint16_t width, std::size_t frames, std::int16_t* out);

}  // namespace tapwell
