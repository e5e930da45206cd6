#include "framework/os/error.h"

#include <cstring>

namespace framework::os {

std::string systemError(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace framework::os
