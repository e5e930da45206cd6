// The update client's pure parts: target keys, bundle path, obtaining
// the client and preparing endpoint URLs.
#include "framework/updater/client.h"

#include <gtest/gtest.h>

namespace framework::updater {
namespace {

using nlohmann::json;

TEST(Target, KeysFromSystemNames) {
  auto mac = targetFor("Darwin", "x86_64");
  EXPECT_EQ(mac.os, "darwin");
  EXPECT_EQ(mac.arch, "x86_64");
  EXPECT_EQ(mac.bundleKind, "app");
  EXPECT_EQ(targetKeys(mac), (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
  EXPECT_EQ(targetKeys(targetFor("Linux", "x86_64")),
            (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
  EXPECT_EQ(targetKeys(targetFor("Linux", "aarch64"))[1], "linux-aarch64");
  EXPECT_EQ(targetKeys(targetFor("Darwin", "arm64"))[1], "darwin-aarch64");
}

TEST(Target, ThisMachine) {
  auto p = currentTarget();
#if defined(__APPLE__)
  EXPECT_EQ(targetKeys(p)[0], "darwin-x86_64-app");
#else
  EXPECT_EQ(p.os, "linux");
  EXPECT_FALSE(p.arch.empty());
  EXPECT_EQ(p.bundleKind, "app");
#endif
}

const json kSettings = {{"endpoints", {"https://a.example/latest.json", "https://b.example/latest.json"}},
                        {"pubkey", "UFVCS0VZ"}};

TEST(ObtainClient, FillsFieldsFromSettings) {
  auto version = SemVer::parse("0.2.5");
  auto c = obtainClient(kSettings, *version, "/Applications/Quorvane.app/Contents/MacOS/Quorvane",
                        targetFor("Darwin", "x86_64"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->endpoints, (std::vector<std::string>{"https://a.example/latest.json", "https://b.example/latest.json"}));
  EXPECT_EQ(c->pubkey, "UFVCS0VZ");
  EXPECT_EQ(c->currentVersion.text(), "0.2.5");
  EXPECT_TRUE(c->headers.empty());
  EXPECT_EQ(c->installedBundlePath, "/Applications/Quorvane.app");
  EXPECT_EQ(c->executablePath, "/Applications/Quorvane.app/Contents/MacOS/Quorvane");
}

TEST(ObtainClient, Failures) {
  auto version = *SemVer::parse("0.2.5");
  const std::filesystem::path exe = "/Applications/Quorvane.app/Contents/MacOS/Quorvane";
  ASSERT_TRUE(obtainClient(kSettings, version, exe));
  EXPECT_FALSE(obtainClient(json{{"endpoints", json::array()}}, version, exe));
  EXPECT_FALSE(obtainClient(json::object(), version, exe));
  EXPECT_FALSE(obtainClient(kSettings, version, std::nullopt));
  EXPECT_FALSE(obtainClient(kSettings, version, "Quorvane"));
  EXPECT_FALSE(obtainClient(kSettings, version, "/usr/bin/Quorvane")) << "no update outside a bundle";
  EXPECT_FALSE(obtainClient(json{{"endpoints", {"https://a/"}}, {"pubkey", 5}}, version, exe));
}

TEST(PrepareUrl, EveryPlaceholderInBothForms) {
  UpdateClient c;
  c.target = targetFor("Darwin", "x86_64");
  c.currentVersion = *SemVer::parse("0.2.5");
  auto url = prepareUrl("https://h.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"
                        "?v={{current_version}}&t=%7B%7Btarget%7D%7D&a=%7B%7Barch%7D%7D"
                        "&b=%7B%7Bbundle_type%7D%7D&c=%7B%7Bcurrent_version%7D%7D",
                        c);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://h.example/darwin/x86_64/app/0.2.5?v=0.2.5&t=darwin&a=x86_64&b=app&c=0.2.5");

  c.currentVersion = *SemVer::parse("1.0.0-rc.1+build.5");
  url = prepareUrl("https://h.example/u?v={{current_version}}", c);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://h.example/u?v=1.0.0-rc.1%2Bbuild.5");

  // Without placeholders the endpoint is requested as configured.
  url = prepareUrl("https://h.example:8443/quorvane-installers/updates/latest.json", c);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://h.example:8443/quorvane-installers/updates/latest.json");

  // Other braces stay percent-encoded as in any normalised URL.
  url = prepareUrl("https://h.example/{x}/{{target}}?q={{arch}}}", c);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://h.example/%7Bx%7D/darwin?q=x86_64%7D");

  EXPECT_FALSE(prepareUrl("not a url", c));
}

}  // namespace
}  // namespace framework::updater
