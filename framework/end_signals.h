// SIGTERM, SIGINT and SIGHUP as an ordinary request to end, seen on the main
// thread from the event loop.
#pragma once

#include <functional>

namespace framework {

// Once the toolkit's event loop can take a source: each of the signals
// calls onEnd on the main thread, from the loop. Without a place in the
// event loop the signals keep their defaults. Call once per process.
void watchEndSignals(std::function<void()> onEnd);

}  // namespace framework
