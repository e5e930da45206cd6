#include "framework/updater/download.h"

#include <cstdint>
#include <span>

#include "framework/base/expected.h"
#include "framework/updater/minisign.h"

namespace framework::updater {

std::uint64_t maxPackageBytes() { return UPDATER_MAX_PACKAGE; }

std::expected<http::Body, std::string> download(const std::string& url, const http::Headers& headers,
                                                const std::string& extraCaFile, http::ChunkCallback onChunk,
                                                std::uint64_t maxBytes, const http::Limits& limits) {
  http::Headers request = headers;
  if (!http::findHeader(request, "Accept")) request.emplace_back("Accept", "application/octet-stream");
  http::Options options;
  options.extraCaFile = extraCaFile;
  options.onChunk = std::move(onChunk);
  options.maxBody = maxBytes;
  options.limits = limits;

  auto response = TRY(http::get(url, request, options));
  if (response.status < 200 || response.status > 299)
    return std::unexpected("Download request failed with status: " + std::to_string(response.status) +
                           " " + response.reason);
  if (response.bodyError) return std::unexpected(*response.bodyError);
  return std::move(response.body);
}

std::expected<void, std::string> downloadAndInstall(const Release& release, http::ChunkCallback onChunk,
                                                    std::function<void()> finished,
                                                    const InstallOptions& options) {
  auto package = TRY(download(release.downloadUrl, release.headers, release.extraCaFile, std::move(onChunk),
                              maxPackageBytes(), release.limits));
  if (finished) finished();

  // The same bytes, never copied, are verified and then unpacked.
  const auto bytes = package.bytes();
  TRY(verifyPackage(bytes, release));
  return installPackage(bytes, release.installedBundlePath, release.version, options);
}

std::expected<void, std::string> verifyPackage(std::span<const std::uint8_t> package, const Release& release) {
  const std::string comment = TRY(verifyMinisign(package, release.signature, release.pubkey));
  if (auto field = trustedVersion(comment)) {
    auto signedVersion = SemVer::parse(*field);
    if (!signedVersion || *signedVersion != release.version)
      return std::unexpected("the package was signed as version " + std::string(*field) + ", not " +
                             release.versionText);
  }
  // A package signed for another machine, listed under this one's key.
  if (auto field = trustedField(comment, "platform"); field && *field != release.platformKey)
    return std::unexpected("the package was signed for " + std::string(*field) + ", not " + release.platformKey);
  return {};
}

}  // namespace framework::updater
