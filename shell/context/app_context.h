// The shell's application context, fixed when the shell is built.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/context/context.h"

namespace quorvane {

// The values that vary between builds (the first three come from the CMake
// cache: QUORVANE_VERSION, QUORVANE_UPDATE_ENDPOINT, QUORVANE_UPDATE_PUBKEY).
struct BuildSettings {
  std::string_view version;
  std::string_view updateEndpoint;
  std::string_view updatePubkey;  // Base64 of a minisign public-key file
  std::string_view devUrl;
};

// The settings this executable was built with.
BuildSettings builtInSettings();

// Parses the version and the development address; fails with a one-line
// reason if either does not parse.
std::expected<framework::Context, std::string> makeContext(const BuildSettings& settings);

// makeContext(builtInSettings()).
std::expected<framework::Context, std::string> makeContext();

}  // namespace quorvane
