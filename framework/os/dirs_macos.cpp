// platform gap: written, not compiled here (macOS).
#include "framework/os/dirs.h"

namespace framework::os {

Platform currentPlatform() { return Platform::MacOS; }

}  // namespace framework::os
