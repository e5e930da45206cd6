// The update check against real HTTPS servers on loopback.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/framework/updater/stall.h"
#include "tests/support/https_server.h"
#include "framework/updater/client.h"

namespace framework::updater {
namespace {

using nlohmann::json;
using testsupport::HttpsServer;
using testsupport::TestCa;
using testsupport::loopbackTls;
using Handler = HttpsServer::Handler;

const json kPlatforms = {{"darwin-x86_64-app", {{"url", "https://dl.example/app.tar.gz"}, {"signature", "c2lnLWFwcA=="}}}};

json manifest(const std::string& version, json platforms = kPlatforms) {
  return {{"version", version}, {"notes", "Better."}, {"pub_date", "2026-12-01T10:00:00Z"}, {"platforms", platforms}};
}

Handler serveJson(const json& body, const char* contentType = "application/json") {
  return [body = body.dump(), contentType](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, contentType);
  };
}
Handler serveStatus(int status, std::string body = "") {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "text/html");
  };
}
Handler dropConnection() {
  return [](const httplib::Request& req, httplib::Response&) { HttpsServer::dropConnection(req); };
}

class Check : public ::testing::Test {
 protected:

  // Starts one server per handler, in order.
  void serve(std::vector<Handler> handlers) {
    for (auto& h : handlers) servers_.push_back(std::make_unique<HttpsServer>(loopbackTls().leaf, std::move(h)));
  }
  HttpsServer& server(std::size_t i) { return *servers_.at(i); }

  UpdateClient client(std::string version = "0.2.5", std::string path = "/quorvane-installers/updates/latest.json") {
    UpdateClient c;
    for (auto& s : servers_) c.endpoints.push_back(s->url(path));
    c.currentVersion = *SemVer::parse(version);
    c.target = targetFor("Darwin", "x86_64");
    c.pubkey = "UFVCS0VZ";
    c.installedBundlePath = "/Applications/Quorvane.app";
    c.extraCaFile = loopbackTls().ca.certFile().string();
    return c;
  }
  std::size_t requestCount(std::size_t i) { return server(i).requests().size(); }

  std::vector<std::unique_ptr<HttpsServer>> servers_;
};

TEST_F(Check, NewerReleaseCarriesEverythingTheInstallNeeds) {
  json m = manifest("v0.3.0");
  serve({serveJson(m)});
  auto r = check(client());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const Release& rel = **r;
  EXPECT_EQ(rel.versionText, "0.3.0");
  EXPECT_EQ(rel.version.text(), "0.3.0");
  EXPECT_EQ(rel.currentVersionText, "0.2.5");
  EXPECT_EQ(rel.notes, "Better.");
  ASSERT_TRUE(rel.pubDate);
  EXPECT_EQ(rel.pubDate->text, "2026-12-01T10:00:00Z");
  EXPECT_EQ(rel.platformKey, "darwin-x86_64-app");
  EXPECT_EQ(rel.downloadUrl, "https://dl.example/app.tar.gz");
  EXPECT_EQ(rel.signature, "c2lnLWFwcA==");
  EXPECT_EQ(rel.manifest, m);
  EXPECT_EQ(rel.pubkey, "UFVCS0VZ");
  EXPECT_EQ(rel.installedBundlePath, "/Applications/Quorvane.app");
  EXPECT_EQ(rel.extraCaFile, loopbackTls().ca.certFile().string());

  auto reqs = server(0).requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/quorvane-installers/updates/latest.json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), http::userAgent());
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "<none>");
}

TEST_F(Check, NewerReleaseRule) {
  const std::pair<const char*, const char*> cases[] = {
      // manifest version, expected release version text ("" = no newer release)
      {"0.2.5+1", "0.2.5+1"}, {"0.2.6-beta.1", "0.2.6-beta.1"}, {"0.2.6", "0.2.6"}, {"v0.3.0", "0.3.0"},
      {"0.2.5-rc.1", ""},     {"0.2.5", ""},                    {"0.2.4", ""},      {"v0.1.9+77", ""},
  };
  std::string current;
  serve({[&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest(current).dump(), "application/json"); }});
  for (auto [version, expected] : cases) {
    current = version;
    auto r = check(client("0.2.5"));
    ASSERT_TRUE(r) << version << ": " << r.error();
    EXPECT_EQ(*r ? (*r)->versionText : std::string(), expected) << version;
  }
}

