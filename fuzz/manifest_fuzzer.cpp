// libFuzzer target: update-manifest parsing as an endpoint's body reaches it
// (up to 64 KiB, on a 512 KiB stack), plus the version and date-time parsers
// on raw text.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/updater/manifest.h"
#include "framework/updater/rfc3339.h"
#include "framework/base/semver.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkVersion(const framework::SemVer& v) {
  // Canonical text parses back to an equal version.
  auto again = framework::SemVer::parse(v.text());
  require(again.has_value());
  require(framework::compare(*again, v) == 0);
  require(again->text() == v.text());
  static const framework::SemVer current = *framework::SemVer::parse("0.2.5");
  require((framework::compare(v, current) < 0) == (framework::compare(current, v) > 0));
}

void one(std::string_view text) {
  // As the check reads a body: nesting bounded while parsing.
  auto body = framework::updater::parseJsonBody(text);
  if (body) {
    nlohmann::json copy = body->value;  // nothing deep was built, so this cannot recurse far
    require(copy == body->value);
  }
  if (body && !body->tooDeep) {
    if (auto m = framework::updater::parseManifest(std::move(body->value))) {
      checkVersion(m->version);
      require(m->platforms || (m->url && m->signature));
      auto pkg = framework::updater::choosePackage(*m, {"darwin-x86_64-app", "darwin-x86_64"});
      if (!m->platforms) require(pkg.has_value());
    }
  }

  if (auto v = framework::SemVer::parse(text)) {
    require(v->text() == text);  // strict parsing accepts only canonical text
    checkVersion(*v);
  }
  if (auto d = framework::updater::DateTime::parse(text)) require(d->text == text);
}

}  // namespace

// Each input runs on a thread with the stack a secondary thread gets on
// macOS, where the update task would otherwise run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct Input {
    std::string_view text;
  } input{{reinterpret_cast<const char*>(data), size}};
  pthread_attr_t attr;
  require(pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 512 << 10) == 0);
  pthread_t thread;
  require(pthread_create(
              &thread, &attr,
              [](void* in) -> void* {
                one(static_cast<Input*>(in)->text);
                return nullptr;
              },
              &input) == 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
