#include "framework/os/utf8.h"

#include <cstddef>
#include <cstdint>

namespace framework::os {

namespace {

// Length of the well-formed sequence at the start of s, or 0.
std::size_t sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool validUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = sequence(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossyUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (std::size_t n = sequence(bytes)) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the lead byte and any continuation bytes that belonged to it.
    std::size_t skip = 1;
    while (skip < bytes.size() && skip < 4 && (static_cast<std::uint8_t>(bytes[skip]) & 0xC0) == 0x80) ++skip;
    bytes.remove_prefix(skip);
  }
  return out;
}

}  // namespace framework::os
