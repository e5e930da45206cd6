// The updater commands driven as the bridge calls them, against real HTTPS
// servers on loopback and real minisign signatures.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "framework/bridge/bridge.h"
#include "tests/support/https_server.h"
#include "shell/context/permissions.h"
#include "tests/framework/updater/support.h"
#include "framework/updater/endpoints.h"
#include "framework/updater/facility.h"
#include "framework/updater/install.h"
#include "framework/updater/page_commands.h"

namespace {

using namespace framework::bridge;
using namespace pkgtest;
using testsupport::HttpsServer;
using testsupport::TestCa;
using testsupport::loopbackTls;

const Caller kLocalMain{"weft://localhost/index.html", "main", "main"};

// Workers the test can join, standing in for the framework's task runtime.
class Workers {
 public:
  ~Workers() {
    for (auto& t : threads_) t.join();
  }
  void spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

struct Answer {
  Result result;
  std::thread::id thread;
};

class UpdaterCommands : public ::testing::Test {
 protected:

  UpdaterCommands() {
    writeFile(bundle() / "Contents/MacOS/Quorvane", "old");
    server_ = std::make_unique<HttpsServer>(loopbackTls().leaf, [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      if (req.path == "/latest.json") {
        if (manifest_.is_null()) res.status = 204;
        else res.set_content(manifest_.dump(), "application/json");
      } else if (req.path == "/app.tar.gz") {
        ++downloads_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        res.set_content(package_, "application/gzip");
      } else {
        res.status = 404;
      }
    });
    framework::updater::addPageCommands(
        registry_, {.client = [this] { return client(); },
                    .spawn = [this](std::function<void()> t) { workers_.spawn(std::move(t)); },
                    .admin = [this](const std::string&) -> std::expected<void, std::string> {
                      ++adminRuns_;
                      return std::unexpected("no administrator here");
                    }});
  }

