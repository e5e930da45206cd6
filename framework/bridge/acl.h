// The access decision for commands called from pages: which origin a page
// has, and whether the permission set grants a command to it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/names.h"
#include "framework/context/context.h"

namespace framework::bridge {

// Embedded assets are served on this scheme and host: "weft://localhost/".
inline constexpr std::string_view kAssetScheme = kFrameworkName;
inline constexpr std::string_view kAssetHost = "localhost";
std::string localOrigin();

struct Origin {
  bool local = false;
  std::string url;  // the page's URL as given
};

// Local when the page's URL, as WebKit writes it, starts with exactly
// "weft://localhost/", or lies under baseUrl (same scheme, host and port,
// path below the base path). Everything else, including loopback HTTP on any
// port and text that is no URL, is remote.
Origin originOf(std::string_view pageUrl, std::string_view baseUrl);

// The URL prefixes of the pages that some allowed entry could match in this
// window; std::nullopt when a remote entry matches it (then any page might
// be granted something and only decide() can tell).
std::optional<std::vector<std::string>> grantablePrefixes(const PermissionSet& set, std::string_view window,
                                                          std::string_view webview, std::string_view baseUrl);

// Shell-style glob: '*' any run, '?' one character, '[...]' a class.
bool globMatch(std::string_view pattern, std::string_view text);

// The page's answer for a refused call.
std::string refusal(std::string_view key);

// The matching allowed entries (they carry the scopes), or refusal(key).
std::expected<std::vector<GrantEntry>, std::string> decide(
    const PermissionSet& set, std::string_view key, const Origin& origin,
    std::string_view window, std::string_view webview);

}  // namespace framework::bridge
