// Semantic Versioning 2.0.0: strict parsing, canonical text and precedence
// with a build-metadata tie-break.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  // Strict: MAJOR.MINOR.PATCH[-pre][+build], no leading "v", no leading zeros.
  static std::expected<SemVer, std::string> parse(std::string_view text);
  // MAJOR.MINOR.PATCH, then "-" pre-release, then "+" build metadata.
  std::string text() const;
};

// Precedence per Semantic Versioning; where that is equal, build metadata
// decides (none < some; identifiers compared one by one).
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace framework