  ~UpdaterCommands() override {
    // A failed assertion must not leave a download waiting for ever.
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

  // The real client for these updater settings, as if this program ran from
  // the test's own bundle (it runs from the build folder, where no update
  // may run), trusting the test CA.
  std::expected<framework::updater::UpdateClient, std::string> client() {
    const Json settings = {{"endpoints", {server_->url("/latest.json")}}, {"pubkey", key_.pubkeyText()}};
    auto c = framework::updater::obtainClient(settings, *framework::SemVer::parse("0.2.5"), bundle() / "Contents/MacOS/Quorvane");
    if (!c) return c;
    c->extraCaFile = loopbackTls().ca.certFile().string();
    return c;
  }

  fs::path bundle() const { return dir_.path() / "Quorvane.app"; }

  // Publishes `version` with a package whose executable says `marker`.
  void publish(const std::string& version, const std::string& marker, bool goodSignature = true) {
    std::string release(version);
    release.erase(0, release.find_first_not_of('v'));
    auto bytes = tarGz(bundleEntries("Quorvane.app", marker, release));
    fs::path file = dir_.path() / ("pkg-" + marker + ".tar.gz");
    writeFile(file, std::string(bytes.begin(), bytes.end()));
    std::string signature = base64(key_.sign(file));
    if (!goodSignature) {
      writeFile(file, "not the signed package");
      signature = base64(key_.sign(file));
    }
    std::lock_guard lock(mutex_);
    package_.assign(bytes.begin(), bytes.end());
    manifest_ = {{"version", version},
                 {"notes", "Faster recording."},
                 {"pub_date", "2026-12-01T10:00:00Z"},
                 {"platforms",
                  {{framework::updater::targetKeys(framework::updater::currentTarget()).front(),
                    {{"url", server_->url("/app.tar.gz")}, {"signature", signature}}}}}};
  }

  std::future<Answer> start(const std::string& key, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto done = answer->get_future();
    const AsyncHandler* handler = registry_.find(key);
    if (!handler) throw std::runtime_error("no handler for " + key);
    (*handler)(args, CallContext{kLocalMain, {}},
               [answer](Result r) { answer->set_value({std::move(r), std::this_thread::get_id()}); });
    return done;
  }
  Answer call(const std::string& key, Json args = Json::object()) {
    auto done = start(key, std::move(args));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error(key + " never answered");
    return done.get();
  }

  std::string executable() const { return readFile(bundle() / "Contents/MacOS/Quorvane"); }

  TempDir dir_;
  MinisignKey key_{dir_.path(), "update"};
  std::mutex mutex_;
  Json manifest_;  // null: answer 204
  std::string package_;
  std::condition_variable changed_;
  int downloads_ = 0;
  bool held_ = false;  // package requests wait while set
  std::unique_ptr<HttpsServer> server_;
  Registry registry_;
  int adminRuns_ = 0;
  Workers workers_;  // last: joined before anything its tasks use goes away
};

TEST_F(UpdaterCommands, CheckAnswersNullWithoutUpdateAndTheReleaseWhenNewer) {
  Answer none = call("plugin:updater|check");
  ASSERT_TRUE(none.result) << none.result.error();
  EXPECT_TRUE(none.result->is_null());
  EXPECT_NE(none.thread, std::this_thread::get_id()) << "the check ran on the caller's thread";

  publish("v0.3.0", "new");
  Answer found = call("plugin:updater|check");
  ASSERT_TRUE(found.result) << found.result.error();
  const Json& r = *found.result;
  EXPECT_EQ(r["version"], "0.3.0");
  EXPECT_EQ(r["currentVersion"], "0.2.5");
  EXPECT_EQ(r["notes"], "Faster recording.");
  EXPECT_EQ(r["pubDate"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(r["downloadUrl"], server_->url("/app.tar.gz"));
  ASSERT_TRUE(r["rid"].is_string());

  // Each check keeps its own release.
  Answer again = call("plugin:updater|check");
  ASSERT_TRUE(again.result);
  EXPECT_NE((*again.result)["rid"], r["rid"]);
}

TEST_F(UpdaterCommands, CheckPassesOnTheFailureText) {
  {
    std::lock_guard lock(mutex_);
    manifest_ = {{"version", "not a version"}, {"platforms", Json::object()}};
  }
  auto direct = framework::updater::check(*client());
  ASSERT_FALSE(direct);
  Answer bad = call("plugin:updater|check");
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error(), direct.error());
}

TEST_F(UpdaterCommands, DownloadThenInstallReplacesTheBundle) {
  publish("0.3.0", "new");
  auto found = call("plugin:updater|check").result;
  ASSERT_TRUE(found && found->is_object());
  const Json rid = {{"rid", (*found)["rid"]}};

  Answer notYet = call("plugin:updater|install", rid);
  ASSERT_FALSE(notYet.result);
  EXPECT_NE(notYet.result.error().find("has not been downloaded"), std::string::npos) << notYet.result.error();

  Answer size = call("plugin:updater|download", rid);
  ASSERT_TRUE(size.result) << size.result.error();
  EXPECT_EQ((*size.result)["size"], package_.size());
  EXPECT_EQ(executable(), "old") << "downloading alone must not install";

  Answer installed = call("plugin:updater|install", rid);
  ASSERT_TRUE(installed.result) << installed.result.error();
  EXPECT_TRUE(installed.result->is_null());
  EXPECT_EQ(executable(), pkgtest::executable("new"));
  EXPECT_EQ(adminRuns_, 0);
}

TEST_F(UpdaterCommands, DownloadAndInstallInOneCall) {
  publish("0.3.0", "both");
  auto found = call("plugin:updater|check").result;
  ASSERT_TRUE(found && found->is_object());
  Answer done = call("plugin:updater|download_and_install", {{"rid", (*found)["rid"]}});
  ASSERT_TRUE(done.result) << done.result.error();
  EXPECT_TRUE(done.result->is_null());
  EXPECT_EQ(executable(), pkgtest::executable("both"));
}

TEST_F(UpdaterCommands, SecondInstallWhileOneRunsIsRefused) {
  publish("0.3.0", "first");
  auto a = call("plugin:updater|check").result;
  auto b = call("plugin:updater|check").result;
  ASSERT_TRUE(a && a->is_object() && b && b->is_object());
  ASSERT_TRUE(call("plugin:updater|download", {{"rid", (*b)["rid"]}}).result);

  std::future<Answer> running;
  {
    std::unique_lock lock(mutex_);
    held_ = true;
    const int before = downloads_;
    running = start("plugin:updater|download_and_install", {{"rid", (*a)["rid"]}});
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return downloads_ > before; }));
  }
  Answer second = call("plugin:updater|install", {{"rid", (*b)["rid"]}});
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error(), "An update is already being installed");
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Answer first = running.get();
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(executable(), pkgtest::executable("first"));

