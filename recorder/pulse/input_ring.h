// The frames of one input device waiting for the monitor's next cycle. One
// thread pushes and takes (the mainloop thread), so nothing is shared.
//
// Nothing the source delivered is dropped at the start or after a burst: the
// ring holds up to its capacity and hands frames out in order. Only when the
// input's clock runs ahead for good (more than the allowed lag piles up) is
// it trimmed back to the target. Some sources post in large bursts (virtual
// and network sources, up to seconds at a time); the lag allowed grows with
// the largest burst of the last window and shrinks again once the burst has
// not come back, so one stall does not widen it for the rest of the
// recording.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tapwell {

class InputRing {
 public:
  InputRing() = default;
  // All sizes in frames. Allocates here, never in push or take.
  // Bursts are remembered for one to two `burstWindowFrames` of output.
  InputRing(std::uint32_t channels, std::size_t capacity, std::size_t primeFrames,
            std::size_t minLagFrames, std::size_t maxCycleFrames, std::size_t burstWindowFrames = 240000)
      : channels_(channels),
        capacity_(std::max<std::size_t>(capacity, 1)),
        primeFrames_(primeFrames),
        minLagFrames_(minLagFrames),
        burstWindow_(std::max<std::size_t>(burstWindowFrames, 1)),
        ring_(capacity_ * channels, 0.0f),
        cycle_(maxCycleFrames * channels, 0.0f) {}

  std::uint32_t channels() const { return channels_; }
  std::size_t fill() const { return fill_; }
  const float* cycle() const { return cycle_.data(); }

  void reset() {
    readPos_ = fill_ = pushedSinceTake_ = burst_ = lastBurst_ = windowTaken_ = 0;
    primed_ = false;
  }

  // The lag beyond which frames are trimmed: minLag, or twice the prime
  // level plus the largest recent burst.
  std::size_t allowedLag() const { return std::max(minLagFrames_, 2 * target()); }

  // src null means a hole: silence of that length.
  void push(const float* src, std::size_t frames) {
    pushedSinceTake_ += frames;
    if (frames > capacity_) {
      if (src) src += (frames - capacity_) * channels_;
      frames = capacity_;
    }
    if (fill_ + frames > capacity_) {  // overflow: the oldest frames go
      std::size_t over = fill_ + frames - capacity_;
      readPos_ = (readPos_ + over) % capacity_;
      fill_ -= over;
    }
    std::size_t writePos = (readPos_ + fill_) % capacity_;
    std::size_t first = std::min(frames, capacity_ - writePos);
    copyIn(writePos, src, first);
    copyIn(0, src ? src + first * channels_ : nullptr, frames - first);
    fill_ += frames;
    if (!primed_ && fill_ >= primeFrames_) primed_ = true;
  }

  // Fills cycle() with exactly `frames` frames (at most maxCycleFrames),
  // silence where the input fell short. After a shortfall it waits until the
  // jitter buffer has filled again. A cycle that only stands for time that
  // passed (the tap stalled, or had not begun) never trims: the input that
  // piled up belongs to exactly that time.
  void take(std::size_t frames, bool timeFill = false) {
    frames = std::min(frames, cycle_.size() / std::max<std::uint32_t>(channels_, 1));
    burst_ = std::max(burst_, pushedSinceTake_);
    windowTaken_ += frames;
    if (windowTaken_ >= burstWindow_) {
      lastBurst_ = burst_;
      burst_ = windowTaken_ = 0;
    }
    pushedSinceTake_ = 0;
    float* out = cycle_.data();
    std::size_t got = 0;
    if (primed_) {
      if (!timeFill && fill_ > allowedLag()) {  // running ahead: catch up
        std::size_t skip = fill_ - target();
        readPos_ = (readPos_ + skip) % capacity_;
        fill_ -= skip;
      }
      got = std::min(frames, fill_);
      std::size_t first = std::min(got, capacity_ - readPos_);
      std::memcpy(out, ring_.data() + readPos_ * channels_, first * channels_ * sizeof(float));
      std::memcpy(out + first * channels_, ring_.data(), (got - first) * channels_ * sizeof(float));
      readPos_ = (readPos_ + got) % capacity_;
      fill_ -= got;
      if (got < frames) primed_ = false;
    }
    std::fill(out + got * channels_, out + frames * channels_, 0.0f);
  }

 private:
  std::size_t target() const { return primeFrames_ + std::max(burst_, lastBurst_); }

  void copyIn(std::size_t pos, const float* src, std::size_t frames) {
    float* dst = ring_.data() + pos * channels_;
    if (src)
      std::memcpy(dst, src, frames * channels_ * sizeof(float));
    else
      std::fill(dst, dst + frames * channels_, 0.0f);
  }

  std::uint32_t channels_ = 0;
  std::size_t capacity_ = 1;
  std::size_t primeFrames_ = 0;
  std::size_t minLagFrames_ = 0;
  std::size_t burstWindow_ = 1;
  std::vector<float> ring_;
  std::vector<float> cycle_;
  std::size_t readPos_ = 0;
  std::size_t fill_ = 0;
  std::size_t pushedSinceTake_ = 0;
  std::size_t burst_ = 0;       // largest push between two takes, this window
  std::size_t lastBurst_ = 0;   // and in the window before
  std::size_t windowTaken_ = 0;
  bool primed_ = false;
};

}  // namespace tapwell
