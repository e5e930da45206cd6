// The facilities the shell registers. Each is thin until it has commands.
#pragma once

#include "app.h"

namespace framework {

Facility selfUpdate();      // checks the updater settings when registered
Facility processControl();  // exit and relaunch for pages
Facility nativeDialog();    // native message dialogs

}  // namespace framework
