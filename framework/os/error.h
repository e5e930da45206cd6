// A system error number as people are told it.
#pragma once

#include <string>

namespace framework::os {

// "<text> (os error <n>)".
std::string systemError(int err);

}  // namespace framework::os
