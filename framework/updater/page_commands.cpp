#include "framework/updater/page_commands.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "framework/base/expected.h"
#include "framework/updater/download.h"
#include "framework/updater/minisign.h"

namespace framework::updater {

using bridge::CallContext;
using bridge::Json;
using bridge::Reply;
using bridge::Result;

namespace {

// Each check keeps its release (and a download its package, which can be
// large), so only the latest few stay; older ids become unknown.
constexpr std::size_t kKeptReleases = 8;

struct Kept {
  std::string rid;
  Release release;
  std::shared_ptr<const http::Body> package;  // verified bytes, once downloaded
};

class Releases {
 public:
  std::string keep(Release release) {
    std::lock_guard lock(mutex_);
    auto rid = std::to_string(++counter_);
    kept_.push_back(std::make_shared<Kept>(Kept{rid, std::move(release), nullptr}));
    while (kept_.size() > kKeptReleases) kept_.pop_front();
    return rid;
  }

  // A copy of the release, taken under the lock.
  std::expected<Release, std::string> release(const std::string& rid) const {
    std::lock_guard lock(mutex_);
    auto kept = find(rid);
    if (!kept) return std::unexpected(unknown(rid));
    return kept->release;
  }

  std::expected<std::pair<Release, std::shared_ptr<const http::Body>>, std::string> downloaded(
      const std::string& rid) const {
    std::lock_guard lock(mutex_);
    auto kept = find(rid);
    if (!kept) return std::unexpected(unknown(rid));
    if (!kept->package) return std::unexpected("The update " + rid + " has not been downloaded");
    return std::pair{kept->release, kept->package};
  }

  std::expected<void, std::string> setPackage(const std::string& rid, http::Body bytes) {
    std::lock_guard lock(mutex_);
    auto kept = find(rid);
    if (!kept) return std::unexpected(unknown(rid));
    kept->package = std::make_shared<const http::Body>(std::move(bytes));
    return {};
  }

  // Two installs at once would move bundles over each other.
  bool beginInstall() { return !installing_.exchange(true); }
  void endInstall() { installing_ = false; }

 private:
  std::shared_ptr<Kept> find(const std::string& rid) const {
    for (const auto& k : kept_)
      if (k->rid == rid) return k;
    return nullptr;
  }
  static std::string unknown(const std::string& rid) {
    return "No update release with id \"" + rid + "\"; run the update check first";
  }

  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::deque<std::shared_ptr<Kept>> kept_;
  std::atomic<bool> installing_ = false;
};

struct Shared {
  PageCommandOptions options;
  Releases releases;

  // Runs `job` on a worker; its result, or what it threw, answers the page.
  void run(Reply reply, std::function<Result()> job) {
    auto task = [reply, job = std::move(job)] {
      Result result;
      try {
        result = job();
      } catch (const std::exception& e) {
        result = std::unexpected(std::string("The update step failed: ") + e.what());
      }
      reply(std::move(result));
    };
    if (options.spawn)
      options.spawn(std::move(task));
    else
      task();
  }

  InstallOptions install() const { return {.admin = options.admin, .rename = {}}; }
};

Json releaseJson(const Release& r, const std::string& rid) {
  return {{"version", r.versionText},
          {"currentVersion", r.currentVersionText},
          {"notes", r.notes ? Json(*r.notes) : Json(nullptr)},
          {"pubDate", r.pubDate ? Json(r.pubDate->text) : Json(nullptr)},
          {"downloadUrl", r.downloadUrl},
          {"rid", rid}};
}

// Holds the install slot for one install; a second one at the same time is refused.
class InstallSlot {
 public:
  explicit InstallSlot(Releases& releases) : releases_(releases), held_(releases.beginInstall()) {}
  ~InstallSlot() {
    if (held_) releases_.endInstall();
  }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Releases& releases_;
  bool held_;
};

constexpr const char* kBusy = "An update is already being installed";

}  // namespace

void addPageCommands(bridge::Registry& registry, PageCommandOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);

  registry.addAsync("plugin:updater|check", [shared](const Json&, const CallContext&, Reply reply) {
    shared->run(std::move(reply), [shared]() -> Result {
      if (!shared->options.client) return std::unexpected("the updater is not configured");
      auto client = TRY(shared->options.client());
      auto found = TRY(check(client));
      if (!found) return nullptr;
      auto rid = shared->releases.keep(*found);
      return releaseJson(*found, rid);
    });
  });

  registry.addAsync("plugin:updater|download", [shared](const Json& args, const CallContext&, Reply reply) {
    auto rid = bridge::stringArg(args, "rid");
    if (!rid) return reply(std::unexpected(rid.error()));
    shared->run(std::move(reply), [shared, rid = *rid]() -> Result {
      auto release = TRY(shared->releases.release(rid));
      auto package =
          TRY(download(release.downloadUrl, release.headers, release.extraCaFile, {}, maxPackageBytes(), release.limits));
      TRY(verifyPackage(package.bytes(), release));
      const auto size = package.size();
      TRY(shared->releases.setPackage(rid, std::move(package)));
      return Json{{"size", size}};
    });
  });

  registry.addAsync("plugin:updater|install", [shared](const Json& args, const CallContext&, Reply reply) {
    auto rid = bridge::stringArg(args, "rid");
    if (!rid) return reply(std::unexpected(rid.error()));
    shared->run(std::move(reply), [shared, rid = *rid]() -> Result {
      const auto [release, package] = TRY(shared->releases.downloaded(rid));
      InstallSlot slot(shared->releases);
      if (!slot) return std::unexpected(kBusy);
      TRY(installPackage(package->bytes(), release.installedBundlePath, release.version, shared->install()));
      return nullptr;
    });
  });

  registry.addAsync("plugin:updater|download_and_install",
                    [shared](const Json& args, const CallContext&, Reply reply) {
                      auto rid = bridge::stringArg(args, "rid");
                      if (!rid) return reply(std::unexpected(rid.error()));
                      shared->run(std::move(reply), [shared, rid = *rid]() -> Result {
                        auto release = TRY(shared->releases.release(rid));
                        InstallSlot slot(shared->releases);
                        if (!slot) return std::unexpected(kBusy);
                        TRY(downloadAndInstall(release, {}, {}, shared->install()));
                        return nullptr;
                      });
                    });
}

}  // namespace framework::updater
