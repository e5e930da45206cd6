// Linux: this process from /proc/self; signal names from the C library.
#include <string.h>

#include <fstream>
#include <system_error>

#include "framework/os/process.h"

namespace framework::os {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> currentExe() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  if (path.empty()) return std::unexpected("unable to read the executable path");
  return path;
}

std::vector<std::string> currentArgs() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::optional<std::string> signalName(int sig) {
  if (const char* name = ::sigabbrev_np(sig)) return std::string("SIG") + name;
  return std::nullopt;
}

}  // namespace framework::os
