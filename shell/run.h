// The shell's process entry: assemble the application and run it.
#pragma once

namespace quorvane {

[[noreturn]] void run();

}  // namespace quorvane
