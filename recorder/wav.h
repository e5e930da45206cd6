// RIFF/WAVE 16-bit PCM with the canonical 44-byte header: written once when
// the first audio arrives, sizes patched in place at the end.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>

namespace tapwell {

inline constexpr std::size_t kHeaderBytes = 44;

// The integer's bytes, low byte first, as many as its width.
template <std::unsigned_integral T>
constexpr std::array<std::uint8_t, sizeof(T)> le(T value) {
  std::array<std::uint8_t, sizeof(T)> out{};
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// The header's sample-rate field: truncated toward zero. Rates the field
// cannot hold saturate instead of wrapping.
std::uint32_t rateField(double sampleRate);

// The 44-byte header with both size fields 0.
std::array<std::uint8_t, kHeaderBytes> wavHeader(std::uint16_t channels, double sampleRate);

// The two size fields for a data length. They saturate at the 32-bit
// maximum so that a recording past 4 GiB never declares a wrapped size.
struct SizeFields {
  std::uint32_t riff;  // offset 4: everything after the field itself
  std::uint32_t data;  // offset 40
};
SizeFields sizeFields(std::uint64_t dataBytes);

// Low-level file writes. `error` is the errno of the first failure (0 for
// none); `written` counts the bytes that reached the file before it.
struct WriteResult {
  std::size_t written = 0;
  int error = 0;
};
WriteResult writeAll(int fd, const void* data, std::size_t size);

// Writes the header at the current position (offset 0 of a fresh file).
std::expected<void, int> writeHeader(int fd, std::uint16_t channels, double sampleRate);

// Seeks to 4 and 40 and writes the two size fields.
std::expected<void, int> patchSizes(int fd, std::uint64_t dataBytes);

}  // namespace tapwell
