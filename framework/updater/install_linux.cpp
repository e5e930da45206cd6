// The install's system calls and tools on Linux: pkexec, GNU coreutils,
// renameat2 and ELF executables.
#include "framework/updater/install.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "framework/os/fd.h"
#include "framework/updater/platform.h"

namespace framework::updater {

std::vector<std::string> adminArgv(const std::string& command) { return {"pkexec", "/bin/sh", "-c", command}; }

std::error_code exchangePaths(const Place& a, const Place& b) {
  if (::renameat2(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_EXCHANGE) == 0) return {};
  return {errno, std::generic_category()};
}

namespace platform {

ListingTools listingTools() { return {"stat -c", "%a", "%n", "sha256sum"}; }

bool nativeProgram(int fd) {
  [[maybe_unused]] const unsigned order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;
#if defined(__x86_64__)
  return elfFor(fd, 2, order, 62);  // EM_X86_64
#elif defined(__aarch64__)
  return elfFor(fd, 2, order, 183);  // EM_AARCH64
#elif defined(__i386__)
  return elfFor(fd, 1, order, 3);  // EM_386
#elif defined(__arm__)
  return elfFor(fd, 1, order, 40);  // EM_ARM
#else
  // Elsewhere: the same class, byte order and processor as this program.
  const os::Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (self.get() < 0) return false;
  const auto h = readAt(self.get(), 0, 20);
  if (h.size() < 20) return false;
  return elfFor(fd, h[4], h[5], h[5] == 1 ? h[18] | h[19] << 8 : h[18] << 8 | h[19]);
#endif
}

}  // namespace platform
}  // namespace framework::updater
