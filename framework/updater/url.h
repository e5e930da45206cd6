// URL parsing on libcurl's URL API: the one place that decides what counts
// as an absolute URL and how its text is normalised.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace framework::updater {

struct ParsedUrl {
  std::string text;    // normalised text; "{" and "}" as "%7B" and "%7D"
  std::string scheme;  // lower case
};

// Absolute URLs only; any scheme is accepted here, callers decide which they take.
std::expected<ParsedUrl, std::string> parseUrl(std::string_view text);

}  // namespace framework::updater
