#include "relaunch.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "startup.h"
#include "updater/bundle_info.h"

namespace framework {

namespace fs = std::filesystem;

namespace {

// CFBundleExecutable of the bundle whose Contents folder holds `plist`.
std::optional<std::string> bundleExecutable(const fs::path& plist) {
  auto info = updater::readBundleInfo(plist.parent_path().parent_path());
  if (!info || !info->executable) return std::nullopt;
  std::string name = *info->executable;
  // Only a plain file name inside Contents/MacOS.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace

fs::path relaunchTarget(const fs::path& exe) {
  fs::path macos = exe.parent_path();
  if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return exe;
  if (auto name = bundleExecutable(macos.parent_path() / "Info.plist")) return macos / *name;
  return exe;
}

std::expected<void, std::string> startDetached(const fs::path& program, const std::vector<std::string>& args) {
  // The new instance starts as this one was started: with the environment
  // from before the toolkit added to it, and none of its signal state.
  auto started = startChild({.program = program.string(), .args = args, .env = launchEnvironment()});
  if (!started) return std::unexpected(std::string(std::strerror(started.error())));
  return {};
}

std::vector<std::string> currentArgs() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace framework
