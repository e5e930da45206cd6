// The capture conversion: float buffers of any layout to interleaved 16-bit
// frames, clamped, with the vector paths checked against the scalar one.
#include "recorder/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tapwell {
namespace {

TEST(ToSample, WorkedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},     {0.5f, 16383},  {-0.5f, -16383},        {0.99999994f, 32766},
      {1.0f, 32767}, {1.7f, 32767},  {-1.0f, -32767},        {-3.0f, -32767},
      {inf, 32767},  {-inf, -32767}, {std::nanf(""), 32767}, {-std::nanf(""), 32767},
      {-0.0f, 0},    {1e-9f, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(toSample(c.in), c.out) << c.in;
}

TEST(FrameCount, FromTheFirstBufferOnly) {
  const float data[16] = {};
  struct Case {
    std::vector<AudioBuffer> list;
    std::size_t frames;
  };
  const Case cases[] = {
      {{}, 0},
      {{{2, 32, data}, {1, 4, data}}, 4},
      {{{2, 7, data}}, 0},                  // less than one frame
      {{{2, 15, data}}, 1},                 // rounded down
      {{{0, 12, data}, {1, 64, data}}, 3},  // no channels: 4 bytes per frame
      {{{3, 24, nullptr}}, 2},              // no data still declares its size
  };
  for (const auto& c : cases) EXPECT_EQ(frameCount(c.list), c.frames);
}

// Channel k of frame f in buffer order, silence where a buffer has nothing.
std::vector<std::int16_t> reference(const std::vector<AudioBuffer>& list, std::size_t width, std::size_t frames) {
  std::vector<std::int16_t> out(frames * width, 0);
  for (std::size_t f = 0; f < frames; ++f) {
    std::size_t k = 0;
    for (const auto& b : list)
      for (std::uint32_t c = 0; c < b.channels; ++c, ++k) {
        const std::size_t at = (f * b.channels + c) * 4;
        if (k < width && b.data && at + 4 <= b.bytes)
          out[f * width + k] = toSample(static_cast<const float*>(b.data)[f * b.channels + c]);
      }
  }
  return out;
}

TEST(ConvertCycle, MatchesPerSampleInterleavingForEveryLayoutAndLength) {
  // Ordinary values with the awkward ones mixed in, so that every vector path
  // meets NaN, the infinities and the clamp bounds.
  const float inf = std::numeric_limits<float>::infinity();
  const float awkward[] = {std::nanf(""), inf, -inf, 1.0f, -1.0f, 0.99999994f, -0.0f, 3.0f, -3.0f};
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
  auto dist = [&](std::mt19937& g) { return g() % 5 == 0 ? awkward[g() % std::size(awkward)] : uniform(g); };
  const std::vector<std::vector<std::uint32_t>> layouts = {{2}, {1}, {2, 1}, {1, 2}, {2, 2, 1}, {2, 1, 1}, {2, 1, 2}, {3}, {0, 2, 1}, {6}};
  for (const auto& layout : layouts) {
    for (std::size_t frames : {0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 31, 33, 64, 100, 513}) {
      std::vector<std::vector<float>> data;
      std::vector<AudioBuffer> list;
      std::size_t width = 0;
      for (auto ch : layout) {
        auto& d = data.emplace_back(std::max<std::size_t>(frames * std::max(ch, 1u), 1));
        for (auto& s : d) s = dist(rng);
        width += ch;
      }
      for (std::size_t i = 0; i < layout.size(); ++i)
        list.push_back({layout[i], static_cast<std::uint32_t>(frames * std::max(layout[i], 1u) * 4), data[i].data()});
      if (width == 0) continue;
      std::vector<std::int16_t> out(frames * width + 1, 0x7777);
      convertCycle(list, static_cast<std::uint16_t>(width), frameCount(list), out.data());
      EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.end() - 1), reference(list, width, frames))
          << "layout of " << layout.size() << " buffers, " << frames << " frames";
      EXPECT_EQ(out.back(), 0x7777) << "wrote past the block";
    }
  }
}

TEST(ConvertCycle, StereoAndMonoInterleaveLeftRightMic) {
  const float stereo[] = {0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 2.0f, 0.25f, -0.25f};
  const float mono[] = {0.1f, 0.2f, 0.3f, 0.4f};
  const AudioBuffer list[] = {{2, sizeof stereo, stereo}, {1, sizeof mono, mono}};
  std::int16_t out[12];
  convertCycle(list, 3, frameCount(list), out);
  const std::int16_t expected[12] = {16383, -16383, 3276, 32767, -32767, 6553, 0, 32767, 9830, 8191, -8191, 13106};
  EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(expected)));
}

// Frames keep exactly `width` samples whatever the buffers hold.
TEST(ConvertCycle, MissingSamplesAreSilentAndExtraChannelsDropped) {
  const float stereo[] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};  // 3 frames
  const float shortMono[] = {-0.5f};                            // 1 frame of 3
  const float mono[] = {0.25f, 0.25f, 0.25f};
  struct Case {
    const char* what;
    std::vector<AudioBuffer> list;
    std::uint16_t width;
    std::vector<std::int16_t> out;
  };
  const Case cases[] = {
      {"short second buffer",
       {{2, sizeof stereo, stereo}, {1, sizeof shortMono, shortMono}},
       3,
       {16383, 16383, -16383, 16383, 16383, 0, 16383, 16383, 0}},
      {"second buffer without data",
       {{2, sizeof stereo, stereo}, {1, 12, nullptr}},
       3,
       {16383, 16383, 0, 16383, 16383, 0, 16383, 16383, 0}},
      {"first buffer without data",
       {{2, sizeof stereo, nullptr}, {1, sizeof mono, mono}},
       3,
       {0, 0, 8191, 0, 0, 8191, 0, 0, 8191}},
      {"narrower than the header",
       {{2, sizeof stereo, stereo}},
       3,
       {16383, 16383, 0, 16383, 16383, 0, 16383, 16383, 0}},
      {"wider than the header",
       {{2, sizeof stereo, stereo}, {1, sizeof mono, mono}},
       2,
       {16383, 16383, 16383, 16383, 16383, 16383}},
      {"wider, cut inside a buffer",
       {{1, sizeof mono, mono}, {2, sizeof stereo, stereo}},
       2,
       {8191, 16383, 8191, 16383, 8191, 16383}},
      {"first buffer declares no channels but has bytes",
       {{0, 12, stereo}, {1, sizeof mono, mono}},
       1,
       {8191, 8191, 8191}},
  };
  for (const auto& c : cases) {
    const std::size_t frames = frameCount(c.list);
    std::vector<std::int16_t> out(frames * c.width, 0x7777);
    convertCycle(c.list, c.width, frames, out.data());
    EXPECT_EQ(out, c.out) << c.what;
  }
}

}  // namespace
}  // namespace tapwell
