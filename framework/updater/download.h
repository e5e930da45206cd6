// Fetching the update package into memory, and the whole
// download-verify-install sequence for a release.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <functional>
#include <string>

#include "framework/updater/client.h"
#include "framework/updater/http.h"
#include "framework/updater/install.h"

namespace framework::updater {

// Packages larger than this (the largest-package build setting)
// fail the download.
std::uint64_t maxPackageBytes();

// GET `url` with the check's client settings; the body only in memory.
std::expected<http::Body, std::string> download(const std::string& url, const http::Headers& headers,
                                          const std::string& extraCaFile, http::ChunkCallback onChunk = {},
                                          std::uint64_t maxBytes = maxPackageBytes(), const http::Limits& limits = {});

// The signature over the package, with the release's key; where its trusted
// comment names a version, that must be the release's, and where it names a
// platform, that must be the manifest key the package was listed under.
std::expected<void, std::string> verifyPackage(std::span<const std::uint8_t> package, const Release& release);

// Downloads the release's package, verifies it against the release's public
// key and installs it over the installed bundle; each step only if the one
// before succeeded. `finished` is called once the download is complete.
std::expected<void, std::string> downloadAndInstall(const Release& release, http::ChunkCallback onChunk,
                                                    std::function<void()> finished,
                                                    const InstallOptions& options = {});

}  // namespace framework::updater
