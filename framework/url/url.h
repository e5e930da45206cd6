// URL parsing on libcurl's URL API: the one place that decides what counts
// as an absolute URL, how its text is normalised and what its parts are.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace framework {

struct ParsedUrl {
  std::string text;    // normalised text; "{" and "}" as "%7B" and "%7D"
  std::string scheme;  // lower case
  std::string host;    // lower case; empty where the URL names none ("file:///x")
  std::string port;    // the scheme's default where the URL names none; empty where no default is known
  std::string path;    // "/" at least
};

// Absolute URLs only; any scheme is accepted here, callers decide which they take.
std::expected<ParsedUrl, std::string> parseUrl(std::string_view text);

}  // namespace framework