TEST_F(Check, PackageChoiceRunsEvenWhenNotNewer) {
  json other = {{"linux-x86_64", {{"url", "https://dl.example/l"}, {"signature", "s"}}}};
  serve({serveJson(manifest("0.2.5", other))});
  auto r = check(client("0.2.5"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("darwin-x86_64-app, darwin-x86_64"), std::string::npos) << r.error();
}

TEST_F(Check, ShortKeyAndSinglePackageShapes) {
  json shortOnly = {{"darwin-x86_64", {{"url", "https://dl.example/short"}, {"signature", "s"}}}};
  serve({serveJson(manifest("0.3.0", shortOnly)),
         serveJson({{"name", "0.3.1"}, {"url", "https://dl.example/one"}, {"signature", "one"}})});
  auto c = client();
  c.endpoints.resize(1);
  auto r = check(c);
  ASSERT_TRUE(r && *r) << (r ? "no release" : r.error());
  EXPECT_EQ((*r)->platformKey, "darwin-x86_64");
  EXPECT_EQ((*r)->downloadUrl, "https://dl.example/short");

  c.endpoints = {server(1).url("/latest.json")};
  r = check(c);
  ASSERT_TRUE(r && *r) << (r ? "no release" : r.error());
  EXPECT_EQ((*r)->versionText, "0.3.1");
  EXPECT_EQ((*r)->downloadUrl, "https://dl.example/one");
  EXPECT_EQ((*r)->signature, "one");
}

TEST_F(Check, LinuxBuildReadsALinuxEntry) {
  auto p = currentTarget();
  json platforms = kPlatforms;
  platforms[p.os + "-" + p.arch] = {{"url", "https://dl.example/linux"}, {"signature", "s"}};
  serve({serveJson(manifest("0.3.0", platforms))});
  auto c = client();
  c.target = p;
  auto r = check(c);
  ASSERT_TRUE(r && *r) << (r ? "no release" : r.error());
  EXPECT_EQ((*r)->downloadUrl, p.os == "darwin" ? "https://dl.example/app.tar.gz" : "https://dl.example/linux");
}

TEST_F(Check, PlaceholdersAreFilledInTheRequestedUrl) {
  serve({serveJson(manifest("0.3.0"))});
  auto c = client("0.2.5", "/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}&v={{current_version}}");
  ASSERT_TRUE(check(c));
  c = client("0.2.5+1", "/u/{{current_version}}");
  ASSERT_TRUE(check(c));
  auto reqs = server(0).requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/darwin/x86_64/0.2.5?b=app&v=0.2.5");
  EXPECT_EQ(reqs[1].target, "/u/0.2.5%2B1");
}

TEST_F(Check, UnparseablePreparedUrlFailsBeforeAnyRequest) {
  serve({serveJson(manifest("0.3.0"))});
  auto c = client("0.2.5", "/{{target}}/latest.json");
  c.target.os = "dar win";  // a space cannot stand in a URL
  EXPECT_FALSE(check(c));
  EXPECT_EQ(requestCount(0), 0u);
}

// Each row: what the endpoints answer, in order, and how the check ends.
TEST_F(Check, OutcomeRowsAcrossEndpoints) {
  enum Expect { Release_, NoNewer, Fails };
  struct Case {
    const char* what;
    std::vector<Handler> endpoints;
    Expect expect;
    std::vector<std::size_t> requested;  // requests per endpoint
    const char* errorPart = "";
  };
  const json good = manifest("0.3.0");
  const json invalid = {{"version", "0.3"}, {"platforms", kPlatforms}};
  std::vector<Case> cases = {
      {"404 and 500 are skipped", {serveStatus(404, "<html>x</html>"), serveStatus(500), serveJson(good)}, Release_,
       {1, 1, 1}},
      {"only 404 and 500: no release found", {serveStatus(404), serveStatus(500)}, Fails, {1, 1}, "no release found"},
      {"dropped connection is forgotten after a manifest", {dropConnection(), serveJson(good)}, Release_, {1, 1}},
      {"dropped connection is remembered", {dropConnection(), serveStatus(404)}, Fails, {1, 1}, "request"},
      {"invalid manifest, then a valid one", {serveJson(invalid), serveJson(good)}, Release_, {1, 1}},
      {"invalid manifest is remembered", {serveJson(invalid), serveStatus(500)}, Fails, {1, 1}, "invalid update manifest"},
      {"the last failure wins", {serveJson(invalid), dropConnection()}, Fails, {1, 1}, "request"},
      {"204 after an earlier failure", {dropConnection(), serveStatus(204), serveJson(good)}, NoNewer, {1, 1, 0}},
      {"204 after an invalid manifest", {serveJson(invalid), serveStatus(204)}, NoNewer, {1, 1}},
      {"200 with HTML fails at once", {serveStatus(200, "<html>error</html>"), serveJson(good)}, Fails, {1, 0},
       "JSON"},
      {"200 with an empty body fails at once", {serveStatus(200), serveJson(good)}, Fails, {1, 0}},
      {"a valid manifest stops the loop", {serveJson(good), serveJson(invalid)}, Release_, {1, 0}},
      {"JSON served as text counts", {serveJson(good, "text/plain")}, Release_, {1}},
      {"a body cut short fails at once",
       {[](const httplib::Request&, httplib::Response& res) {
          res.set_content_provider(500, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write("{\"version\":\"0.3.0\"", 18);
            return false;
          });
        },
        serveJson(good)},
       Fails,
       {1, 0}},
  };
  // A valid manifest just over the limit, and a body that goes on and on.
  json huge = good;
  huge["notes"] = std::string(kMaxManifestBytes, 'n');
  Handler endless = [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= (32u << 20)) return false;  // a bound for the server, not the client
      std::string chunk = offset == 0 ? "{\"notes\":\"" : "";
      chunk.resize(64 << 10, 'e');
      return sink.write(chunk.data(), chunk.size());
    });
  };
  const std::string deep = R"({"version":"0.3.0","extra":)" + std::string(4000, '[') + std::string(4000, ']') + "}";
  std::vector<Case> limits = {
      {"a manifest over 1 MiB fails at once", {serveJson(huge), serveJson(good)}, Fails, {1, 0}, "larger than"},
      {"an endless body fails at once", {std::move(endless), serveJson(good)}, Fails, {1, 0}, "larger than"},
      {"deep nesting is an invalid manifest",
       {[deep](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "application/json"); },
        serveJson(good)},
       Release_,
       {1, 1}},
  };
  for (auto& c : limits) cases.push_back(std::move(c));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    servers_.clear();
    serve(std::move(c.endpoints));
    auto r = check(client());
    switch (c.expect) {
      case Release_:
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(*r);
        break;
      case NoNewer:
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r);
        break;
      case Fails:
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.errorPart), std::string::npos) << r.error();
        break;
    }
    for (std::size_t i = 0; i < c.requested.size(); ++i) EXPECT_EQ(requestCount(i), c.requested[i]) << "endpoint " << i;
  }
}

