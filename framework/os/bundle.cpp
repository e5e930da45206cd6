#include "framework/os/bundle.h"

#include "framework/os/bundle_info.h"

namespace framework::os {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> bundleRoot(const fs::path& exe) {
  const fs::path macos = exe.lexically_normal().parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  const std::string name = bundle.filename().string();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || name.size() <= 4 || !name.ends_with(".app"))
    return std::unexpected("the executable \"" + exe.string() + "\" does not lie in a bundle's Contents/MacOS");
  return bundle;
}

std::optional<fs::path> resourceDir(const fs::path& exe) {
  auto root = bundleRoot(exe);
  if (!root) return std::nullopt;
  return *root / "Contents/Resources";
}

fs::path relaunchTarget(const fs::path& exe) {
  auto root = bundleRoot(exe);
  if (!root) return exe;
  auto info = readBundleInfo(*root);
  if (!info || !info->executable || !isPlainFileName(*info->executable)) return exe;
  return *root / "Contents/MacOS" / *info->executable;
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace framework::os
