// The WAV writer: header fields, sizes patched at the end, and the limits of
// the 32-bit fields.
#include "recorder/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/recorder/test_util.h"

namespace tapwell {
namespace {

using testsupport::fromHex;
using testsupport::readBytes;
using testsupport::TempDir;

TEST(Le, BytesLowFirstAtTheIntegersWidth) {
  EXPECT_EQ(le(std::uint16_t{1}), (std::array<std::uint8_t, 2>{0x01, 0x00}));
  EXPECT_EQ(le(std::uint32_t{16}), (std::array<std::uint8_t, 4>{0x10, 0x00, 0x00, 0x00}));
  EXPECT_EQ(le(std::uint32_t{0x12345678}), (std::array<std::uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(le(std::uint16_t{0xBEEF}), (std::array<std::uint8_t, 2>{0xEF, 0xBE}));
}

TEST(WavHeader, ThreeChannels44100BeforeThePatch) {
  const auto h = wavHeader(3, 44100.0);
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
            fromHex("52 49 46 46 00 00 00 00 57 41 56 45 66 6d 74 20 10 00 00 00 01 00 03 00 44 ac 00 00 "
                    "98 09 04 00 06 00 10 00 64 61 74 61 00 00 00 00"));
}

TEST(WavHeader, FractionalRateIsTruncatedAndByteRateUsesTheTruncatedValue) {
  const auto h = wavHeader(2, 44100.9);
  const std::vector<std::uint8_t> bytes(h.begin(), h.end());
  EXPECT_EQ(testsupport::u32At(bytes, 24), 44100u);
  EXPECT_EQ(testsupport::u32At(bytes, 28), 44100u * 2 * 2);
}

TEST(WavHeader, OutOfRangeValuesSaturateInsteadOfWrapping) {
  const auto h = wavHeader(32767, 1e12);
  const std::vector<std::uint8_t> bytes(h.begin(), h.end());
  EXPECT_EQ(testsupport::u32At(bytes, 24), 0xFFFFFFFFu);
  EXPECT_EQ(testsupport::u32At(bytes, 28), 0xFFFFFFFFu);
  EXPECT_EQ(testsupport::u16At(bytes, 32), 65534u);
  EXPECT_EQ(rateField(std::numeric_limits<double>::infinity()), 0xFFFFFFFFu);
}

TEST(SizeFields, ExactBelowTheBoundSaturatingAbove) {
  struct Case {
    std::uint64_t data;
    std::uint32_t riff, size;
  };
  const Case cases[] = {
      {0, 36, 0},
      {192000, 192036, 192000},
      {4294967259ull, 4294967295u, 4294967259u},  // the last length whose RIFF size fits
      {4294967260ull, 4294967295u, 4294967260u},
      {4294967295ull, 4294967295u, 4294967295u},
      {(1ull << 32) + 1000, 4294967295u, 4294967295u},
  };
  for (const auto& c : cases) {
    const auto f = sizeFields(c.data);
    EXPECT_EQ(f.riff, c.riff) << c.data;
    EXPECT_EQ(f.data, c.size) << c.data;
  }
}

TEST(WavFile, HeaderDataAndPatchGiveTheCanonicalFile) {
  TempDir dir;
  const auto path = dir / "one-second.wav";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeHeader(fd, 2, 48000.0));
  const std::vector<std::uint8_t> data(192000, 0x5A);
  ASSERT_EQ(writeAll(fd, data.data(), data.size()).error, 0);
  ASSERT_TRUE(patchSizes(fd, data.size()));
  ::close(fd);

  const auto bytes = readBytes(path);
  ASSERT_EQ(bytes.size(), 192044u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44),
            fromHex("52 49 46 46 24 ee 02 00 57 41 56 45 66 6d 74 20 10 00 00 00 01 00 02 00 80 bb 00 00 "
                    "00 ee 02 00 04 00 10 00 64 61 74 61 00 ee 02 00"));
  EXPECT_EQ(testsupport::u32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(testsupport::u32At(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(bytes.back(), 0x5A);  // the patch touched nothing behind the header
}

TEST(WavFile, WriteFailuresComeBackAsErrno) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const auto header = writeHeader(fd, 2, 48000.0);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), ENOSPC);
  ::close(fd);

  const auto r = writeAll(-1, "x", 1);
  EXPECT_EQ(r.error, EBADF);
  EXPECT_EQ(r.written, 0u);
}

}  // namespace
}  // namespace tapwell
