// The application bundle an executable runs from, on macOS and Linux alike:
// <name>.app/Contents/MacOS/<exe>, Contents/Info.plist, Contents/Resources.
// One rule decides whether an executable is in a bundle; every path below
// follows from it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace framework::os {

// The bundle folder, "<name>.app", when exe lies directly in its
// Contents/MacOS (compared by components, after lexical normalisation);
// otherwise a failure. Outside a bundle nothing may be replaced or read as
// its resources: the executable's own folder could be /usr/bin.
std::expected<std::filesystem::path, std::string> bundleRoot(const std::filesystem::path& exe);

// Contents/Resources of exe's bundle; nothing outside one (a loose build has
// no resources of its own).
std::optional<std::filesystem::path> resourceDir(const std::filesystem::path& exe);

// The executable to start again: the one Contents/Info.plist names under
// CFBundleExecutable when exe runs from a bundle, else exe itself.
std::filesystem::path relaunchTarget(const std::filesystem::path& exe);

// A name that stays inside its folder: not empty, ".", ".." or a path.
bool isPlainFileName(std::string_view name);

}  // namespace framework::os
