// The background update task, started detached once the window is open.
#pragma once

#include <string>

#include "framework/app.h"

namespace quorvane {

// The question put to the user when versionText is available.
framework::Question updateQuestion(const std::string& versionText);

// Check, ask, install and relaunch; every failure ends it without a trace.
void updateTask(framework::AppHandle app);

}  // namespace quorvane
