// The application context: everything the shell fixes at build time,
// built once before the event loop starts and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/base/semver.h"

namespace framework {

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string sourcePackageName;
};

struct Config {
  std::string productName;
  std::string version;     // as written in the build settings
  std::string identifier;  // reverse-domain; fixes the per-user folders
  std::string devUrl;      // development address, validated as a URL
  std::string frontendDist;
  // Per-facility settings: facility name -> JSON value ("updater" only).
  nlohmann::json plugins = nlohmann::json::object();
};

// One grant entry of the resolved permission set. Every member has an
// initializer, so a designated initializer may name only what it sets.
struct GrantEntry {
  bool local = true;                    // execution context
  std::string remoteUrlPattern{};       // only when !local
  std::vector<std::string> windows{};   // window-label glob patterns
  std::vector<std::string> webviews{};  // webview-label glob patterns
  std::optional<std::string> scope{};
};

struct PermissionSet {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // command key -> entries
  std::map<std::string, std::vector<GrantEntry>> denied;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom
};

// Embedded frontend assets, stored compressed and served decompressed.
class Assets {
 public:
  struct Entry {
    std::string key;                        // e.g. "/index.html"
    const std::uint8_t* brotli = nullptr;   // compressed bytes in the executable
    std::size_t brotliSize = 0;
  };
  Assets() = default;
  explicit Assets(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  // The decompressed bytes, or nothing for an unknown key (or for an entry
  // that is not one complete Brotli stream).
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::vector<Entry> entries_;
};

struct Context {
  Config config;
  PackageInfo package;
  PermissionSet permissions;
  Assets assets;
  Icon defaultIcon;
};

}  // namespace framework