  // Once it has finished the next install may run.
  EXPECT_TRUE(call("plugin:updater|install", {{"rid", (*b)["rid"]}}).result);
}

TEST_F(UpdaterCommands, PackageFailingItsSignatureIsNeitherKeptNorInstalled) {
  publish("0.3.0", "forged", /*goodSignature=*/false);
  auto found = call("plugin:updater|check").result;
  ASSERT_TRUE(found && found->is_object());
  const Json rid = {{"rid", (*found)["rid"]}};

  for (const char* key : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
    Answer refused = call(key, rid);
    EXPECT_FALSE(refused.result) << key;
  }
  Answer install = call("plugin:updater|install", rid);
  ASSERT_FALSE(install.result);
  EXPECT_NE(install.result.error().find("has not been downloaded"), std::string::npos);
  EXPECT_EQ(executable(), "old");
}

TEST_F(UpdaterCommands, UnknownOrMissingReleaseIdIsAClearError) {
  struct Case {
    const char* key;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"plugin:updater|download", {{"rid", "42"}}, "No update release with id \"42\"; run the update check first"},
      {"plugin:updater|install", {{"rid", "42"}}, "No update release with id \"42\"; run the update check first"},
      {"plugin:updater|download_and_install", {{"rid", "42"}},
       "No update release with id \"42\"; run the update check first"},
      {"plugin:updater|download", Json::object(), "missing argument \"rid\""},
      {"plugin:updater|install", {{"rid", 1}}, "argument \"rid\" is not a string"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.key, c.args);
    ASSERT_FALSE(a.result) << c.key << " " << c.args;
    EXPECT_EQ(a.result.error(), c.error) << c.key << " " << c.args;
  }
  EXPECT_EQ(executable(), "old");
}

TEST(UpdaterCommandsThroughBridge, RemotePageNeverReachesTheCheck) {
  Bridge bridge{quorvane::permissions(), localOrigin()};
  int clients = 0;
  framework::updater::addPageCommands(
      bridge.commands(), {.client = [&]() -> std::expected<framework::updater::UpdateClient, std::string> {
        ++clients;
        return std::unexpected("no endpoints here");
      }});
  const Caller startUrl{"http://127.0.0.1:41777/?token=abc", "main", "main"};
  std::vector<std::string> scripts;
  bridge.receive(R"({"id":3,"cmd":"plugin:updater|check","args":{}})", startUrl,
                 [&](std::string s) { scripts.push_back(std::move(s)); });
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("Command plugin:updater|check not allowed by ACL"), std::string::npos) << scripts[0];
  EXPECT_EQ(clients, 0);

  // The same call from the application's own page does reach it.
  scripts.clear();
  bridge.receive(R"({"id":4,"cmd":"plugin:updater|check","args":{}})", kLocalMain,
                 [&](std::string s) { scripts.push_back(std::move(s)); });
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("no endpoints here"), std::string::npos) << scripts[0];
  EXPECT_EQ(clients, 1);
}

// The facility reads the settings through its one accessor and stops the
// build on endpoints the updater would refuse.
TEST(UpdaterFacility, SettingsAccessorAndBuildCheck) {
  struct Row {
    const char* name;
    nlohmann::json plugins;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"no updater settings", nlohmann::json::object(), std::nullopt},
      {"https endpoint", {{"updater", {{"endpoints", {"https://127.0.0.1:1/latest.json"}}}}}, std::nullopt},
      {"plain http endpoint", {{"updater", {{"endpoints", {"http://127.0.0.1:1/latest.json"}}}}},
       std::string(framework::updater::kInsecureEndpointMessage)},
      {"endpoints not a list", {{"updater", {{"endpoints", "https://127.0.0.1:1/"}}}},
       "the updater `endpoints` setting must be an array of URLs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    framework::Context context;
    context.config.plugins = row.plugins;
    const auto& settings = framework::updater::settings(context);
    EXPECT_EQ(settings, row.plugins.value("updater", nlohmann::json::object()));
    auto facility = framework::updater::facility();
    EXPECT_EQ(facility.name, "updater");
    auto checked = facility.setup(context);
    EXPECT_EQ(checked.has_value(), !row.error);
    if (row.error && !checked) {
      EXPECT_EQ(checked.error(), *row.error);
    }
  }
}

}  // namespace
