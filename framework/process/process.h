// The process facility: pages may end the application, or end and start it
// again, through its ordinary exit path.
#pragma once

#include <functional>

#include "framework/facility.h"
#include "framework/bridge/bridge.h"

namespace framework::process {

// plugin:process|exit and restart. Both answer before the application ends.
void addCommands(bridge::Registry& registry, std::function<void()> exit, std::function<void()> restart);

// The facility "process": the commands above on the app's exit and relaunch.
Facility facility();

}  // namespace framework::process
