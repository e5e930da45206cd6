#include "framework/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "framework/base/expected.h"
#include "framework/os/utf8.h"

namespace framework::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits a file into lines ended by "\n"; a final line without one is kept.
// A "\r" before the line feed is tolerated as minisign itself does.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
void take(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

}  // namespace

std::expected<std::string, std::string> decodeBase64Strict(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");
  // libsodium's decoder lets some bytes past ASCII through as if they were
  // letters, so the alphabet is checked here first.
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return std::unexpected("invalid Base64 text");
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No ignore set and no end pointer: every character must be part of the
  // encoding; libsodium also rejects non-zero padding bits and wrong padding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("invalid Base64 text");
  out.resize(len);
  return out;
}

std::expected<MinisignPublicKey, std::string> parsePublicKeyFile(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 2 || !ls[0].starts_with(kUntrusted))
    return std::unexpected("not a minisign public key");
  auto raw = decodeBase64Strict(ls[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected("not a minisign public key");
  MinisignPublicKey key;
  take(key.keyId, std::string_view(*raw).substr(2));
  take(key.key, std::string_view(*raw).substr(10));
  return key;
}

std::expected<MinisignSignature, std::string> parseSignatureFile(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return std::unexpected("not a minisign signature");
  auto raw = decodeBase64Strict(ls[1]);
  auto global = decodeBase64Strict(ls[3]);
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return std::unexpected("not a minisign signature");
  MinisignSignature sig;
  sig.algorithm = {(*raw)[0], (*raw)[1]};
  if (std::string_view(sig.algorithm.data(), 2) != "ED" &&
      std::string_view(sig.algorithm.data(), 2) != "Ed")
    return std::unexpected("unsupported signature algorithm");
  take(sig.keyId, std::string_view(*raw).substr(2));
  take(sig.signature, std::string_view(*raw).substr(10));
  sig.trustedComment = std::string(ls[2].substr(kTrusted.size()));
  take(sig.globalSignature, *global);
  return sig;
}

std::expected<std::string, std::string> verifyMinisign(std::span<const std::uint8_t> data,
                                                std::string_view signatureText,
                                                std::string_view publicKeyText) {
  const std::string keyFile = TRY(withContext(decodeBase64Strict(publicKeyText), "public key: "));
  if (!os::validUtf8(keyFile)) return std::unexpected("public key is not UTF-8 text");
  const auto key = TRY(parsePublicKeyFile(keyFile));

  const std::string sigFile = TRY(withContext(decodeBase64Strict(signatureText), "signature: "));
  if (!os::validUtf8(sigFile)) return std::unexpected("signature is not UTF-8 text");
  auto sig = TRY(parseSignatureFile(sigFile));

  if (sig.keyId != key.keyId)
    return std::unexpected("the package was signed with another key");

  bool ok;
  if (sig.algorithm[1] == 'D') {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                     key.key.data()) == 0;
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(),
                                     key.key.data()) == 0;
  }
  if (!ok) return std::unexpected("signature verification failed");

  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return std::unexpected("trusted comment verification failed");
  return std::move(sig.trustedComment);
}

std::optional<std::string_view> trustedField(std::string_view comment, std::string_view name) {
  const std::string field = std::string(name) + ":";
  for (std::size_t at = comment.find(field); at != std::string_view::npos; at = comment.find(field, at + 1)) {
    if (at != 0 && comment[at - 1] != ' ' && comment[at - 1] != '\t') continue;
    auto value = comment.substr(at + field.size());
    return value.substr(0, value.find_first_of(" \t"));
  }
  return std::nullopt;
}

std::optional<std::string_view> trustedVersion(std::string_view comment) { return trustedField(comment, "version"); }

}  // namespace framework::updater
