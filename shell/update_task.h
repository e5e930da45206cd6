// The background update task, started detached once the window is open.
#pragma once

namespace framework {
class AppHandle;
}

namespace quorvane {

void updateTask(framework::AppHandle app);

}  // namespace quorvane
