#include "framework/os/bundle_info.h"

#include <system_error>

#include "framework/os/bundle_info_platform.h"

namespace framework::os {

std::expected<BundleInfo, std::string> readBundleInfo(const std::filesystem::path& bundle) {
  const auto info = bundle / "Contents/Info.plist";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(info, ec)) return std::unexpected("no Info.plist in " + bundle.string());
  return detail::readInfoPlist(bundle, info);
}

}  // namespace framework::os
