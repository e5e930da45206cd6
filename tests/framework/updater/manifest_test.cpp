#include "framework/updater/manifest.h"

#include <gtest/gtest.h>

#include "framework/updater/rfc3339.h"

namespace framework::updater {
namespace {

using nlohmann::json;

const std::vector<std::string> kMacKeys = {"darwin-x86_64-app", "darwin-x86_64"};

json entry(const std::string& url, const std::string& sig = "c2ln") { return {{"url", url}, {"signature", sig}}; }

TEST(Manifest, ValidManifestsAndTheirPackage) {
  struct Case {
    const char* what;
    json manifest;
    std::string version;     // canonical text expected
    std::string packageUrl;  // chosen for the macOS keys; "" = none
    std::string packageKey;
  };
  const Case cases[] = {
      {"static shape, full key",
       {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64-app", entry("https://h/app.tar.gz")}}}},
       "0.3.0", "https://h/app.tar.gz", "darwin-x86_64-app"},
      {"static shape, short key only",
       {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", entry("https://h/short.tar.gz")}}}},
       "0.3.0", "https://h/short.tar.gz", "darwin-x86_64"},
      {"both keys: the full one wins",
       {{"version", "0.3.0"},
        {"platforms", {{"darwin-x86_64", entry("https://h/short")}, {"darwin-x86_64-app", entry("https://h/full")}}}},
       "0.3.0", "https://h/full", "darwin-x86_64-app"},
      {"static shape without our keys is still a valid manifest",
       {{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", entry("https://h/l")}}}}, "0.3.0", "", ""},
      {"static shape ignores top-level url and signature",
       {{"version", "0.3.0"}, {"url", "https://h/top"}, {"signature", "top"},
        {"platforms", {{"darwin-x86_64", entry("https://h/entry")}}}},
       "0.3.0", "https://h/entry", "darwin-x86_64"},
      {"single package serves every key",
       {{"version", "0.3.0"}, {"url", "https://h/one.tar.gz"}, {"signature", "c2ln"}}, "0.3.0",
       "https://h/one.tar.gz", "darwin-x86_64-app"},
      {"single package with platforms null",
       {{"version", "0.3.0"}, {"platforms", nullptr}, {"url", "https://h/one"}, {"signature", "s"}}, "0.3.0",
       "https://h/one", "darwin-x86_64-app"},
      {"leading v removed", {{"version", "v0.3.0"}, {"url", "https://h/p"}, {"signature", "s"}}, "0.3.0",
       "https://h/p", "darwin-x86_64-app"},
      {"all leading v removed", {{"version", "vvv1.0.0-rc.1+b.2"}, {"url", "https://h/p"}, {"signature", "s"}},
       "1.0.0-rc.1+b.2", "https://h/p", "darwin-x86_64-app"},
      {"name instead of version", {{"name", "0.2.6"}, {"url", "https://h/p"}, {"signature", "s"}}, "0.2.6",
       "https://h/p", "darwin-x86_64-app"},
      {"notes and pub_date null, unknown fields ignored",
       {{"version", "0.3.0"}, {"notes", nullptr}, {"pub_date", nullptr}, {"extra", {1, 2}},
        {"url", "https://h/p"}, {"signature", "s"}},
       "0.3.0", "https://h/p", "darwin-x86_64-app"},
      {"entry extra fields ignored",
       {{"version", "0.3.0"},
        {"platforms", {{"darwin-x86_64", {{"url", "https://h/p"}, {"signature", "s"}, {"size", 5}}}}}},
       "0.3.0", "https://h/p", "darwin-x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseManifest(c.manifest);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version.text(), c.version);
    EXPECT_EQ(m->json, c.manifest);
    auto pkg = choosePackage(*m, kMacKeys);
    if (c.packageUrl.empty()) {
      EXPECT_FALSE(pkg);
    } else {
      ASSERT_TRUE(pkg);
      EXPECT_EQ(pkg->first, c.packageKey);
      EXPECT_EQ(pkg->second.url, c.packageUrl);
    }
  }
}

TEST(Manifest, NotesAndPublicationTimeAreCarried) {
  auto m = parseManifest(json{{"version", "0.3.0"},
                              {"notes", "Fixes."},
                              {"pub_date", "2026-12-01T10:20:30.25+01:00"},
                              {"url", "https://h/p"},
                              {"signature", "sig"}});
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->notes, "Fixes.");
  ASSERT_TRUE(m->pubDate);
  EXPECT_EQ(m->pubDate->text, "2026-12-01T10:20:30.25+01:00");
  EXPECT_EQ(m->pubDate->offsetMinutes, 60);
  EXPECT_EQ(m->pubDate->nanosecond, 250000000u);
  EXPECT_EQ(m->signature, "sig");
}

TEST(Manifest, InvalidManifests) {
  const json single = {{"url", "https://h/p"}, {"signature", "s"}};
  auto with = [&](json extra) {
    json m = single;
    m.update(extra);
    return m;
  };
  const std::pair<const char*, json> cases[] = {
      {"not an object", json::array({1})},
      {"a string", json("0.3.0")},
      {"no version", single},
      {"both version and name", with({{"version", "0.3.0"}, {"name", "0.3.0"}})},
      {"two numbers", with({{"version", "0.3"}})},
      {"only v", with({{"version", "v"}})},
      {"leading zero", with({{"version", "0.03.0"}})},
      {"capital V", with({{"version", "V0.3.0"}})},
      {"version a number", with({{"version", 3}})},
      {"version null", with({{"version", nullptr}})},
      {"name of wrong type", with({{"name", true}})},
      {"notes of wrong type", with({{"version", "0.3.0"}, {"notes", 5}})},
      {"pub_date a date only", with({{"version", "0.3.0"}, {"pub_date", "2026-12-01"}})},
      {"pub_date not a date", with({{"version", "0.3.0"}, {"pub_date", "yesterday"}})},
      {"pub_date a number", with({{"version", "0.3.0"}, {"pub_date", 1700000000}})},
      {"single shape without url", {{"version", "0.3.0"}, {"signature", "s"}}},
      {"single shape without signature", {{"version", "0.3.0"}, {"url", "https://h/p"}}},
      {"url relative", {{"version", "0.3.0"}, {"url", "/p.tar.gz"}, {"signature", "s"}}},
      {"url null", {{"version", "0.3.0"}, {"url", nullptr}, {"signature", "s"}}},
      {"signature a number", {{"version", "0.3.0"}, {"url", "https://h/p"}, {"signature", 1}}},
      {"platforms an array", with({{"version", "0.3.0"}, {"platforms", json::array()}})},
      {"entry without signature",
       {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", {{"url", "https://h/p"}}}}}}},
      {"entry without url", {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", {{"signature", "s"}}}}}}},
      {"other platform's entry broken",
       {{"version", "0.3.0"},
        {"platforms", {{"darwin-x86_64", entry("https://h/p")}, {"linux-x86_64", {{"url", "https://h/p"}}}}}}},
      {"entry url not absolute", {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", entry("p.tar.gz")}}}}},
      {"entry not an object", {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", "https://h/p"}}}}},
      {"static shape, bad top-level url",
       {{"version", "0.3.0"}, {"url", "nope"}, {"platforms", {{"darwin-x86_64", entry("https://h/p")}}}}},
      {"package url over http", {{"version", "0.3.0"}, {"url", "http://h/p"}, {"signature", "s"}}},
      {"entry url over http", {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", entry("http://h/p")}}}}},
      {"other platform's entry over http",
       {{"version", "0.3.0"},
        {"platforms", {{"darwin-x86_64", entry("https://h/p")}, {"linux-x86_64", entry("HTTP://h/p")}}}}},
      {"entry url over ftp", {{"version", "0.3.0"}, {"platforms", {{"darwin-x86_64", entry("ftp://h/p")}}}}},
  };
  for (const auto& [what, manifest] : cases) {
    EXPECT_FALSE(parseManifest(manifest)) << what << ": " << manifest.dump();
  }
}

// Nested arrays in an ignored field, `levels` deep.
std::string nestedBody(std::size_t levels) {
  return R"({"version":"0.3.0","url":"https://h/p","signature":"s","extra":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}";
}

TEST(Manifest, BodyNestingIsBoundedWhileParsing) {
  auto flat = parseJsonBody(nestedBody(kMaxManifestDepth - 1));
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->tooDeep);
  EXPECT_TRUE(parseManifest(std::move(flat->value)));

  for (std::size_t levels : {std::size_t(kMaxManifestDepth), std::size_t(4000), std::size_t(100000)}) {
    auto deep = parseJsonBody(nestedBody(levels));
    ASSERT_TRUE(deep) << levels;
    EXPECT_TRUE(deep->tooDeep) << levels;
    json copy = deep->value;  // nothing deep was built, so copying is cheap and safe
    EXPECT_EQ(copy, deep->value);
  }
  EXPECT_FALSE(parseJsonBody("{\"version\": "));
  EXPECT_FALSE(parseJsonBody(std::string(100000, '[')));
}

TEST(DateTime, Rfc3339) {
  for (const char* ok : {"2026-12-01T10:20:30Z", "2026-12-01t10:20:30z", "2026-12-01T10:20:30.123456789Z",
                         "2026-12-01T10:20:30.1234567891234-05:30", "2024-02-29T00:00:00+00:00",
                         "2016-12-31T23:59:60Z", "0001-01-01T00:00:00-23:59"}) {
    EXPECT_TRUE(DateTime::parse(ok)) << ok;
  }
  for (const char* bad : {"", "2026-12-01", "2026-12-01T10:20:30", "2026-12-01 10:20:30Z", "2026-12-01T10:20Z",
                          "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-02-29T00:00:00Z",
                          "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-01T24:00:00Z",
                          "2026-12-01T10:60:00Z", "2026-12-01T10:20:61Z", "2026-12-01T10:20:30.Z",
                          "2026-12-01T10:20:30+0100", "2026-12-01T10:20:30+24:00", "2026-12-01T10:20:30Z ",
                          "26-12-01T10:20:30Z", "2026-1-01T10:20:30Z", "+2026-12-01T10:20:30Z"}) {
    EXPECT_FALSE(DateTime::parse(bad)) << bad;
  }
  auto d = DateTime::parse("2026-12-01T10:20:30.5-02:15");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->year, 2026);
  EXPECT_EQ(d->month, 12);
  EXPECT_EQ(d->day, 1);
  EXPECT_EQ(d->hour, 10);
  EXPECT_EQ(d->minute, 20);
  EXPECT_EQ(d->second, 30);
  EXPECT_EQ(d->nanosecond, 500000000u);
  EXPECT_EQ(d->offsetMinutes, -135);
}

}  // namespace
}  // namespace framework::updater
