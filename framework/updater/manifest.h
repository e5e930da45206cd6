// The update manifest: the JSON object an update endpoint serves.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/rfc3339.h"
#include "updater/semver.h"

namespace updater {

struct PlatformEntry {
  std::string url;  // absolute URL of the package
  std::string signature;
};

struct Manifest {
  SemVer version;  // leading "v" characters removed
  std::optional<std::string> notes;
  std::optional<DateTime> pubDate;
  // Static shape when set: packages by platform key. Otherwise the single
  // package below serves every platform.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  nlohmann::json json;  // as received
};

std::expected<Manifest, std::string> parseManifest(const nlohmann::json& json);

// The package for the first of the keys that has one (single-package shape:
// the one package), or nothing.
std::optional<std::pair<std::string, PlatformEntry>> choosePackage(const Manifest& manifest,
                                                                   const std::vector<std::string>& keys);

}  // namespace updater
