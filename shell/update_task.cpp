#include "update_task.h"

#include "framework/app.h"

namespace quorvane {

// Check, ask, install and relaunch arrive with the update flow.
void updateTask(framework::AppHandle app) { (void)app; }

}  // namespace quorvane
