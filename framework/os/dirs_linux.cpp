#include "framework/os/dirs.h"

namespace framework::os {

Platform currentPlatform() { return Platform::Linux; }

}  // namespace framework::os
