// What a bundle's Contents/Info.plist says about it, read with the system's
// property-list reader (XML and binary alike).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace framework::os {

struct BundleInfo {
  std::optional<std::string> executable;    // CFBundleExecutable
  std::optional<std::string> shortVersion;  // CFBundleShortVersionString
};

// Reads `bundle`/Contents/Info.plist; fails when it is missing, too large
// or not a property list with a dictionary at its top. A key that is absent
// or not a string leaves its field empty.
std::expected<BundleInfo, std::string> readBundleInfo(const std::filesystem::path& bundle);

}  // namespace framework::os
