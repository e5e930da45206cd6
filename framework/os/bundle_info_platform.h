// The property-list reader of each system.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "framework/os/bundle_info.h"

namespace framework::os::detail {

// Reads info, a bundle's Info.plist file that is known to exist.
std::expected<BundleInfo, std::string> readInfoPlist(const std::filesystem::path& bundle,
                                                     const std::filesystem::path& info);

}  // namespace framework::os::detail
