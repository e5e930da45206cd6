// Download against a real HTTPS server on loopback, and the whole way from a
// published update to an installed bundle.
#include "updater/download.h"

#include <gtest/gtest.h>

#include "https_server.h"
#include "support.h"

using namespace pkgtest;
using updater::testing::HttpsServer;
using updater::testing::TestCa;
using updater::testing::loopbackTls;

namespace {

// Names the test root's certificate file; a client that is given it accepts the loopback server's
// certificate.
class DownloadTest : public ::testing::Test {
 protected:
  static std::string caFile() { return loopbackTls().ca.certFile().string(); }
};

TEST_F(DownloadTest, ReadsBodyIntoMemoryAskingForOctetStream) {
  // The explicit length of 10 keeps the NUL byte, which would otherwise end the literal: 3 escaped
  // bytes plus the 7 of " binary". With 300000 more the body is 300010 bytes.
  const std::string body = std::string("\x1f\x8b\x00 binary", 10) + std::string(300000, 'z');
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  std::size_t seen = 0;
  std::optional<std::uint64_t> announced;
  auto r = updater::download(server.url("/p.tar.gz"), {}, caFile(), [&](std::size_t n, std::optional<std::uint64_t> total) {
    // n counts the newest piece and not a running total, so the pieces add up to the body's size.
    seen += n;
    announced = total;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, body);
  EXPECT_EQ(seen, body.size());
  EXPECT_EQ(announced, body.size());

  // A caller's own Accept header is kept instead.
  ASSERT_TRUE(updater::download(server.url("/p.tar.gz"), {{"accept", "*/*"}}, caFile()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.find("Accept")->second, "application/octet-stream");
  EXPECT_EQ(reqs[0].headers.count("Accept"), 1u);
  EXPECT_EQ(reqs[1].headers.find("Accept")->second, "*/*");
  // httplib compares header names without regard to case and lets them repeat, so the count shows
  // that no default is added beside the caller's lower-case "accept".
  EXPECT_EQ(reqs[1].headers.count("Accept"), 1u);
  EXPECT_EQ(reqs[0].headers.find("User-Agent")->second, updater::http::userAgent());
}

TEST_F(DownloadTest, StatusOutsideSuccessAndBrokenTransfersFail) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/missing") {
      res.status = 404;
      res.set_content("<html>gone</html>", "text/html");
    } else if (req.path == "/error") {
      res.status = 503;
    } else if (req.path == "/redirect") {
      // 304 gives no new location to follow, so it has to come back as a failure under its own
      // status.
      res.status = 304;
    } else {  // announces 1 MB and stops after 64 KiB
      // The provider is called again as long as bytes are owed. At offset 0 it sends 65536 of
      // 1048576 bytes; at offset 65536 it returns false, which ends the transfer with the body
      // incomplete.
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= 65536) return false;
                                 std::string chunk(65536, 'p');
                                 sink.write(chunk.data(), chunk.size());
                                 return true;
                               });
    }
  });
  auto missing = updater::download(server.url("/missing"), {}, caFile());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
  auto error = updater::download(server.url("/error"), {}, caFile());
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "Download request failed with status: 503 Service Unavailable");
  auto notModified = updater::download(server.url("/redirect"), {}, caFile());
  ASSERT_FALSE(notModified);
  EXPECT_EQ(notModified.error(), "Download request failed with status: 304 Not Modified");
  // This path matches none of the named ones, so it gets the cut-off body.
  EXPECT_FALSE(updater::download(server.url("/broken"), {}, caFile()));
  // Certificates are checked: without the test root the server is not trusted.
  EXPECT_FALSE(updater::download(server.url("/missing"), {}, ""));
}

// A published update served over HTTPS: checked, downloaded, verified and
// installed by the library.
class RoundTripTest : public DownloadTest {
 protected:
  // Declared first because key, apps, bundle and out are built from its path; members are
  // initialised in this order and destroyed in reverse.
  TempDir dir;
  MinisignKey key{dir.path, "release"};
  fs::path apps = dir.path / "Applications";
  fs::path bundle = apps / "Quorvane.app";
  fs::path out = dir.path / "published";

  // The build has another folder name than the installed bundle, so a test can tell that the
  // update lands under the installed name.
  void SetUp() override {
    makeBundle(bundle, "old");
    fs::path build = dir.path / "build" / "Build Output.app";
    makeBundle(build, "new");
    writeFile(build / "Contents/Resources/resources/bin/tapwell", "recorder");
    fs::permissions(build / "Contents/MacOS/Quorvane", fs::perms(0755));
    setenv("TMPDIR", dir.path.c_str(), 1);
  }

  // flags goes in unquoted, so an empty one adds no argument, while the paths are quoted because
  // the build's name has a space. ASSERT_EQ needs a function that returns void.
  void publish(const std::string& baseUrl, const std::string& flags = "") {
    ASSERT_EQ(sh(q(QUORVANE_SOURCE_DIR "/scripts/publish-update") + " " + flags + " " +
                 q(dir.path / "build" / "Build Output.app") + " 0.3.0 " + q(key.sec) + " " + q(baseUrl) +
                 " " + q(out) + " >/dev/null"),
              0);
  }

