// Work on a thread with a stack of a chosen size: the system's default for
// secondary threads (512 KiB on macOS) is too small for some of ours.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace framework::os {

// Runs fn on a new thread with a stack of stackSize bytes and waits for it.
// Fails only when the thread cannot be created.
std::expected<void, std::string> runOnThread(std::size_t stackSize, std::function<void()> fn);

}  // namespace framework::os
