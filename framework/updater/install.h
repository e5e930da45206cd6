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

#include "framework/base/semver.h"

namespace framework::updater {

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

// The SHA-256 of a listing of the tree that `package` unpacks to: every
// path with its kind and mode, each file's SHA-256 and each link's target.
// Read from the package bytes alone, so that nothing on disk feeds it.
std::expected<std::string, std::string> packageDigest(std::span<const std::uint8_t> package);

// The privileged install: copies the extracted bundle into a new staging
// folder beside the installed one that only the administrator can reach,
// gives it to `owner`/`group` without group or other write bits and without
// set-id bits, and goes on only if the copy's listing has `digest`
// (packageDigest of the verified package); then swaps it in by two renames
// relative to the bundle's folder. The old bundle goes back only when nothing
// stands at its path.
std::string adminMoveCommand(const std::filesystem::path& bundle, const std::filesystem::path& extracted,
                             std::string_view digest, unsigned owner, unsigned group);

// A name in an open folder. The install renames relative to the folders it
// opened at its start, so a folder above them swapped for another (or for a
// link) midway cannot redirect it; `path` names the same for messages and
// tests.
struct Place {
  int dir = -1;
  std::string name;
  std::filesystem::path path;
  operator const std::filesystem::path&() const { return path; }
};

// Swaps what two places name in one step (renameat2 RENAME_EXCHANGE on
// Linux, renameatx_np RENAME_SWAP on macOS); not_supported where the system
// cannot.
std::error_code exchangePaths(const Place& a, const Place& b);

using PathOperation = std::function<std::error_code(const Place&, const Place&)>;

// Every member starts empty ({}), so that a caller may name only some.
struct InstallOptions {
  AdminRunner admin{};  // empty: systemAdminRunner()
  // Folder renames and swaps go through here so that tests can make one
  // fail or be unsupported.
  PathOperation rename{};
  PathOperation exchange{};
  // Called at each named step of the install ("extracted", "checked",
  // "set aside", "swapped", "touched"); tests stop the process there.
  std::function<void(std::string_view step)> reached{};
};

// A package that unpacks to more bytes (the largest-unpacked build setting)
// or holds more entries than these fails before anything is written.
std::uint64_t maxUnpackedBytes();
inline constexpr std::uint64_t kMaxPackageEntries = 100'000;

// Unpacks a gzip-compressed tar archive into `into`, dropping each entry's
// first path component. Only folders, regular files, and symbolic and hard
// links that stay inside are accepted; no group or other write bits; the
// folder itself and folders no entry names get 0755. It fails before writing
// when the package is over the limits above or the file system lacks room
// for it (plus a margin), and when any write fails or leaves a file shorter
// than its entry; a failed unpack leaves `into` empty.
std::expected<void, std::string> extractPackage(std::span<const std::uint8_t> package,
                                                const std::filesystem::path& into);

// The unpacked bundle must be release `version`: its Info.plist names that
// CFBundleShortVersionString and a CFBundleExecutable that is an executable
// regular file in Contents/MacOS, a program for this system and processor
// (ELF class and machine on Linux, Mach-O CPU type on macOS, alone or in a
// universal file).
std::expected<void, std::string> checkNewBundle(const std::filesystem::path& bundle, const SemVer& version);

// Replaces the bundle at `bundle` with the package's contents, which must be
// release `version`.
std::expected<void, std::string> installPackage(std::span<const std::uint8_t> package,
                                                const std::filesystem::path& bundle, const SemVer& version,
                                                const InstallOptions& options = {});

}  // namespace framework::updater
