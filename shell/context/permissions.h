// The resolved permission set compiled into the application context.
#pragma once

#include "framework/context/context.h"

namespace quorvane {

// One grant: every key of command-keys.txt for local pages of the window
// "main", nothing denied.
framework::PermissionSet permissions();

}  // namespace quorvane
