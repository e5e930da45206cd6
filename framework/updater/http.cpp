#include "framework/updater/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include <curl/curl.h>

#include "framework/base/expected.h"
#include "framework/base/names.h"
#include "framework/updater/platform.h"

namespace framework::updater::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::expected<std::string, std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path);
  return ss.str();
}

// What the header callback learns about the response in progress. Each
// status line starts a new block (interim 1xx answers, followed redirects).
struct Transfer {
  long status = 0;
  std::string reason;
  Headers headers;
  bool headersDone = false;
  std::optional<std::uint64_t> contentLength;
  Body body;
  const ChunkCallback* onChunk = nullptr;
  std::optional<std::uint64_t> maxBody;
  // Why a callback stopped the transfer; nothing may be thrown through curl.
  std::optional<std::string> stopped;
};

// Room made up front for an announced length when no limit bounds it.
constexpr std::uint64_t kUnlimitedRoom = 64 << 20;

std::string tooLarge(std::uint64_t max) {
  return "the response body is larger than " + std::to_string(max) + " bytes";
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept try {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->reason.clear();
    t->headers.clear();
    t->headersDone = false;
    t->contentLength.reset();
    // "HTTP/1.1 404 Not Found"; HTTP/2 has no reason phrase.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    auto sp = rest.find(' ');
    std::string_view code = trim(rest.substr(0, sp));
    for (char c : code) t->status = c >= '0' && c <= '9' ? t->status * 10 + (c - '0') : t->status;
    if (sp != std::string_view::npos) t->reason = std::string(trim(rest.substr(sp + 1)));
  } else if (trim(line).empty()) {
    t->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (equalsIgnoreCase(name, "content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc{} && end == value.data() + value.size()) t->contentLength = n;
    }
    t->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
} catch (...) {
  static_cast<Transfer*>(user)->stopped = "out of memory reading the response headers";
  return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept try {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->maxBody) {
    // An announced length over the limit stops before anything is kept.
    if ((t->contentLength && *t->contentLength > *t->maxBody) || t->body.size() + n > *t->maxBody) {
      t->stopped = tooLarge(*t->maxBody);
      return 0;
    }
  }
  // Only the final response's body reaches here (curl skips those of the
  // redirects it follows), so its announced length is the one to make room
  // for: within the limit (checked above), or a bounded guess without one.
  if (t->body.capacity() == 0 && t->contentLength) {
    std::uint64_t room = std::min<std::uint64_t>(*t->contentLength, t->maxBody ? *t->maxBody : kUnlimitedRoom);
    if (!t->body.reserve(static_cast<std::size_t>(room))) throw std::bad_alloc();
  }
  if (!t->body.append(data, n)) throw std::bad_alloc();
  if (t->onChunk && *t->onChunk) (*t->onChunk)(n, t->contentLength);
  return n;
} catch (const std::bad_alloc&) {
  static_cast<Transfer*>(user)->stopped = "out of memory reading the response body";
  return 0;
} catch (...) {
  static_cast<Transfer*>(user)->stopped = "reading the response body failed";
  return 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Body::Body(Body&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      faulted_(std::exchange(other.faulted_, 0)) {}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    faulted_ = std::exchange(other.faulted_, 0);
  }
  return *this;
}

Body::~Body() { std::free(data_); }

bool Body::reserve(std::size_t total) {
  if (total <= capacity_) return true;
  void* grown = std::realloc(data_, total);
  if (!grown) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = total;
  faulted_ = std::min(faulted_, size_);  // a moved block is backed only where written
  platform::bodyAllocated(data_, capacity_);
  return true;
}

bool Body::append(const char* bytes, std::size_t count) {
  if (count > capacity_ - size_) {
    // Without an announced length: doubling keeps the moves few.
    if (count > SIZE_MAX - size_ || !reserve(std::max({size_ + count, capacity_ * 2, std::size_t{16384}})))
      return false;
  }
  faulted_ = platform::bodyGrowing(data_, capacity_, faulted_, size_ + count);
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
  return true;
}

std::string_view Options::buildExtraCaFile() { return UPDATER_EXTRA_CA; }

std::string userAgent() { return std::string(kFrameworkName) + "-updater/" + UPDATER_VERSION; }

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

std::string_view standardReason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::expected<Response, std::string> get(const std::string& url, const Headers& headers, const Options& options) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected("cannot create an HTTP client");
  CURL* h = easy.get();

  Transfer t;
  t.onChunk = &options.onChunk;
  t.maxBody = options.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected("invalid request header \"" + name + "\"");
    std::string line = value.empty() ? name + ";" : name + ": " + value;  // "Name;" sends an empty value
    // On success the list's head stays the same (or is new for the first entry).
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return std::unexpected("out of memory");
    if (head != list.get()) list.reset(head);
  }

  std::string caBlob;
  if (!options.extraCaFile.empty()) {
    // CAINFO_BLOB replaces the default bundle, so both go into it.
    char* systemBundle = nullptr;
    curl_easy_getinfo(h, CURLINFO_CAINFO, &systemBundle);
    if (systemBundle && *systemBundle) {
      auto sys = readFile(systemBundle);
      if (sys) caBlob = *sys + "\n";
    }
    caBlob += TRY(withContext(readFile(options.extraCaFile), "extra trusted root: "));
  }

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // HTTPS end to end: a redirect to cleartext is refused, not followed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.limits.connectSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.limits.lowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.limits.lowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent().c_str());
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (!caBlob.empty()) {
    curl_blob blob{caBlob.data(), caBlob.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  std::string failure;
  if (rc != CURLE_OK) failure = t.stopped ? *t.stopped : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);

  // A redirect whose target could not be fetched counts as no response.
  bool finalStatus = t.headersDone && t.status >= 200 && !(t.status >= 300 && t.status < 400 && findHeader(t.headers, "location"));
  if (rc != CURLE_OK && !finalStatus) return std::unexpected("request to " + url + " failed: " + failure);

  Response r;
  r.status = t.status;
  r.reason = t.reason.empty() ? std::string(standardReason(t.status)) : t.reason;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  if (rc != CURLE_OK) r.bodyError = "reading the response body failed: " + failure;
  return r;
}

}  // namespace framework::updater::http
