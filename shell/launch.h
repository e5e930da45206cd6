// The values the runtime server is launched with: which layout and programs,
// the data folder, port, token, the server's environment and the start URL.
// Pure or nearly so; the supervisor and the setup hook put them to use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/os/error.h"

namespace quorvane {

// Environment lookup; nothing for unset variables.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's environment; a value that is not UTF-8 counts as unset.
EnvLookup processEnv();

struct LaunchValues {
  std::filesystem::path runtimeDir;
  std::string script;
  std::string node;
  std::string whisper;
  std::string ffmpeg;
  std::string tapwell;
};

// The executable-file suffix of this platform (empty but on Windows).
inline constexpr std::string_view kExeSuffix =
#ifdef _WIN32
    ".exe";
#else
    "";
#endif

// Development layout when RUNTIME_DIR is set (even empty), packaged layout
// otherwise. resourceDir is the bundle's resource directory, if any.
std::expected<LaunchValues, std::string> resolveLaunch(const EnvLookup& env,
                                                       const std::optional<std::filesystem::path>& resourceDir);

// A port the system assigns on 127.0.0.1; the listener is closed again.
std::expected<std::uint16_t, std::string> pickPort();

// A fresh version-4 UUID, lower-case hyphenated.
std::string makeToken();

// appDataDir/"data". Without an application data folder (no home folder):
// "data" in a folder of this user only below the temporary directory,
// "<identifier>-<uid>", made with mode 0700; one that is already there must
// be a real folder of this user that nobody else may enter, else a fresh
// private folder ("<identifier>-XXXXXX") is made instead.
std::expected<std::filesystem::path, std::string> dataFolder(
    const std::expected<std::filesystem::path, std::string>& appDataDir, std::string_view identifier);

// The environment entries added for the server, in order.
std::vector<std::pair<std::string, std::string>> serverEnv(const LaunchValues& launch, std::uint16_t port,
                                                           const std::string& token,
                                                           const std::filesystem::path& data);

std::string startUrl(std::uint16_t port, const std::string& token);

using framework::os::systemError;

}  // namespace quorvane
