// libFuzzer target: update-manifest parsing as an endpoint's body reaches it,
// plus the version and date-time parsers on raw text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/manifest.h"
#include "updater/rfc3339.h"
#include "updater/semver.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkVersion(const updater::SemVer& v) {
  // Canonical text parses back to an equal version.
  auto again = updater::SemVer::parse(v.text());
  require(again.has_value());
  require(updater::compare(*again, v) == 0);
  require(again->text() == v.text());
  static const updater::SemVer current = *updater::SemVer::parse("0.2.5");
  require((updater::compare(v, current) < 0) == (updater::compare(current, v) > 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    if (auto m = updater::parseManifest(json)) {
      checkVersion(m->version);
      require(m->platforms || (m->url && m->signature));
      auto pkg = updater::choosePackage(*m, {"darwin-x86_64-app", "darwin-x86_64"});
      if (!m->platforms) require(pkg.has_value());
    }
  }

  if (auto v = updater::SemVer::parse(text)) {
    require(v->text() == text);  // strict parsing accepts only canonical text
    checkVersion(*v);
  }
  if (auto d = updater::DateTime::parse(text)) require(d->text == text);
  return 0;
}