  // Asks as an installed 0.2.5 whose executable lies inside bundle. The result has two layers: an
  // error when the check fails, and an empty optional when there is no newer release.
  std::expected<std::optional<updater::Release>, std::string> checkAgainst(
      const HttpsServer& server, updater::Platform platform = updater::currentPlatform()) {
    nlohmann::json settings = {{"endpoints", {server.url("/updates/latest.json")}},
                               {"pubkey", key.pubkeyText()}};
    auto client = updater::obtainClient(settings, updater::SemVer::parse("0.2.5").value(),
                                        bundle / "Contents/MacOS/Quorvane", platform);
    if (!client) return std::unexpected(client.error());
    client->extraCaFile = caFile();
    return updater::check(*client);
  }

  // The folder is read at each request, so a server can start before publish fills it. That order
  // is needed, as publish takes the server's URL.
  HttpsServer::Handler serveFolder(std::function<void(std::string&)> tamper = {}) {
    return [this, tamper](const httplib::Request& req, httplib::Response& res) {
      // Only the last part of the request path is used: /updates/a/p.tar.gz reads out/p.tar.gz.
      fs::path file = out / fs::path(req.path).filename();
      if (!req.path.starts_with("/updates/") || !fs::is_regular_file(file)) {
        res.status = 404;
        return;
      }
      std::string body = readFile(file);
      if (tamper && file.extension() == ".gz") tamper(body);
      res.set_content(body, "application/octet-stream");
    };
  }
};

TEST_F(RoundTripTest, PublishedUpdateInstalls) {
  HttpsServer server(loopbackTls().leaf, serveFolder());
  publish(server.url("/updates"));

  auto release = checkAgainst(server);
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(release->has_value()) << "0.3.0 is newer than 0.2.5";
  EXPECT_EQ((*release)->versionText, "0.3.0");
  EXPECT_EQ((*release)->platformKey, updater::platformKeys(updater::currentPlatform()).front());
  EXPECT_EQ((*release)->installedBundlePath, bundle);

  bool finished = false;
  auto r = updater::downloadAndInstall(**release, {}, [&] { finished = true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(finished);
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_EQ(readFile(bundle / "Contents/Resources/resources/bin/tapwell"), "recorder");
  EXPECT_EQ(fs::status(bundle / "Contents/MacOS/Quorvane").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
}

TEST_F(RoundTripTest, PublishedForMacInstallsOnMacClient) {
  HttpsServer server(loopbackTls().leaf, serveFolder());
  publish(server.url("/updates"), "--darwin");
  // The client poses as a Mac whatever the host is; its three fields, joined by dashes, give the
  // key expected below.
  auto release = checkAgainst(server, {"darwin", "x86_64", "app"});
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->platformKey, "darwin-x86_64-app");
  auto r = updater::downloadAndInstall(**release, {}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>new</plist>");
}

TEST_F(RoundTripTest, TamperedPackageIsNotInstalled) {
  // Flips the lowest bit of the middle byte, so the length stays right and only the content is
  // wrong.
  HttpsServer server(loopbackTls().leaf, serveFolder([](std::string& body) { body[body.size() / 2] ^= 0x01; }));
  publish(server.url("/updates"), "--legacy");
  auto release = checkAgainst(server);
  ASSERT_TRUE(release && release->has_value());
  bool finished = false;
  EXPECT_FALSE(updater::downloadAndInstall(**release, {}, [&] { finished = true; }));
  // The download itself completes, so the callback runs although the package is then refused.
  EXPECT_TRUE(finished);
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>old</plist>");
}

TEST_F(RoundTripTest, EmptyAnswerAndMissingPackageInstallNothing) {
  HttpsServer server(loopbackTls().leaf, serveFolder());
  publish(server.url("/updates"));
  auto release = checkAgainst(server);
  ASSERT_TRUE(release && release->has_value());

  HttpsServer empty(loopbackTls().leaf, [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // The copy keeps everything else from the real release, so the failures below come from what the
  // exchanged URL delivers.
  updater::Release r = **release;
  r.downloadUrl = empty.url("/updates/p.tar.gz");
  bool finished = false;
  EXPECT_FALSE(updater::downloadAndInstall(r, {}, [&] { finished = true; }));
  EXPECT_TRUE(finished) << "the empty download itself succeeded";

  r.downloadUrl = server.url("/updates/nothing-here.tar.gz");
  auto missing = updater::downloadAndInstall(r, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>old</plist>");
}

TEST(PublishUpdate, RefusesVersionsThatAreNotSemantic) {
  TempDir dir;
  MinisignKey key(dir.path, "k");
  makeBundle(dir.path / "Q.app", "x");
  // What is wrong in turn: a missing patch number, a "v" prefix, a leading zero, an empty
  // pre-release, empty build metadata, a trailing space, and a leading zero in a numeric
  // pre-release part.
  for (const char* v : {"0.3", "v0.3.0", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3 ", "1.2.3-01"}) {
    EXPECT_NE(sh(q(QUORVANE_SOURCE_DIR "/scripts/publish-update") + " " + q(dir.path / "Q.app") + " " + q(v) +
                 " " + q(key.sec) + " https://example.invalid/u " + q(dir.path / "out") + " 2>/dev/null"),
              0)
        << v;
  }
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

}  // namespace
