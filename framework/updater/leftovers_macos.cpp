// platform gap: written, not compiled here
#include <stdio.h>

#include <cerrno>

#include "framework/updater/platform.h"

namespace framework::updater::platform {

std::optional<std::error_code> renameExclusive(int fromDir, const std::string& from, int toDir,
                                               const std::string& to) {
  if (::renameatx_np(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCL) == 0) return std::error_code();
  if (errno != ENOTSUP && errno != EINVAL) return std::error_code(errno, std::generic_category());
  return std::nullopt;
}

}  // namespace framework::updater::platform