// A stalled endpoint is a failed request once the limit (1 s here) passes:
// the next endpoint is tried, and with none left the check fails.
TEST_F(Check, StalledEndpointsEndAsFailedRequests) {
  stalltest::StallingServer stalling(serveJson(manifest("0.3.0")));
  stalltest::SilentListener silent;
  struct Row {
    const char* what;
    std::vector<std::string> endpoints;
    bool found;
  };
  const Row rows[] = {
      {"no answer, then a manifest", {stalling.url("/silent"), stalling.url("/latest.json")}, true},
      {"no TLS handshake, then a manifest", {silent.url("/latest.json"), stalling.url("/latest.json")}, true},
      {"no answer and nothing else", {stalling.url("/silent")}, false},
      {"a manifest that trickles fails at once", {stalling.url("/trickle"), stalling.url("/latest.json")}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UpdateClient c = client();
    c.endpoints = row.endpoints;
    c.limits = stalltest::quickLimits();
    auto r = check(c);
    if (row.found) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->limits.lowSpeedSeconds, 1) << "the download keeps the check's limits";
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST_F(Check, CertificateTrustAndHostName) {
  TestCa other("Other CA");
  auto untrusted = std::make_unique<HttpsServer>(other.issueLoopback(), serveJson(manifest("0.3.0")));
  auto misnamed = std::make_unique<HttpsServer>(loopbackTls().ca.issue({"DNS:updates.example.com"}), serveJson(manifest("0.3.0")));
  serve({serveJson(manifest("0.3.0"))});

  auto c = client();
  c.endpoints = {untrusted->url("/latest.json")};
  EXPECT_FALSE(check(c));
  c.endpoints = {misnamed->url("/latest.json", "localhost")};
  EXPECT_FALSE(check(c));
  // Without the test root only the system store counts.
  c.endpoints = {server(0).url("/latest.json")};
  c.extraCaFile.clear();
  EXPECT_FALSE(check(c));
  EXPECT_TRUE(untrusted->requests().empty());
  EXPECT_TRUE(misnamed->requests().empty());
  EXPECT_EQ(requestCount(0), 0u);

  // A failed handshake is a request failure: the next endpoint is tried.
  c = client();
  c.endpoints = {untrusted->url("/latest.json"), misnamed->url("/latest.json"), server(0).url("/latest.json", "localhost")};
  auto r = check(c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
}

// Runs `job` on a thread with the stack a secondary thread gets on macOS.
void onSmallStack(std::function<void()> job) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 << 10), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr, [](void* j) -> void* { (*static_cast<std::function<void()>*>(j))(); return nullptr; },
                &job),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

TEST_F(Check, DeepNestingOnASmallStackIsAnInvalidManifest) {
  for (std::size_t levels : {4000u, 100000u}) {
    SCOPED_TRACE(levels);
    const std::string body =
        manifest("0.3.0").dump().insert(1, R"("extra":)" + std::string(levels, '[') + std::string(levels, ']') + ",");
    servers_.clear();
    serve({[body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); }});
    std::optional<std::expected<std::optional<Release>, std::string>> r;
    onSmallStack([&] { r = check(client()); });
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().find("nested"), std::string::npos) << r->error();
  }
}

TEST_F(Check, RedirectToCleartextIsNotFollowed) {
  httplib::Server plain;
  std::atomic<int> plainRequests = 0;
  const std::string body = manifest("0.3.0").dump();
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plainRequests;
    res.set_content(body, "application/json");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listening([&] { plain.listen_after_bind(); });
  serve({[port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/latest.json", 302);
  }});
  auto r = check(client());
  plain.stop();
  listening.join();
  ASSERT_FALSE(r) << "a manifest fetched in cleartext was accepted";
  EXPECT_EQ(plainRequests, 0);
}

}  // namespace
}  // namespace framework::updater
