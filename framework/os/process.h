// What this process was started as: its executable, its arguments and its
// environment; and the names of the signals that end processes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace framework::os {

// The running executable, symlinks resolved.
std::expected<std::filesystem::path, std::string> currentExe();

// The arguments this process was started with, args[0] included.
std::vector<std::string> currentArgs();

// The environment ("NAME=value" entries) as it was at the first call. The
// application calls it before the toolkit starts, since the toolkit adds
// variables of its own to the process's environment.
const std::vector<std::string>& launchEnvironment();

// The environment as it is now.
std::vector<std::string> currentEnvironment();

// "SIGKILL" for SIGKILL; nothing for a signal without a name.
std::optional<std::string> signalName(int sig);

}  // namespace framework::os
