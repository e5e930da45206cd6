// Starting the application again after it has ended.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace framework {

// The executable to start: the one Contents/Info.plist names under
// CFBundleExecutable when exe runs from Contents/MacOS, else exe itself.
std::filesystem::path relaunchTarget(const std::filesystem::path& exe);

// Starts program with args (args[0] included) and returns without waiting.
std::expected<void, std::string> startDetached(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// The arguments this process was started with, args[0] included.
std::vector<std::string> currentArgs();

}  // namespace framework
