// platform gap: written, not compiled here
// The install's system calls and tools on macOS: osascript, BSD stat and
// shasum, renameatx_np and Mach-O executables.
#include "framework/updater/install.h"

#include <stdio.h>

#include <cerrno>

#include "framework/updater/platform.h"

namespace framework::updater {

std::vector<std::string> adminArgv(const std::string& command) {
  return {"/usr/bin/osascript", "-e",
          "do shell script " + appleScriptString(command) + " with administrator privileges"};
}

std::error_code exchangePaths(const Place& a, const Place& b) {
  if (::renameatx_np(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_SWAP) == 0) return {};
  return {errno, std::generic_category()};
}

namespace platform {

ListingTools listingTools() { return {"stat -f", "%Lp", "%N", "shasum -a 256"}; }

bool nativeProgram(int fd) {
#if defined(__x86_64__)
  return machoFor(fd, 0x01000007);  // CPU_TYPE_X86_64
#elif defined(__aarch64__)
  return machoFor(fd, 0x0100000c);  // CPU_TYPE_ARM64
#else
  return false;  // Macs are x86-64 or arm64
#endif
}

}  // namespace platform
}  // namespace framework::updater
