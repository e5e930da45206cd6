// A recording of over a minute loses no frames: its length follows the
// clock and the tone playing throughout has no gap.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "tests/recorder/pulse/tapwell_recording.h"

using namespace testsupport;

namespace {

TEST(TapwellLong, MinuteLongRecordingKeepsEveryFrame) {
  // module-sine plays inside the server, so the tone itself never stalls.
  PulseServer server(sinkAndMic(48000, 300) + "load-module module-sine sink=qsink frequency=1000\n");
  ASSERT_TRUE(server.running()) << server.log();
  auto out = server.dir() / "long.wav";

  auto r = record(server, out, 65.0);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.wav);
  const Wav& w = *r.wav;
  ASSERT_EQ(w.channels, 3);
  EXPECT_EQ(w.dataSize, w.fileSize - 44);
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), summaryOf(w));

  double recorded = static_cast<double>(w.frames()) / w.sampleRate;
  std::cout << "recorded " << recorded << " s over " << r.seconds << " s\n";
  // The stop adds up to ~0.1 s after the signal; a lost fragment or a drift
  // would show beyond this.
  EXPECT_GT(recorded, r.seconds - 0.15);
  EXPECT_LT(recorded, r.seconds + 0.25);

  // 10 ms blocks of the left channel from the first audible one on: none
  // may fall silent.
  auto left = channelOf(w, 0, 0, w.frames());
  std::size_t block = 480, first = 0, silent = 0, blocks = 0;
  auto rms = [&](std::size_t b) {
    double sum = 0;
    for (std::size_t i = b * block; i < (b + 1) * block; ++i) sum += left[i] * left[i];
    return std::sqrt(sum / block);
  };
  while (first < left.size() / block && rms(first) < 0.01) ++first;
  for (std::size_t b = first; b < left.size() / block; ++b, ++blocks)
    if (rms(b) < 0.01) ++silent;
  EXPECT_GT(blocks, 6000u);
  EXPECT_EQ(silent, 0u) << "of " << blocks << " blocks";
}

}  // namespace
