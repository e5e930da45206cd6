#include "framework/updater/rfc3339.h"

namespace framework::updater {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::expected<DateTime, std::string> DateTime::parse(std::string_view s) {
  auto fail = [&] { return std::unexpected("not an RFC 3339 date-time: \"" + std::string(s) + "\""); };
  DateTime d;
  // full-date "T" partial-time time-offset; "T" and "Z" may be lower case.
  if (!digits(s, 0, 4, d.year) || !at(s, 4, '-') || !digits(s, 5, 2, d.month) || !at(s, 7, '-') ||
      !digits(s, 8, 2, d.day))
    return fail();
  if (!(at(s, 10, 'T') || at(s, 10, 't'))) return fail();
  if (!digits(s, 11, 2, d.hour) || !at(s, 13, ':') || !digits(s, 14, 2, d.minute) || !at(s, 16, ':') ||
      !digits(s, 17, 2, d.second))
    return fail();
  std::size_t pos = 19;
  if (at(s, pos, '.')) {
    ++pos;
    std::size_t start = pos;
    std::uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      d.nanosecond += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail();
  }
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    int oh = 0, om = 0;
    bool east = s[pos] == '+';
    if (!digits(s, pos + 1, 2, oh) || !at(s, pos + 3, ':') || !digits(s, pos + 4, 2, om)) return fail();
    if (oh > 23 || om > 59) return fail();
    d.offsetMinutes = (east ? 1 : -1) * (oh * 60 + om);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > daysInMonth(d.year, d.month)) return fail();
  // Second 60 is a leap second.
  if (d.hour > 23 || d.minute > 59 || d.second > 60) return fail();
  d.text = std::string(s);
  return d;
}

}  // namespace framework::updater
