// libFuzzer target: minisign key and signature files, and the strict Base64
// that carries them. Whatever is accepted must be exactly what an encoder
// would write back.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "framework/updater/minisign.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string encode(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Strict Base64: only canonical text decodes, so it round-trips exactly.
  if (auto raw = framework::updater::decodeBase64Strict(text)) require(encode(*raw) == text);

  if (auto key = framework::updater::parsePublicKeyFile(text)) {
    (void)key;
    require(text.find('\n') != std::string_view::npos);
  }
  if (auto sig = framework::updater::parseSignatureFile(text)) {
    const std::string_view algorithm(sig->algorithm.data(), 2);
    require(algorithm == "ED" || algorithm == "Ed");
    require(sig->trustedComment.find('\n') == std::string::npos);
    (void)framework::updater::trustedVersion(sig->trustedComment);
  }

  // The whole verification as the installer runs it: the input split into a
  // signature text and a key text, over a fixed message.
  const auto cut = text.find('\0');
  if (cut != std::string_view::npos) {
    static const std::uint8_t message[] = {'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e'};
    auto r = framework::updater::verifyMinisign(std::span(message), text.substr(0, cut), text.substr(cut + 1));
    (void)r;
  }
  return 0;
}
