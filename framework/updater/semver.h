// SemVer lives in base/semver.h; this header stays until the updater's
// sources include that one.
#pragma once

#include "base/semver.h"
