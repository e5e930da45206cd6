// Where the user's folders are: home, and the per-user application data
// folder under each system's rule. Pure where it can be, so both systems'
// rules are testable anywhere.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace framework::os {

enum class Platform { MacOS, Linux };

Platform currentPlatform();

// $HOME, else the password database; nothing when neither names a folder.
std::optional<std::string> homeDir();

// macOS: home/Library/Application Support/identifier.
// Linux: $XDG_DATA_HOME (absolute only) else home/.local/share, then identifier.
std::expected<std::filesystem::path, std::string> appDataDirFor(
    Platform platform, const std::optional<std::string>& home,
    const std::optional<std::string>& xdgDataHome, std::string_view identifier);

}  // namespace framework::os
