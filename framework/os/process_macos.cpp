// macOS: this process from dyld and the C runtime; signal names from
// sys_signame.
// platform gap: written, not compiled here (macOS).
#include <crt_externs.h>
#include <mach-o/dyld.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <system_error>

#include "framework/os/process.h"

namespace framework::os {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> currentExe() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected("unable to read the executable path");
  std::error_code ec;
  auto path = fs::canonical(buf.c_str(), ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

// The arguments main was given, kept by the C runtime.
std::vector<std::string> currentArgs() {
  const int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> signalName(int sig) {
  if (sig <= 0 || sig >= NSIG) return std::nullopt;
  std::string name = sys_signame[sig];
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  return "SIG" + name;
}

}  // namespace framework::os
