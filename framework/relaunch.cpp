#include "relaunch.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "startup.h"

namespace framework {

namespace fs = std::filesystem;

namespace {

// The <string> that follows <key>CFBundleExecutable</key> in an XML plist.
std::optional<std::string> bundleExecutable(const fs::path& plist) {
  std::ifstream in(plist, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  static const std::regex entry(R"(<key>\s*CFBundleExecutable\s*</key>\s*<string>\s*([^<]*?)\s*</string>)");
  std::smatch m;
  const std::string body = text.str();
  if (!std::regex_search(body, m, entry)) return std::nullopt;
  std::string name = m[1].str();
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
