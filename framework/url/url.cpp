#include "framework/url/url.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <curl/curl.h>

namespace framework {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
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

// curl leaves some characters raw that a URL's normalised text writes
// percent-encoded ("{" as "%7B", and so on); encode them after the authority.
std::string encodeRaw(std::string text) {
  std::size_t start = text.find("://");
  start = start == std::string::npos ? 0 : text.find_first_of("/?#", start + 3);
  if (start == std::string::npos) return text;
  std::string out = text.substr(0, start);
  for (std::size_t i = start; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  // curl_url_set takes a C string; a NUL inside would silently cut the URL short.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("invalid URL: contains a NUL byte");
  std::string owned(text);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected("invalid URL \"" + owned + "\": " + curl_url_strerror(rc));
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK)
    return std::unexpected("invalid URL \"" + owned + "\": " + curl_url_strerror(rc));
  std::unique_ptr<char, CurlFree> full(raw);
  raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0); rc != CURLUE_OK)
    return std::unexpected("invalid URL \"" + owned + "\": " + curl_url_strerror(rc));
  std::unique_ptr<char, CurlFree> scheme(raw);
  return ParsedUrl{
      .text = encodeRaw(full.get()),
      .scheme = scheme.get(),
      .host = lower(part(url.get(), CURLUPART_HOST).value_or("")),
      .port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""),
      .path = part(url.get(), CURLUPART_PATH).value_or("/"),
  };
}

}  // namespace framework
