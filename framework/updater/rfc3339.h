// RFC 3339 date-times ("2026-01-31T12:00:00Z", "2026-01-31T12:00:00.5+02:00").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace framework::updater {

struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;  // fraction digits beyond nine are dropped
  int offsetMinutes = 0;         // east of UTC; "Z" is 0
  std::string text;              // as given

  static std::expected<DateTime, std::string> parse(std::string_view text);
};

}  // namespace framework::updater
