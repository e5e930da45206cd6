#include "framework/context/context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace framework {

namespace {

// Streams the whole input through the decoder; nothing if it is not one
// complete Brotli stream.
std::optional<std::string> inflate(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  std::uint8_t chunk[16384];
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was stored.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> Assets::get(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return std::nullopt;
  return inflate(it->brotli, it->brotliSize);
}

std::vector<std::string> Assets::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

}  // namespace framework
