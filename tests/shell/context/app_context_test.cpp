// The shell's compiled-in application context (build settings, placeholder
// page, icon), checked against the sources it was built from.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/context/app_context.h"

namespace {

const std::string kSource = QUORVANE_SOURCE_DIR;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const framework::Context& context() {
  static const framework::Context ctx = [] {
    auto made = quorvane::makeContext();
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    return *std::move(made);
  }();
  return ctx;
}

std::vector<std::uint8_t> fromBase64(std::string_view text, int variant) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        variant) != 0) {
    ADD_FAILURE() << "not Base64: " << text;
    return {};
  }
  out.resize(len);
  return out;
}

TEST(Context, EmbeddedPageIsThePlaceholderAndNothingElse) {
  const std::string page =
      "<!doctype html><meta charset=utf8><title>loading</title><body>starting\xE2\x80\xA6</body>";
  ASSERT_EQ(page.size(), 80u);
  EXPECT_EQ(readFile(kSource + "/dist/index.html"), page);

  EXPECT_EQ(context().assets.keys(), std::vector<std::string>{"/index.html"});
  EXPECT_EQ(context().assets.get("/index.html"), page);
  EXPECT_FALSE(context().assets.get("/"));
  EXPECT_FALSE(context().assets.get("index.html"));
}

TEST(Context, DefaultIconIsThe32PixelPngAsRgba) {
  const auto& icon = context().defaultIcon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);

  // Decoded here by ImageMagick, independently of the build's libpng step.
  const std::string cmd = "convert '" + kSource + "/shell/icons/32x32.png' -depth 8 RGBA:-";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(cmd.c_str(), "r"), &pclose);
  ASSERT_TRUE(pipe);
  std::vector<std::uint8_t> expected(4097);
  expected.resize(std::fread(expected.data(), 1, expected.size(), pipe.get()));
  ASSERT_EQ(expected.size(), 4096u) << cmd;
  EXPECT_EQ(icon.rgba, expected);

  // Not a flat square: the mark is there, with transparent corners.
  EXPECT_EQ(icon.rgba[3], 0);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    colours.insert(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 20u);
}

TEST(Context, VersionIsParsedAndOlderThanLaterReleases) {
  const auto settings = quorvane::builtInSettings();
  EXPECT_EQ(context().config.version, settings.version);
  EXPECT_EQ(context().package.version.text(), settings.version);
  if (settings.version != "0.2.5") GTEST_SKIP() << "built with version " << settings.version;

  const auto& v = context().package.version;
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 5u);
  EXPECT_TRUE(v.pre.empty());
  EXPECT_TRUE(v.build.empty());
  const std::array<std::pair<const char*, bool>, 4> manifest{
      {{"0.2.6", true}, {"0.3.0", true}, {"0.2.5", false}, {"0.2.4", false}}};
  for (auto [text, newer] : manifest) {
    auto other = framework::SemVer::parse(text);
    ASSERT_TRUE(other) << text;
    EXPECT_EQ(v < *other, newer) << text;
  }
}

TEST(Context, IdentityAndPackageInformation) {
  const auto& c = context();
  EXPECT_EQ(c.config.productName, "Quorvane");
  EXPECT_EQ(c.config.identifier, "marrowfen.quorvane");
  EXPECT_EQ(c.config.devUrl, "http://localhost:41777/");
  EXPECT_EQ(c.config.frontendDist, "../dist");

  EXPECT_EQ(c.package.name, "Quorvane");
  EXPECT_EQ(c.package.authors, "you");
  EXPECT_EQ(c.package.description.size(), 11u);
  EXPECT_EQ(c.package.description.find('\n'), std::string::npos);
  EXPECT_EQ(c.package.sourcePackageName, "app");

  // The main-window grant: every key once, nothing denied.
  EXPECT_EQ(c.permissions.allowed.size(), 101u);
  EXPECT_TRUE(c.permissions.denied.empty());
}

TEST(Context, UpdaterSettingsHoldOnlyEndpointAndKey) {
  const auto& plugins = context().config.plugins;
  ASSERT_TRUE(plugins.is_object());
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  std::set<std::string> keys;
  for (const auto& [key, _] : updater.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"endpoints", "pubkey"}));

  const auto& endpoints = updater.at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  ASSERT_TRUE(endpoints[0].is_string());
  const auto endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint, quorvane::builtInSettings().updateEndpoint);

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  ASSERT_EQ(curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0), CURLUE_OK) << endpoint;
  for (auto [part, want] : {std::pair{CURLUPART_SCHEME, "https"},
                            std::pair{CURLUPART_PATH, "/quorvane-installers/updates/latest.json"}}) {
    char* got = nullptr;
    ASSERT_EQ(curl_url_get(url.get(), part, &got, 0), CURLUE_OK);
    EXPECT_STREQ(got, want);
    curl_free(got);
  }
}

TEST(Context, PubkeyIsAMinisignPublicKeyFile) {
  const auto pubkey = context().config.plugins.at("updater").at("pubkey").get<std::string>();
  ASSERT_EQ(pubkey.size(), 152u);
  const auto raw = fromBase64(pubkey, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  ASSERT_EQ(raw.size(), 114u);
  const std::string file(raw.begin(), raw.end());

  const auto lf = file.find('\n');
  ASSERT_NE(lf, std::string::npos);
  ASSERT_EQ(file.back(), '\n');
  const std::string comment = file.substr(0, lf);
  const std::string keyLine = file.substr(lf + 1, file.size() - lf - 2);
  EXPECT_EQ(keyLine.find('\n'), std::string::npos);

  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  ASSERT_GE(comment.size(), 16u);
  const std::string keyId = comment.substr(comment.size() - 16);
  EXPECT_EQ(keyId.find_first_not_of("0123456789ABCDEF"), std::string::npos) << comment;

  ASSERT_EQ(keyLine.size(), 56u);
  const auto key = fromBase64(keyLine, sodium_base64_VARIANT_ORIGINAL);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment shows the key id as minisign prints it: the little-endian
  // 8 bytes read as one number.
  std::string shown;
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", key[i]);
    shown += hex;
  }
  EXPECT_EQ(shown, keyId);
}

TEST(Context, CreationFailsOnAnUnparsableVersionOrAddress) {
  const auto good = quorvane::builtInSettings();
  struct Case {
    const char* version;
    const char* devUrl;
    const char* reason;
  };
  for (const Case& c : {Case{"0.2", good.devUrl.data(), "is not a semantic version"},
                        Case{"v0.2.5", good.devUrl.data(), "is not a semantic version"},
                        Case{"", good.devUrl.data(), "is not a semantic version"},
                        Case{"0.2.5", "", "is not a URL"},
                        Case{"0.2.5", "http://localhost:417770/", "is not a URL"},
                        Case{"0.2.5", "http://local host:41777/", "is not a URL"}}) {
    auto settings = good;
    settings.version = c.version;
    settings.devUrl = c.devUrl;
    auto made = quorvane::makeContext(settings);
    ASSERT_FALSE(made) << c.version << " " << c.devUrl;
    EXPECT_NE(made.error().find(c.reason), std::string::npos) << made.error();
    EXPECT_EQ(made.error().find('\n'), std::string::npos) << made.error();
  }
}

}  // namespace
