#include "framework/updater/client.h"

#include <climits>
#include <cstdio>

#include "framework/base/expected.h"
#include "framework/os/bundle.h"
#include "framework/updater/endpoints.h"
#include "framework/updater/manifest.h"
#include "framework/url/url.h"

namespace framework::updater {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// "+" would read as a space in a query; control characters are not URL text.
std::string encodeVersion(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '+' || c < 0x20 || c == 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string joinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

Target targetFor(std::string_view systemName, std::string_view machine) {
  std::string os = lower(systemName);
  std::string arch = lower(machine);
  if (arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
  if (arch == "i386" || arch == "i586") arch = "i686";
  return {os, arch, "app"};
}

std::vector<std::string> targetKeys(const Target& t) {
  return {t.os + "-" + t.arch + "-" + t.bundleKind, t.os + "-" + t.arch};
}

std::expected<UpdateClient, std::string> obtainClient(const nlohmann::json& settings, const SemVer& currentVersion,
                                                      const std::optional<std::filesystem::path>& executable,
                                                      Target target) {
  auto endpoints = TRY(endpointList(settings));
  if (endpoints.empty()) return std::unexpected("no updater endpoints are configured");
  if (!executable) return std::unexpected("the path of the running executable is unknown");
  auto bundle = TRY(os::bundleRoot(*executable));

  UpdateClient c;
  c.endpoints = std::move(endpoints);
  if (auto it = settings.find("pubkey"); it != settings.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("the updater `pubkey` setting must be a string");
    c.pubkey = it->get<std::string>();
  }
  c.currentVersion = currentVersion;
  c.target = std::move(target);
  c.executablePath = *executable;
  c.installedBundlePath = std::move(bundle);
  return c;
}

std::expected<std::string, std::string> prepareUrl(std::string_view endpoint, const UpdateClient& client) {
  std::string url = TRY(parseUrl(endpoint)).text;
  const std::string version = encodeVersion(client.currentVersion.text());
  const std::pair<std::string_view, std::string_view> placeholders[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},  {"%7B%7Btarget%7D%7D", client.target.os},
      {"%7B%7Barch%7D%7D", client.target.arch}, {"%7B%7Bbundle_type%7D%7D", client.target.bundleKind},
      {"{{current_version}}", version},           {"{{target}}", client.target.os},
      {"{{arch}}", client.target.arch},         {"{{bundle_type}}", client.target.bundleKind},
  };
  for (auto [from, to] : placeholders) replaceAll(url, from, to);
  return TRY(parseUrl(url)).text;
}

std::expected<std::optional<Release>, std::string> check(const UpdateClient& client) {
  http::Headers headers = client.headers;
  if (!http::findHeader(headers, "Accept")) headers.emplace_back("Accept", "application/json");
  http::Options options;
  options.extraCaFile = client.extraCaFile;
  options.maxBody = kMaxManifestBytes;
  options.limits = client.limits;

  std::optional<std::string> lastFailure;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : client.endpoints) {
    auto url = TRY(withContext(prepareUrl(endpoint, client), "cannot prepare the update URL: "));

    auto response = http::get(url, headers, options);
    if (!response) {
      lastFailure = response.error();
      continue;
    }
    if (response->status == 204) return std::optional<Release>{};
    if (response->status < 200 || response->status > 299) continue;
    if (response->bodyError) return std::unexpected(*response->bodyError);
    auto json = parseJsonBody(response->body.view());
    if (!json) return std::unexpected("the update endpoint " + url + " did not answer with JSON");
    if (json->tooDeep) {
      lastFailure = "invalid update manifest from " + url + ": nested deeper than " +
                    std::to_string(kMaxManifestDepth) + " levels";
      continue;
    }
    auto parsed = parseManifest(std::move(json->value));
    if (!parsed) {
      lastFailure = "invalid update manifest from " + url + ": " + parsed.error();
      continue;
    }
    lastFailure.reset();
    manifest = std::move(*parsed);
    break;
  }
  if (lastFailure) return std::unexpected(*lastFailure);
  if (!manifest) return std::unexpected("no release found: no endpoint answered with an update manifest");

  bool newer = compare(manifest->version, client.currentVersion) > 0;

  // Chosen even when not newer, so a manifest without this platform fails.
  auto keys = targetKeys(client.target);
  auto package = choosePackage(*manifest, keys);
  if (!package) return std::unexpected("the update manifest has no package for any of: " + joinKeys(keys));
  if (!newer) return std::optional<Release>{};

  Release r;
  r.version = manifest->version;
  r.versionText = manifest->version.text();
  r.currentVersionText = client.currentVersion.text();
  r.notes = manifest->notes;
  r.pubDate = manifest->pubDate;
  r.platformKey = package->first;
  r.downloadUrl = package->second.url;
  r.signature = package->second.signature;
  r.manifest = std::move(manifest->json);
  r.pubkey = client.pubkey;
  r.headers = client.headers;
  r.installedBundlePath = client.installedBundlePath;
  r.extraCaFile = client.extraCaFile;
  r.limits = client.limits;
  return std::optional<Release>{std::move(r)};
}

}  // namespace framework::updater
