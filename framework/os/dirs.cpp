#include "framework/os/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace framework::os {

namespace fs = std::filesystem;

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

std::expected<fs::path, std::string> appDataDirFor(Platform platform, const std::optional<std::string>& home,
                                                   const std::optional<std::string>& xdgDataHome,
                                                   std::string_view identifier) {
  if (platform == Platform::Linux && xdgDataHome && fs::path(*xdgDataHome).is_absolute())
    return fs::path(*xdgDataHome) / identifier;
  if (!home || home->empty()) return std::unexpected("unable to find the home directory");
  if (platform == Platform::MacOS) return fs::path(*home) / "Library/Application Support" / identifier;
  return fs::path(*home) / ".local/share" / identifier;
}

}  // namespace framework::os
