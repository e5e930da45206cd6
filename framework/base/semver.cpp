#include "framework/base/semver.h"

#include <charconv>

#include "framework/base/expected.h"

namespace framework {
namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isIdentChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> parseNumber(std::string_view s, std::string_view what) {
  if (!isDigits(s)) return std::unexpected("invalid " + std::string(what) + " number: \"" + std::string(s) + "\"");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(std::string(what) + " number has a leading zero: \"" + std::string(s) + "\"");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size())
    return std::unexpected(std::string(what) + " number is too large: \"" + std::string(s) + "\"");
  return v;
}

std::expected<std::vector<std::string>, std::string> parseIdentifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const char* kind = pre ? "pre-release" : "build metadata";
    if (!isIdentChars(id))
      return std::unexpected(std::string("invalid ") + kind + " identifier: \"" + std::string(id) + "\"");
    if (pre && id.size() > 1 && id[0] == '0' && isDigits(id))
      return std::unexpected("numeric pre-release identifier has a leading zero: \"" + std::string(id) + "\"");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric texts of any length, leading zeros ignored.
std::strong_ordering compareNumeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = isDigits(a[i]), bn = isDigits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn)
      c = compareNumeric(a[i], b[i]);
    else if (an != bn)
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = TRY(parseIdentifiers(rest.substr(plus + 1), false));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = TRY(parseIdentifiers(rest.substr(dash + 1), true));
    rest = rest.substr(0, dash);
  }
  std::size_t d1 = rest.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected("not a semantic version (expected MAJOR.MINOR.PATCH): \"" + std::string(text) + "\"");
  v.major = TRY(parseNumber(rest.substr(0, d1), "major"));
  v.minor = TRY(parseNumber(rest.substr(d1 + 1, d2 - d1 - 1), "minor"));
  v.patch = TRY(parseNumber(rest.substr(d2 + 1), "patch"));
  return v;
}

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compareIdentifiers(a.pre, b.pre); c != 0) return c;
  return compareIdentifiers(a.build, b.build);
}

}  // namespace framework
