// Minisign signature verification over bytes held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace framework::updater {

// Standard Base64 with canonical padding; anything else (line feeds included)
// is rejected.
std::expected<std::string, std::string> decodeBase64Strict(std::string_view text);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<char, 2> algorithm{};  // "ED" (prehashed) or "Ed" (legacy)
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;  // text after "trusted comment: "
  std::array<std::uint8_t, 64> globalSignature{};
};

// The decoded texts of a minisign .pub and .minisig file.
std::expected<MinisignPublicKey, std::string> parsePublicKeyFile(std::string_view text);
std::expected<MinisignSignature, std::string> parseSignatureFile(std::string_view text);

// `signatureText` and `publicKeyText` are Base64 of the file texts, as the
// update manifest and the build setting carry them. Yields the verified
// trusted comment.
std::expected<std::string, std::string> verifyMinisign(std::span<const std::uint8_t> data,
                                                std::string_view signatureText,
                                                std::string_view publicKeyText);

// The value of a "NAME:" field of a trusted comment ("file:x version:1.2.3
// platform:linux-x86_64-app"), as our publisher writes it; nothing when there
// is none.
std::optional<std::string_view> trustedField(std::string_view trustedComment, std::string_view name);
std::optional<std::string_view> trustedVersion(std::string_view trustedComment);

}  // namespace framework::updater
