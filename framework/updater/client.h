// The update client and the check: which manifest the endpoints announce,
// whether it is newer than the running version, and which package fits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/updater/http.h"
#include "framework/updater/rfc3339.h"
#include "framework/base/semver.h"

namespace framework::updater {

// What an update package is built for.
struct Target {
  std::string os;          // "darwin", "linux"
  std::string arch;        // "x86_64", "aarch64", ...
  std::string bundleKind;  // "app"
};

// From the system's own names (uname: "Darwin"/"Linux", "x86_64"/"arm64"...).
Target targetFor(std::string_view systemName, std::string_view machine);
// This machine: on macOS always darwin/x86_64/app.
Target currentTarget();
// "<os>-<arch>-<kind>", then "<os>-<arch>": the keys tried, in order.
std::vector<std::string> targetKeys(const Target& target);

struct UpdateClient {
  std::vector<std::string> endpoints;
  std::string pubkey;
  SemVer currentVersion;
  Target target;
  http::Headers headers;  // extra request headers
  std::filesystem::path executablePath;
  std::filesystem::path installedBundlePath;
  std::string extraCaFile = std::string(http::Options::buildExtraCaFile());
  http::Limits limits;  // for the check and the download
};

// Fails on an empty endpoint list, an unknown executable path, or one
// outside a bundle (os::bundleRoot).
std::expected<UpdateClient, std::string> obtainClient(const nlohmann::json& updaterSettings,
                                                      const SemVer& currentVersion,
                                                      const std::optional<std::filesystem::path>& executable,
                                                      Target target = currentTarget());

// What a successful check hands on when the announced version is newer.
struct Release {
  SemVer version;
  std::string versionText;         // canonical, never a leading "v"
  std::string currentVersionText;  // canonical
  std::optional<std::string> notes;
  std::optional<DateTime> pubDate;
  std::string platformKey;  // the key the package was chosen for
  std::string downloadUrl;
  std::string signature;
  nlohmann::json manifest;  // as received
  std::string pubkey;
  http::Headers headers;
  std::filesystem::path installedBundlePath;
  std::string extraCaFile;  // the same trust the check used
  http::Limits limits;      // and the same bounds on a stall
};

// The endpoint URL with its placeholders filled in, normalised.
std::expected<std::string, std::string> prepareUrl(std::string_view endpoint, const UpdateClient& client);

// A longer manifest body fails the check at once.
inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// A newer release; nothing when there is none; or a failure.
std::expected<std::optional<Release>, std::string> check(const UpdateClient& client);

}  // namespace framework::updater
