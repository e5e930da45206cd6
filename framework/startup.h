// Start-up helpers: the one fatal path and the big-stack context thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/context/context.h"

namespace framework {

// Writes message (and error, where there is one) as one line to stderr and
// ends the process with status 101.
[[noreturn]] void fatal(std::string_view message, std::string_view error = {});

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Builds the context on an 8 MiB-stack thread; a failure is fatal.
Context buildContext(const std::function<std::expected<Context, std::string>()>& make);

}  // namespace framework
