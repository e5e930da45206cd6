// Download against a real HTTPS server on loopback, and the whole way from a
// published update to an installed bundle.
#include "framework/updater/download.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/framework/updater/stall.h"
#include "tests/support/https_server.h"
#include "tests/framework/updater/support.h"

using namespace pkgtest;
using testsupport::HttpsServer;
using testsupport::TestCa;
using testsupport::loopbackTls;

namespace {

class DownloadTest : public ::testing::Test {
 protected:
  static std::string caFile() { return loopbackTls().ca.certFile().string(); }
};

TEST_F(DownloadTest, ReadsBodyIntoMemoryAskingForOctetStream) {
  const std::string body = std::string("\x1f\x8b\x00 binary", 10) + std::string(300000, 'z');
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  std::size_t seen = 0;
  std::optional<std::uint64_t> announced;
  auto r = framework::updater::download(server.url("/p.tar.gz"), {}, caFile(), [&](std::size_t n, std::optional<std::uint64_t> total) {
    seen += n;
    announced = total;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->view(), body);
  EXPECT_EQ(seen, body.size());
  EXPECT_EQ(announced, body.size());

  // A caller's own Accept header is kept instead.
  ASSERT_TRUE(framework::updater::download(server.url("/p.tar.gz"), {{"accept", "*/*"}}, caFile()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.find("Accept")->second, "application/octet-stream");
  EXPECT_EQ(reqs[0].headers.count("Accept"), 1u);
  EXPECT_EQ(reqs[1].headers.find("Accept")->second, "*/*");
  EXPECT_EQ(reqs[1].headers.count("Accept"), 1u);
  EXPECT_EQ(reqs[0].headers.find("User-Agent")->second, framework::updater::http::userAgent());
}

TEST_F(DownloadTest, StatusOutsideSuccessAndBrokenTransfersFail) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/missing") {
      res.status = 404;
      res.set_content("<html>gone</html>", "text/html");
    } else if (req.path == "/error") {
      res.status = 503;
    } else if (req.path == "/redirect") {
      res.status = 304;
    } else {  // announces 1 MB and stops after 64 KiB
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= 65536) return false;
                                 std::string chunk(65536, 'p');
                                 sink.write(chunk.data(), chunk.size());
                                 return true;
                               });
    }
  });
  auto missing = framework::updater::download(server.url("/missing"), {}, caFile());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
  auto error = framework::updater::download(server.url("/error"), {}, caFile());
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "Download request failed with status: 503 Service Unavailable");
  auto notModified = framework::updater::download(server.url("/redirect"), {}, caFile());
  ASSERT_FALSE(notModified);
  EXPECT_EQ(notModified.error(), "Download request failed with status: 304 Not Modified");
  EXPECT_FALSE(framework::updater::download(server.url("/broken"), {}, caFile()));
  // Certificates are checked: without the test root the server is not trusted.
  EXPECT_FALSE(framework::updater::download(server.url("/missing"), {}, ""));
}

// A published update served over HTTPS: checked, downloaded, verified and
// installed by the library.
class RoundTripTest : public DownloadTest {
 protected:
  TempDir dir;
  MinisignKey key{dir.path(), "release"};
  fs::path apps = dir.path() / "Applications";
  fs::path bundle = apps / "Quorvane.app";
  fs::path out = dir.path() / "published";

  void SetUp() override {
    makeBundle(bundle, "old");
    fs::path build = dir.path() / "build" / "Build Output.app";
    makeBundle(build, "new", "0.3.0");
    writeFile(build / "Contents/Resources/resources/bin/tapwell", "recorder");
    setenv("TMPDIR", dir.path().c_str(), 1);
  }

  void publish(const std::string& baseUrl, const std::string& flags = "", const std::string& version = "0.3.0") {
    ASSERT_EQ(sh(q(QUORVANE_SOURCE_DIR "/scripts/publish-update") + " " + flags + " " +
                 q(dir.path() / "build" / "Build Output.app") + " " + version + " " + q(key.sec) + " " + q(baseUrl) +
                 " " + q(out) + " >/dev/null"),
              0);
  }

