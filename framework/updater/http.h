// The HTTP client of the self-update facility (check and download), on
// libcurl: HTTPS only, redirects included, verified against the system trust
// store with host-name checking, no compressed encoding asked for. A stalled
// transfer ends; one that keeps moving has no time limit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::updater::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A response body as it arrived. Grown with realloc, so a large body is
// remapped rather than copied when it outgrows its room, and never
// zero-filled; a body announced with a Content-Length is written once into
// room made for it.
class Body {
 public:
  Body() = default;
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_};
  }

  // Room for `total` bytes in all; false when there is not enough memory.
  bool reserve(std::size_t total);
  // False when there is not enough memory; the body is then unchanged.
  bool append(const char* bytes, std::size_t count);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t faulted_ = 0;  // bytes from the start already backed by memory
};

struct Response {
  long status = 0;
  std::string reason;  // as the server sent it; the standard phrase when it sent none
  Headers headers;     // of the final response, in order received
  Body body;
  // Set when the status arrived but the body could not be read in full.
  std::optional<std::string> bodyError;
};

// Called for every piece of the body: its size, and the announced
// Content-Length if any.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> contentLength)>;

// A server that answers nothing, or a trickle, would otherwise hold the
// update for the whole session: a transfer slower than `lowSpeedBytes` a
// second for `lowSpeedSeconds` fails, and so does a connection (TLS
// handshake included) not made within `connectSeconds`.
struct Limits {
  long lowSpeedBytes = 1024;
  long lowSpeedSeconds = 60;
  long connectSeconds = 30;
};

struct Options {
  // PEM file of one more trusted root, trusted besides the system store.
  // Defaults to the extra-root build setting (empty: none).
  std::string extraCaFile = std::string(buildExtraCaFile());
  ChunkCallback onChunk;
  // A longer body (or a longer announced Content-Length) ends the transfer
  // with bodyError set; none: no limit.
  std::optional<std::uint64_t> maxBody;
  Limits limits;

  static std::string_view buildExtraCaFile();
};

// "<client name>-updater/<version>", sent with every request unless the caller
// gives its own User-Agent header.
std::string userAgent();

// Case-insensitive header-name lookup.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// The standard reason phrase of a status code ("" when unknown).
std::string_view standardReason(long status);

// GET without a body. Fails when no response status arrives (no connection,
// TLS failure, connection lost early); a transfer that breaks later yields
// the response with bodyError set.
std::expected<Response, std::string> get(const std::string& url, const Headers& headers, const Options& options = {});

}  // namespace framework::updater::http
