#include "framework/bridge/acl.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <curl/curl.h>

namespace framework::bridge {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when the URL names none
  std::string path;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<UrlParts> split(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  UrlParts p;
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  p.port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  p.path = part(url.get(), CURLUPART_PATH).value_or("/");
  return p;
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
