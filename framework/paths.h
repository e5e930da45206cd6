// Where the application finds its resources and keeps its per-user data.
// Pure functions so both platforms' rules are testable anywhere.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

enum class Platform { MacOS, Linux };

Platform currentPlatform();

// Contents/Resources when exe sits in a Contents/MacOS folder; nothing
// otherwise (a loose build has no resources of its own).
std::optional<std::filesystem::path> resourceDirFor(const std::filesystem::path& exe);

// macOS: home/Library/Application Support/identifier.
// Linux: $XDG_DATA_HOME (absolute only) else home/.local/share, then identifier.
std::expected<std::filesystem::path, std::string> appDataDirFor(
    Platform platform, const std::optional<std::string>& home,
    const std::optional<std::string>& xdgDataHome, std::string_view identifier);

// The running executable, symlinks resolved.
std::expected<std::filesystem::path, std::string> currentExe();
// $HOME, else the password database; nothing when neither names a folder.
std::optional<std::string> homeDir();

}  // namespace framework
