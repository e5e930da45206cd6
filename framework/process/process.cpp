#include "framework/process/process.h"

namespace framework::process {

using bridge::CallContext;
using bridge::Json;
using bridge::Result;

void addCommands(bridge::Registry& r, std::function<void()> exit, std::function<void()> restart) {
  r.add("plugin:process|exit", [exit = std::move(exit)](const Json&, const CallContext&) -> Result {
    exit();
    return nullptr;
  });
  r.add("plugin:process|restart", [restart = std::move(restart)](const Json&, const CallContext&) -> Result {
    restart();
    return nullptr;
  });
}

Facility facility() {
  return {.name = "process",
          .setup = {},
          .pageScript = {},
          .commands = [](const FacilityHost& host) { addCommands(host.commands, host.exit, host.relaunch); }};
}

}  // namespace framework::process
