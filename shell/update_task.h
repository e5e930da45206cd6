// The background update task, started detached once the window is open.
#pragma once

#include <cstddef>
#include <string>

#include "framework/app.h"

namespace quorvane {

// The question put to the user when versionText is available.
framework::Question updateQuestion(const std::string& versionText);

// The stack of the thread that the update task runs on, the same everywhere.
inline constexpr std::size_t kUpdateStackBytes = 8 << 20;

// Check, ask, install and relaunch, on a thread of kUpdateStackBytes; every
// failure ends it without a trace (why: update_task.cpp).
void updateTask(framework::AppHandle app);

}  // namespace quorvane
