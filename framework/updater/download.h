// Fetching the update package into memory, and the whole
// download-verify-install sequence for a release.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "updater/client.h"
#include "updater/http.h"
#include "updater/install.h"

namespace updater {

// GET `url` with the check's client settings; the body only in memory.
std::expected<std::string, std::string> download(const std::string& url, const http::Headers& headers,
                                                 const std::string& extraCaFile,
                                                 http::ChunkCallback onChunk = {});

// Downloads the release's package, verifies it against the release's public
// key and installs it over the installed bundle; each step only if the one
// before succeeded. `finished` is called once the download is complete.
std::expected<void, std::string> downloadAndInstall(const Release& release, http::ChunkCallback onChunk,
                                                    std::function<void()> finished,
                                                    const InstallOptions& options = {});

}  // namespace updater
