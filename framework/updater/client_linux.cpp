#include "framework/updater/client.h"

#include <sys/utsname.h>

namespace framework::updater {

Target currentTarget() {
  utsname u{};
  if (uname(&u) != 0) return {"linux", "x86_64", "app"};
  return targetFor(u.sysname, u.machine);
}

}  // namespace framework::updater
