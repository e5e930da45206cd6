// Writes a byte array as a C++ source file for the embedding tools.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tools {

// Defines `extern const std::uint8_t NAME[]` and `extern const std::size_t
// NAME_size` in namespace `ns`; `extra` is added verbatim inside it.
std::expected<void, std::string> writeArray(const std::filesystem::path& out, std::string_view ns,
                                            std::string_view name,
                                            std::span<const std::uint8_t> bytes,
                                            std::string_view extra = {});

std::expected<std::string, std::string> readFile(const std::filesystem::path& in);

}  // namespace tools
