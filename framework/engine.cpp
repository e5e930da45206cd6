#include "framework/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/os/fd.h"

namespace framework::engine {

namespace fs = std::filesystem;

std::expected<void, std::string> privateDir(const fs::path& dir) {
  if (!dir.is_absolute()) return std::unexpected(dir.string() + ": not an absolute path");
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(partial.string() + ": " + std::strerror(errno));
  }
  // Opened without following a link, so what is checked is what is tightened.
  os::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat link{};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return std::unexpected(dir.string() + ": is a symbolic link");
    return std::unexpected(dir.string() + ": " + std::strerror(err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + ": belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace framework::engine