  std::expected<std::optional<framework::updater::Release>, std::string> checkAgainst(
      const HttpsServer& server, framework::updater::Target target = framework::updater::currentTarget(),
      framework::updater::http::Limits limits = {}) {
    nlohmann::json settings = {{"endpoints", {server.url("/updates/latest.json")}},
                               {"pubkey", key.pubkeyText()}};
    auto client = framework::updater::obtainClient(settings, framework::SemVer::parse("0.2.5").value(),
                                        bundle / "Contents/MacOS/Quorvane", target);
    if (!client) return std::unexpected(client.error());
    client->extraCaFile = caFile();
    client->limits = limits;
    return framework::updater::check(*client);
  }

  HttpsServer::Handler serveFolder(std::function<void(std::string&)> tamper = {}) {
    return [this, tamper](const httplib::Request& req, httplib::Response& res) {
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
  EXPECT_EQ((*release)->platformKey, framework::updater::targetKeys(framework::updater::currentTarget()).front());
  EXPECT_EQ((*release)->installedBundlePath, bundle);

  bool finished = false;
  auto r = framework::updater::downloadAndInstall(**release, {}, [&] { finished = true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(finished);
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
  EXPECT_EQ(readFile(bundle / "Contents/Resources/resources/bin/tapwell"), "recorder");
  EXPECT_EQ(fs::status(bundle / "Contents/MacOS/Quorvane").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
}

TEST_F(RoundTripTest, PublishedForMacInstallsOnMacClient) {
  HttpsServer server(loopbackTls().leaf, serveFolder());
  publish(server.url("/updates"), "--darwin");
  auto release = checkAgainst(server, {"darwin", "x86_64", "app"});
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->platformKey, "darwin-x86_64-app");
  auto r = framework::updater::downloadAndInstall(**release, {}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
}

// Every entry of `root` with its kind, mode, inode and content: any change
// to the tree changes the text.
std::string snapshot(const fs::path& root) {
  std::string out;
  auto add = [&](const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    out += p.lexically_relative(root).string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) +
           " " + std::to_string(st.st_mtime) + " " + (S_ISREG(st.st_mode) ? readFile(p) : "") + "\n";
  };
  add(root);
  for (auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return out;
}

// The bundle's folder on a small file system of its own, so the working
// folders go there too: an honest package that does not fit fails before
// anything is written, and the installed bundle stays as it was.
TEST_F(RoundTripTest, PackageThatDoesNotFitChangesNothing) {
  const FolderOnSmallDisk small(apps, dir.path(), "48m");
  if (!small.disk.mounted()) GTEST_SKIP() << small.disk.error();
  const std::string before = snapshot(bundle);

  // Zeros pack small but take their full size on disk.
  const fs::path node = dir.path() / "build/Build Output.app/Contents/Resources/resources/bin/node";
  writeFile(node, "");
  fs::resize_file(node, 64 << 20);
  HttpsServer server(loopbackTls().leaf, serveFolder());
  publish(server.url("/updates"));
  auto release = checkAgainst(server);
  ASSERT_TRUE(release && release->has_value());

  auto r = framework::updater::downloadAndInstall(**release, {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not enough free space"), std::string::npos) << r.error();
  EXPECT_EQ(snapshot(bundle), before);
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
}

// The manifest is not signed: a package signed for a Mac and listed under
// this machine's key is refused by its trusted comment.
TEST_F(RoundTripTest, PackageSignedForAnotherPlatformIsNotInstalled) {
  const std::string here = framework::updater::targetKeys(framework::updater::currentTarget()).front();
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request& req, httplib::Response& res) {
    std::string body = readFile(out / fs::path(req.path).filename());
    if (req.path.ends_with("latest.json")) {
      auto m = nlohmann::json::parse(body);
      m["platforms"] = {{here, m["platforms"]["darwin-x86_64-app"]}};
      body = m.dump();
    }
    res.set_content(body, "application/octet-stream");
  });
  publish(server.url("/updates"), "--darwin");
  auto release = checkAgainst(server);
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->platformKey, here);
  auto r = framework::updater::downloadAndInstall(**release, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package was signed for darwin-x86_64-app, not " + here);
  EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
}

TEST_F(RoundTripTest, TamperedPackageIsNotInstalled) {
  HttpsServer server(loopbackTls().leaf, serveFolder([](std::string& body) { body[body.size() / 2] ^= 0x01; }));
  publish(server.url("/updates"), "--legacy");
  auto release = checkAgainst(server);
  ASSERT_TRUE(release && release->has_value());
  bool finished = false;
  EXPECT_FALSE(framework::updater::downloadAndInstall(**release, {}, [&] { finished = true; }));
  EXPECT_TRUE(finished);
  EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old");
}

TEST_F(RoundTripTest, EmptyAnswerAndMissingPackageInstallNothing) {
  HttpsServer server(loopbackTls().leaf, serveFolder());
  publish(server.url("/updates"));
  auto release = checkAgainst(server);
  ASSERT_TRUE(release && release->has_value());

  HttpsServer empty(loopbackTls().leaf, [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  framework::updater::Release r = **release;
  r.downloadUrl = empty.url("/updates/p.tar.gz");
  bool finished = false;
  EXPECT_FALSE(framework::updater::downloadAndInstall(r, {}, [&] { finished = true; }));
  EXPECT_TRUE(finished) << "the empty download itself succeeded";

  r.downloadUrl = server.url("/updates/nothing-here.tar.gz");
  auto missing = framework::updater::downloadAndInstall(r, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old");
}

// A package server that stalls ends the update within the client's limit
// (1 s here); nothing changes on disk.
TEST_F(RoundTripTest, StalledDownloadEndsAndInstallsNothing) {
  HttpsServer server(loopbackTls().leaf, serveFolder());
  publish(server.url("/updates"));
  auto release = checkAgainst(server, framework::updater::currentTarget(), stalltest::quickLimits());
  ASSERT_TRUE(release && release->has_value());

  stalltest::StallingServer stalling;
  stalltest::SilentListener silent;
  for (const std::string& url : {stalling.url("/silent"), stalling.url("/trickle"), silent.url("/p.tar.gz")}) {
    SCOPED_TRACE(url);
    framework::updater::Release r = **release;
    r.downloadUrl = url;
    EXPECT_FALSE(framework::updater::downloadAndInstall(r, {}, {}));
    EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old");
    EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
  }
}

// A validly signed older release announced as a newer one.
TEST_F(RoundTripTest, ReplayedOlderPackageIsNotInstalled) {
  makeBundle(dir.path() / "build" / "Build Output.app", "older", "0.2.6");
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request& req, httplib::Response& res) {
    std::string body = readFile(out / fs::path(req.path).filename());
    if (req.path.ends_with("latest.json")) {
      auto m = nlohmann::json::parse(body);
      m["version"] = "9.9.9";
      body = m.dump();
    }
    res.set_content(body, "application/octet-stream");
  });
  const ino_t before = [&] { struct stat st{}; ::stat(bundle.c_str(), &st); return st.st_ino; }();
  auto unchanged = [&] {
    struct stat st{};
    return ::stat(bundle.c_str(), &st) == 0 && st.st_ino == before && wholeBundle(bundle, "0.2.5") == "old" &&
           listing(apps) == std::vector<std::string>{"Quorvane.app"};
  };

  // Signed by our publisher: the trusted comment names 0.2.6.
  publish(server.url("/updates"), "", "0.2.6");
  auto release = checkAgainst(server);
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->versionText, "9.9.9");
  auto r = framework::updater::downloadAndInstall(**release, {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("0.2.6"), std::string::npos) << r.error();
  EXPECT_TRUE(unchanged());

  // Signed without a version in the trusted comment: the bundle's own
  // Info.plist still says 0.2.6.
  for (auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".gz") {
      std::string sig = key.sign(e.path(), false, "a comment without the field");
      (*release)->signature = base64(sig);
    }
  r = framework::updater::downloadAndInstall(**release, {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("holds version 0.2.6"), std::string::npos) << r.error();
  EXPECT_TRUE(unchanged());
}

TEST_F(DownloadTest, PackageLargerThanTheLimitFails) {
  const std::string body(3 << 20, 'p');
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/announced") return res.set_content(body, "application/octet-stream");
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      return sink.write(body.data(), 64 << 10);
    });
  });
  for (const char* path : {"/announced", "/chunked"}) {
    auto r = framework::updater::download(server.url(path), {}, caFile(), {}, 1 << 20);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().find("larger than 1048576 bytes"), std::string::npos) << r.error();
    EXPECT_TRUE(framework::updater::download(server.url(path), {}, caFile(), {}, body.size())) << path;
  }
  EXPECT_EQ(framework::updater::maxPackageBytes(), 1ull << 30);
}

TEST(PublishUpdate, RefusesVersionsThatAreNotSemantic) {
  TempDir dir;
  MinisignKey key(dir.path(), "k");
  makeBundle(dir.path() / "Q.app", "x");
  for (const char* v : {"0.3", "v0.3.0", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3 ", "1.2.3-01"}) {
    EXPECT_NE(sh(q(QUORVANE_SOURCE_DIR "/scripts/publish-update") + " " + q(dir.path() / "Q.app") + " " + q(v) +
                 " " + q(key.sec) + " https://example.invalid/u " + q(dir.path() / "out") + " 2>/dev/null"),
              0)
        << v;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// The published package: owner and group 0, no group or other write bits;
// the manifest written by a JSON tool, whatever the notes hold; https only.
TEST(PublishUpdate, PackageModesManifestTextAndHttpsOnly) {
  TempDir dir;
  MinisignKey key(dir.path(), "k");
  const fs::path app = dir.path() / "Q.app";
  makeBundle(app, "x", "1.0.0");
  writeFile(app / "Contents/Resources/open", "y");
  fs::permissions(app / "Contents/Resources/open", fs::perms(0666));
  fs::permissions(app / "Contents", fs::perms(0777));
  const std::string notes = "Line \"one\"\n\ttab \\ back\x01 \u00e9 </script>";
  const std::string script = q(QUORVANE_SOURCE_DIR "/scripts/publish-update");
  ASSERT_EQ(sh(script + " --notes " + q(notes) + " " + q(app) + " 1.0.0 " + q(key.sec) +
               " https://example.invalid/u " + q(dir.path() / "out") + " >/dev/null"),
            0);

  auto manifest = nlohmann::json::parse(readFile(dir.path() / "out/latest.json"));
  EXPECT_EQ(manifest["version"], "1.0.0");
  EXPECT_EQ(manifest["notes"], notes);
  const auto& entry = manifest["platforms"].begin().value();
  EXPECT_TRUE(entry["url"].get<std::string>().starts_with("https://example.invalid/u/Q_1.0.0_"));

  fs::path package;
  for (auto& e : fs::directory_iterator(dir.path() / "out"))
    if (e.path().extension() == ".gz") package = e.path();
  std::string bytes = readFile(package);
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* entryHeader;
  int count = 0;
  while (archive_read_next_header(a, &entryHeader) == ARCHIVE_OK) {
    ++count;
    const std::string name = archive_entry_pathname(entryHeader);
    EXPECT_EQ(archive_entry_uid(entryHeader), 0) << name;
    EXPECT_EQ(archive_entry_gid(entryHeader), 0) << name;
    EXPECT_EQ(archive_entry_perm(entryHeader) & 022, 0u) << name;
  }
  archive_read_free(a);
  EXPECT_GT(count, 5);

  for (const char* base : {"http://example.invalid/u", "HTTP://example.invalid/u", "ftp://example.invalid/u",
                           "https:/example.invalid", "example.invalid/u"}) {
    EXPECT_NE(sh(script + " " + q(app) + " 1.0.0 " + q(key.sec) + " " + q(base) + " " + q(dir.path() / "http") +
                 " 2>/dev/null"),
              0)
        << base;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "http"));
}

}  // namespace
