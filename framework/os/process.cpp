#include "framework/os/process.h"

#include <fstream>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace framework::os {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> currentExe() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected("unable to read the executable path");
  std::error_code ec;
  auto path = fs::canonical(buf.c_str(), ec);
  if (ec) return std::unexpected(ec.message());
  return path;
#else
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  if (path.empty()) return std::unexpected("unable to read the executable path");
  return path;
#endif
}

std::vector<std::string> currentArgs() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

const std::vector<std::string>& launchEnvironment() {
  static const std::vector<std::string> saved = currentEnvironment();
  return saved;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace framework::os
