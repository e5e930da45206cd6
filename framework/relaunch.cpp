#include "relaunch.h"

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "updater/bundle_info.h"

extern char** environ;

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
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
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
