// Unpacking an update package and putting it in place of the installed bundle.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace updater {

// What the install reports when the administrator path is cancelled or fails.
inline constexpr std::string_view kAdminMoveFailed = "Failed to move the new app into place";

// Runs one /bin/sh command line with administrator rights and waits for it;
// a failure means it could not run, was cancelled or exited non-zero.
using AdminRunner = std::function<std::expected<void, std::string>(const std::string& command)>;

// Hands a job to the application's main thread; provided by the shell.
using MainThreadDispatch = std::function<void(std::function<void()>)>;

// Single-quoted for /bin/sh so that every character is literal.
std::string shellQuote(std::string_view text);
// A double-quoted AppleScript string literal holding `text`.
std::string appleScriptString(std::string_view text);
// The program and arguments that run `command` with administrator rights:
// osascript on macOS, pkexec elsewhere.
std::vector<std::string> adminArgv(const std::string& command);
// Runs adminArgv(command) on the main thread through `dispatch` (inline when
// it is empty) and waits for the result.
AdminRunner systemAdminRunner(MainThreadDispatch dispatch = {});

// Sets the installed bundle aside, moves the new one in and only then deletes
// the old one; puts the old one back when the move fails.
std::string adminMoveCommand(const std::filesystem::path& bundle,
                             const std::filesystem::path& extracted,
                             const std::filesystem::path& setAside);

struct InstallOptions {
  AdminRunner admin;  // empty: systemAdminRunner()
  // Folder renames go through here so that tests can make one of them fail.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

// Unpacks a gzip-compressed tar archive into `into`, dropping each entry's
// first path component; refuses entries that would land outside `into`.
std::expected<void, std::string> extractPackage(std::span<const std::uint8_t> package,
                                                const std::filesystem::path& into);

// Replaces the bundle at `bundle` with the package's contents.
std::expected<void, std::string> installPackage(std::span<const std::uint8_t> package,
                                                const std::filesystem::path& bundle,
                                                const InstallOptions& options = {});

}  // namespace updater
