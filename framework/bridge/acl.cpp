#include "framework/bridge/acl.h"

#include <fnmatch.h>

#include <algorithm>
#include <optional>

#include "framework/url/url.h"

namespace framework::bridge {
namespace {

// The parts that decide an origin; none for text that is no URL or names no host.
std::optional<ParsedUrl> split(std::string_view text) {
  auto url = parseUrl(text);
  if (!url || url->host.empty()) return std::nullopt;
  return std::move(*url);
}

bool underPath(std::string_view path, std::string_view base) {
  if (base.empty() || base == "/") return true;
  if (!path.starts_with(base)) return false;
  // "/app" covers "/app" and "/app/x" but not "/apple".
  return base.back() == '/' || path.size() == base.size() || path[base.size()] == '/';
}

bool entryMatches(const GrantEntry& e, const Origin& origin, std::string_view window,
                  std::string_view webview) {
  auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const std::string& p) { return globMatch(p, label); });
  };
  if (!any(e.windows, window) && !any(e.webviews, webview)) return false;
  if (e.local) return origin.local;
  return !origin.local && globMatch(e.remoteUrlPattern, origin.url);
}

}  // namespace

std::string localOrigin() { return std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/"; }

Origin originOf(std::string_view pageUrl, std::string_view baseUrl) {
  Origin o{.local = false, .url = std::string(pageUrl)};
  // WebKit writes the URLs it reports in one form; any other spelling that a
  // URL parser might fold into the asset origin (other case, escapes, user
  // info, a missing slash) is another origin to WebKit, so it is to us.
  if (pageUrl.starts_with(localOrigin())) {
    o.local = pageUrl.find('\0') == std::string_view::npos;
    return o;
  }
  auto page = split(pageUrl);
  if (!page || page->scheme == kAssetScheme) return o;
  if (auto base = split(baseUrl)) {
    o.local = page->scheme == base->scheme && page->host == base->host && page->port == base->port &&
              underPath(page->path, base->path);
  }
  return o;
}

std::optional<std::vector<std::string>> grantablePrefixes(const PermissionSet& set, std::string_view window,
                                                          std::string_view webview, std::string_view baseUrl) {
  auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const std::string& p) { return globMatch(p, label); });
  };
  bool local = false;
  for (const auto& [key, entries] : set.allowed)
    for (const auto& e : entries) {
      if (!any(e.windows, window) && !any(e.webviews, webview)) continue;
      if (!e.local) return std::nullopt;
      local = true;
    }
  std::vector<std::string> prefixes;
  if (!local) return prefixes;
  prefixes.push_back(localOrigin());
  if (!baseUrl.empty() && baseUrl != localOrigin()) prefixes.emplace_back(baseUrl);
  return prefixes;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::expected<std::vector<GrantEntry>, std::string> decide(const PermissionSet& set, std::string_view key,
                                                           const Origin& origin, std::string_view window,
                                                           std::string_view webview) {
  if (auto d = set.denied.find(std::string(key)); d != set.denied.end()) {
    for (const auto& e : d->second)
      if (entryMatches(e, origin, window, webview)) return std::unexpected(refusal(key));
  }
  auto a = set.allowed.find(std::string(key));
  if (a == set.allowed.end()) return std::unexpected(refusal(key));
  std::vector<GrantEntry> matching;
  for (const auto& e : a->second)
    if (entryMatches(e, origin, window, webview)) matching.push_back(e);
  if (matching.empty()) return std::unexpected(refusal(key));
  return matching;
}

}  // namespace framework::bridge
