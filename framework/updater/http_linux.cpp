// Memory for large response bodies on Linux.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "framework/updater/platform.h"

namespace framework::updater::platform {
namespace {

// Fresh memory costs a page fault per 4 KiB page as the body is first
// written, which dominates the time a large download takes on loopback. A
// large body asks for 2 MiB pages and has its memory backed a stretch ahead
// in one call; only as far ahead as the bytes that came, so an announced
// length that is never sent costs no memory.
constexpr std::size_t kLargeBody = 4 << 20;
constexpr std::size_t kBackAhead = 8 << 20;

std::uintptr_t pageDown(std::uintptr_t at) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return at & ~(page - 1);
}

}  // namespace

void bodyAllocated(char* data, std::size_t capacity) {
  if (capacity >= kLargeBody) {
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    const auto from = pageDown(base), to = pageDown(base + capacity);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // a hint; failure is harmless
  }
}

std::size_t bodyGrowing(char* data, std::size_t capacity, std::size_t backed, std::size_t end) {
#if defined(MADV_POPULATE_WRITE)
  if (capacity >= kLargeBody && end > backed) {
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    const auto from = pageDown(base + backed);
    const auto to = pageDown(base + std::min(capacity, end + kBackAhead));
    if (to > from) {
      // Not supported (older kernels): stop asking, the writes fault as usual.
      if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) return capacity;
      return to - base;
    }
  }
#else
  (void)data, (void)capacity, (void)end;
#endif
  return backed;
}

}  // namespace framework::updater::platform
