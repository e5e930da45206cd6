// platform gap: written, not compiled here
// Response bodies on macOS: no memory hints, the writes fault as usual.
#include "framework/updater/platform.h"

namespace framework::updater::platform {

void bodyAllocated(char*, std::size_t) {}

std::size_t bodyGrowing(char*, std::size_t, std::size_t backed, std::size_t) { return backed; }

}  // namespace framework::updater::platform
