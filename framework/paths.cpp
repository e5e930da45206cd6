#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace framework {

namespace fs = std::filesystem;

Platform currentPlatform() {
#ifdef __APPLE__
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

std::optional<fs::path> resourceDirFor(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  if (dir.filename() != "MacOS" || dir.parent_path().filename() != "Contents") return std::nullopt;
  return dir.parent_path() / "Resources";
}

std::expected<fs::path, std::string> appDataDirFor(Platform platform,
                                                   const std::optional<std::string>& home,
                                                   const std::optional<std::string>& xdgDataHome,
                                                   std::string_view identifier) {
  if (platform == Platform::Linux && xdgDataHome && fs::path(*xdgDataHome).is_absolute())
    return fs::path(*xdgDataHome) / identifier;
  if (!home || home->empty()) return std::unexpected("unable to find the home directory");
  if (platform == Platform::MacOS) return fs::path(*home) / "Library/Application Support" / identifier;
  return fs::path(*home) / ".local/share" / identifier;
}

std::expected<fs::path, std::string> currentExe() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected("unable to read the executable path");
  std::error_code ec;
  auto path = fs::canonical(buf.data(), ec);
  if (ec) return std::unexpected(ec.message());
  return path;
#else
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
#endif
}

std::optional<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace framework
