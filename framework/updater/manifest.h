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

#include "framework/updater/rfc3339.h"
#include "framework/base/semver.h"

namespace framework::updater {

struct PlatformEntry {
  std::string url;  // absolute https URL of the package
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

// Arrays and objects nested deeper than this make a manifest invalid.
inline constexpr int kMaxManifestDepth = 32;

struct JsonBody {
  nlohmann::json value;
  bool tooDeep = false;  // values past kMaxManifestDepth were left out
};

// An endpoint's body as JSON, or nothing when it is not JSON. Values nested
// past kMaxManifestDepth are dropped while parsing, so no deep value is ever
// built (copying or comparing one would recurse once per level).
std::optional<JsonBody> parseJsonBody(std::string_view body);

// Takes the value over; a body that was tooDeep is not handed here.
std::expected<Manifest, std::string> parseManifest(nlohmann::json json);

// The package for the first of the keys that has one (single-package shape:
// the one package), or nothing.
std::optional<std::pair<std::string, PlatformEntry>> choosePackage(const Manifest& manifest,
                                                                   const std::vector<std::string>& keys);

}  // namespace framework::updater
