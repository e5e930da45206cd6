// The input ring between a microphone stream and the monitor's cycles. Every
// pushed frame carries its own number (channel 0) and its negative
// (channel 1), so order, losses and channel mix-ups show in the output.
#include <gtest/gtest.h>

#include <vector>

#include "recorder/pulse/input_ring.h"

namespace {

constexpr std::size_t kCycle = 480;  // 10 ms at 48 kHz
constexpr std::size_t kPrime = 1440;
constexpr std::size_t kMinLag = 7200;

struct Feed {
  float next = 1;  // 0 is silence
  std::vector<float> frames(std::size_t n) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i, ++next) {
      v.push_back(next);
      v.push_back(-next);
    }
    return v;
  }
};

// Channel 0 of every frame taken, checked for channel pairing on the way.
std::vector<float> takeCycle(tapwell::InputRing& ring, std::size_t n, bool timeFill = false) {
  ring.take(n, timeFill);
  std::vector<float> out;
  for (std::size_t f = 0; f < n; ++f) {
    EXPECT_EQ(ring.cycle()[2 * f + 1], -ring.cycle()[2 * f]) << "channels mixed at frame " << f;
    out.push_back(ring.cycle()[2 * f]);
  }
  return out;
}

// How many times the numbers do not continue by one (silence aside).
int jumps(const std::vector<float>& taken) {
  int count = 0;
  float last = 0;
  for (float v : taken) {
    if (v == 0) continue;
    if (last != 0 && v != last + 1) ++count;
    last = v;
  }
  return count;
}

TEST(InputRing, SteadyInputPassesThroughAcrossManyWrapArounds) {
  tapwell::InputRing ring(2, 4800, kPrime, kMinLag, 8192);
  Feed feed;
  std::vector<float> taken;
  auto first = feed.frames(kPrime);
  ring.push(first.data(), kPrime);
  for (int k = 0; k < 1000; ++k) {  // 100 times the ring's capacity
    auto chunk = feed.frames(kCycle);
    ring.push(chunk.data(), kCycle);
    auto got = takeCycle(ring, kCycle);
    taken.insert(taken.end(), got.begin(), got.end());
  }
  EXPECT_EQ(std::count(taken.begin(), taken.end(), 0.0f), 0);
  EXPECT_EQ(jumps(taken), 0);
  EXPECT_EQ(taken.front(), 1);
  EXPECT_EQ(ring.fill(), kPrime);
}

TEST(InputRing, ShortInputIsPaddedAndWaitsToRefill) {
  tapwell::InputRing ring(2, 4800, kPrime, kMinLag, 8192);
  Feed feed;
  auto some = feed.frames(kPrime + 100);
  ring.push(some.data(), kPrime + 100);
  auto a = takeCycle(ring, 1000);
  auto b = takeCycle(ring, 1000);  // only 540 left
  EXPECT_EQ(a.back(), 1000);
  EXPECT_EQ(b[539], kPrime + 100);
  EXPECT_EQ(b[540], 0);
  EXPECT_EQ(b.back(), 0);
  // Below the prime level nothing is handed out, then it resumes in order.
  auto more = feed.frames(kPrime - 1);
  ring.push(more.data(), kPrime - 1);
  EXPECT_EQ(takeCycle(ring, 10)[0], 0);
  auto last = feed.frames(1);
  ring.push(last.data(), 1);
  EXPECT_EQ(takeCycle(ring, 10)[0], kPrime + 101);
}

TEST(InputRing, HoleBecomesSilenceOfItsLength) {
  tapwell::InputRing ring(2, 4800, 0, kMinLag, 8192);
  Feed feed;
  auto a = feed.frames(3);
  ring.push(a.data(), 3);
  ring.push(nullptr, 4);
  auto b = feed.frames(2);
  ring.push(b.data(), 2);
  auto got = takeCycle(ring, 9);
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 4, 5}));
}

