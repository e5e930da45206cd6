#include "recorder/wav.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace tapwell {

namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

template <std::unsigned_integral T>
void put(std::array<std::uint8_t, kHeaderBytes>& h, std::size_t offset, T value) {
  const auto bytes = le(value);
  std::copy(bytes.begin(), bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(offset));
}

void putTag(std::array<std::uint8_t, kHeaderBytes>& h, std::size_t offset, const char (&tag)[5]) {
  std::memcpy(h.data() + offset, tag, 4);
}

std::expected<void, int> writeAt(int fd, off_t offset, std::uint32_t value) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(errno);
  const auto bytes = le(value);
  const auto r = writeAll(fd, bytes.data(), bytes.size());
  if (r.error != 0) return std::unexpected(r.error);
  return {};
}

}  // namespace

std::uint32_t rateField(double sampleRate) {
  if (!(sampleRate > 0)) return 0;
  if (sampleRate >= 4294967295.0) return kMax32;
  return static_cast<std::uint32_t>(sampleRate);
}

std::array<std::uint8_t, kHeaderBytes> wavHeader(std::uint16_t channels, double sampleRate) {
  const std::uint32_t rate = rateField(sampleRate);
  // Computed wide and saturated: a value the field cannot hold is never wrapped.
  const std::uint64_t byteRate = std::min<std::uint64_t>(std::uint64_t{rate} * channels * 2, kMax32);
  const std::uint32_t align = std::min<std::uint32_t>(std::uint32_t{channels} * 2, 0xFFFF);

  std::array<std::uint8_t, kHeaderBytes> h{};
  putTag(h, 0, "RIFF");
  put<std::uint32_t>(h, 4, 0);
  putTag(h, 8, "WAVE");
  putTag(h, 12, "fmt ");
  put<std::uint32_t>(h, 16, 16);
  put<std::uint16_t>(h, 20, 1);
  put<std::uint16_t>(h, 22, channels);
  put<std::uint32_t>(h, 24, rate);
  put<std::uint32_t>(h, 28, static_cast<std::uint32_t>(byteRate));
  put<std::uint16_t>(h, 32, static_cast<std::uint16_t>(align));
  put<std::uint16_t>(h, 34, 16);
  putTag(h, 36, "data");
  put<std::uint32_t>(h, 40, 0);
  return h;
}

SizeFields sizeFields(std::uint64_t dataBytes) {
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes + 36, kMax32)),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, kMax32))};
}

WriteResult writeAll(int fd, const void* data, std::size_t size) {
  WriteResult r;
  const auto* p = static_cast<const std::uint8_t*>(data);
  do {
    const ssize_t n = ::write(fd, p + r.written, size - r.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    if (n == 0 && size > r.written) {  // no progress and no reason given
      r.error = EIO;
      return r;
    }
    r.written += static_cast<std::size_t>(n);
  } while (r.written < size);
  return r;
}

std::expected<void, int> writeHeader(int fd, std::uint16_t channels, double sampleRate) {
  const auto h = wavHeader(channels, sampleRate);
  const auto r = writeAll(fd, h.data(), h.size());
  if (r.error != 0) return std::unexpected(r.error);
  return {};
}

std::expected<void, int> patchSizes(int fd, std::uint64_t dataBytes) {
  const auto f = sizeFields(dataBytes);
  if (auto r = writeAt(fd, 4, f.riff); !r) return r;
  return writeAt(fd, 40, f.data);
}

}  // namespace tapwell