TEST(InputRing, FastInputClockIsTrimmedToBoundedLag) {
  tapwell::InputRing ring(2, 48000, kPrime, kMinLag, 8192);
  Feed feed;
  std::size_t maxFill = 0;
  for (int k = 0; k < 6000; ++k) {  // a minute with the input 2% fast
    std::size_t n = kCycle + (k % 5 == 0 ? 48 : 0);
    auto chunk = feed.frames(n);
    ring.push(chunk.data(), n);
    takeCycle(ring, kCycle);
    if (k > 10) maxFill = std::max(maxFill, ring.fill());
  }
  EXPECT_LE(maxFill, kMinLag + kCycle + 48);
}

TEST(InputRing, BurstySourceKeepsEveryFrameOnceItsBurstIsKnown) {
  tapwell::InputRing ring(2, 48000, kPrime, kMinLag, 8192);
  Feed feed;
  constexpr std::size_t kBurst = 20 * kCycle;  // 200 ms at once
  std::vector<float> after;
  for (int k = 0; k < 400; ++k) {
    if (k % 20 == 0) {
      auto burst = feed.frames(kBurst);
      ring.push(burst.data(), kBurst);
    }
    auto got = takeCycle(ring, kCycle);
    if (k >= 20) after.insert(after.end(), got.begin(), got.end());
  }
  EXPECT_EQ(std::count(after.begin(), after.end(), 0.0f), 0);
  EXPECT_EQ(jumps(after), 0);
}

// A source that posts 2 s at once before the tap's first cycle (a sine
// source does): the time-filled cycles that stand for that wait hand it
// all out, in order, from the first frame.
TEST(InputRing, ABurstBeforeTheFirstCycleIsKeptWhole) {
  tapwell::InputRing ring(2, 240000, kPrime, kMinLag, 8192);
  Feed feed;
  auto burst = feed.frames(96000);
  ring.push(burst.data(), burst.size() / 2);
  std::vector<float> taken;
  for (int k = 0; k < 10; ++k) {  // 0.25 s of filled time, then regular cycles
    auto got = takeCycle(ring, 1200, true);
    taken.insert(taken.end(), got.begin(), got.end());
  }
  for (int k = 0; k < 100; ++k) {
    auto chunk = feed.frames(kCycle);
    ring.push(chunk.data(), kCycle);
    auto got = takeCycle(ring, kCycle);
    taken.insert(taken.end(), got.begin(), got.end());
  }
  EXPECT_EQ(taken.front(), 1);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), 0.0f), 0);
  EXPECT_EQ(jumps(taken), 0);
}

// One 1.5 s pile-up (both streams held up, the input's part arriving in one
// go) is kept, and the allowed lag returns to its bound once that burst has
// not come back for the window.
TEST(InputRing, AfterOneLargeBurstTheAllowedLagReturnsToTheBound) {
  constexpr std::size_t kWindow = 48000;
  tapwell::InputRing ring(2, 240000, kPrime, kMinLag, 8192, kWindow);
  Feed feed;
  auto first = feed.frames(kPrime);
  ring.push(first.data(), kPrime);
  auto steady = [&](int cycles) {
    std::vector<float> out;
    for (int k = 0; k < cycles; ++k) {
      auto chunk = feed.frames(kCycle);
      ring.push(chunk.data(), kCycle);
      auto got = takeCycle(ring, kCycle);
      out.insert(out.end(), got.begin(), got.end());
    }
    return out;
  };
  steady(50);
  const std::size_t bound = ring.allowedLag();
  EXPECT_EQ(bound, kMinLag);
  auto pile = feed.frames(72000);
  ring.push(pile.data(), 72000);
  auto after = steady(10);
  EXPECT_EQ(std::count(after.begin(), after.end(), 0.0f), 0);
  EXPECT_EQ(jumps(after), 0) << "the burst was cut";
  EXPECT_GT(ring.allowedLag(), bound);
  steady(2 * kWindow / kCycle + 1);
  EXPECT_EQ(ring.allowedLag(), bound);
  EXPECT_LE(ring.fill(), bound);
}

}  // namespace
