// The access decision, with the permission set the shell is built with and
// with small sets that show the rules the shell's set does not exercise.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "framework/bridge/acl.h"
#include "shell/context/app_context.h"

namespace {

using framework::GrantEntry;
using framework::PermissionSet;
using namespace framework::bridge;

const PermissionSet& shellSet() {
  // The set as the application context carries it.
  static const PermissionSet set = quorvane::makeContext().value().permissions;
  return set;
}

std::vector<std::string> shellKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : shellSet().allowed) keys.push_back(key);
  return keys;
}

TEST(BridgeAcl, ShellSetIsOneLocalMainGrantPerKeyWithTheFacilityCounts) {
  const std::map<std::string, int> expected{
      {"app", 8},      {"event", 4},  {"image", 5},   {"menu", 22},   {"path", 8},    {"resources", 1},
      {"tray", 12},    {"webview", 4}, {"window", 28}, {"dialog", 3},  {"process", 2}, {"updater", 4}};
  std::map<std::string, int> counts;
  for (const auto& [key, entries] : shellSet().allowed) {
    ASSERT_TRUE(key.starts_with("plugin:") && key.find('|') != std::string::npos) << key;
    counts[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1u) << key;
    const GrantEntry& e = entries.front();
    EXPECT_TRUE(e.local) << key;
    EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(e.webviews.empty()) << key;
    EXPECT_FALSE(e.scope.has_value()) << key;
  }
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(shellSet().allowed.size(), 101u);
  EXPECT_TRUE(shellSet().denied.empty());
}

TEST(BridgeAcl, StartUrlPageIsRefusedEveryKeyWithTheExactText) {
  for (std::string url : {"http://127.0.0.1:41777/?token=6f1c2a9e-3b1d-4c55-9a0e-1f2e3d4c5b6a",
                          "http://127.0.0.1:1/", "http://127.0.0.1:65535/", "http://localhost:41777/"}) {
    Origin origin = originOf(url, localOrigin());
    EXPECT_FALSE(origin.local) << url;
    for (const auto& key : shellKeys()) {
      auto d = decide(shellSet(), key, origin, "main", "main");
      ASSERT_FALSE(d.has_value()) << url << " " << key;
      EXPECT_EQ(d.error(), "Command " + key + " not allowed by ACL");
    }
  }
}

TEST(BridgeAcl, LocalPagesOfMainOnlyGetEveryKey) {
  Origin local = originOf("weft://localhost/index.html", localOrigin());
  ASSERT_TRUE(local.local);
  for (const auto& key : shellKeys()) {
    auto d = decide(shellSet(), key, local, "main", "main");
    ASSERT_TRUE(d.has_value()) << key << ": " << d.error();
    ASSERT_EQ(d->size(), 1u);
    for (std::string other : {"Main", "main2", "mai", "", "other", "*"}) {
      auto refused = decide(shellSet(), key, local, other, other);
      ASSERT_FALSE(refused.has_value()) << key << " in " << other;
      EXPECT_EQ(refused.error(), "Command " + key + " not allowed by ACL");
    }
  }
}

TEST(BridgeAcl, KeysOutsideTheSetAreRefusedFromEveryPage) {
  for (std::string key : {"plugin:window|set_title", "plugin:window|close", "plugin:webview|create_webview",
                          "plugin:fs|read_file", "plugin:app|version ", "PLUGIN:APP|VERSION", ""}) {
    for (std::string url : {"weft://localhost/index.html", "http://127.0.0.1:41777/"}) {
      auto d = decide(shellSet(), key, originOf(url, localOrigin()), "main", "main");
      ASSERT_FALSE(d.has_value()) << key;
      EXPECT_EQ(d.error(), "Command " + key + " not allowed by ACL");
    }
  }
}

TEST(BridgeAcl, OriginOfPages) {
  // Each row: a page's URL, the local base, and whether the page is local.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"weft://localhost/", "weft://localhost/", true},
      {"weft://localhost/index.html?x=1#y", "weft://localhost/", true},
      // WebKit reports the asset origin as exactly "weft://localhost/";
      // other spellings are other origins to it, whatever a URL parser folds.
      {"WEFT://LocalHost/index.html", "weft://localhost/", false},
      {"weft://LOCALHOST/", "weft://localhost/", false},
      {"weft://%6cocalhost/", "weft://localhost/", false},
      {"weft://user@localhost/", "weft://localhost/", false},
      {"weft:/localhost/", "weft://localhost/", false},
      {"weft:localhost/", "weft://localhost/", false},
      {"weft://localhost", "", false},
      {"weft://localhost/", "", true},
      {"weft://localhost:8080/", "weft://localhost/", false},
      {"weft://localhost.evil/", "weft://localhost/", false},
      {"weft://evil/", "weft://localhost/", false},
      {"other://localhost/", "weft://localhost/", false},
      {"http://localhost/", "weft://localhost/", false},
      {"file:///index.html", "weft://localhost/", false},
      {"about:blank", "weft://localhost/", false},
      {"", "weft://localhost/", false},
      {"not a url", "weft://localhost/", false},
      // Under a development base URL: same scheme, host and port, path below.
      {"http://localhost:41777/", "http://localhost:41777/", true},
      {"http://localhost:41777/app/x", "http://localhost:41777/", true},
      {"http://localhost:41778/", "http://localhost:41777/", false},
      {"http://127.0.0.1:41777/", "http://localhost:41777/", false},
      {"https://localhost:41777/", "http://localhost:41777/", false},
      {"http://localhost/", "http://localhost:80/", true},
      {"http://localhost:41777/app", "http://localhost:41777/app", true},
      {"http://localhost:41777/app/page", "http://localhost:41777/app", true},
      {"http://localhost:41777/apple", "http://localhost:41777/app", false},
      {"http://localhost:41777/app/../secret", "http://localhost:41777/app/", false},
  };
  for (const auto& [url, base, local] : cases) {
    Origin o = originOf(url, base);
    EXPECT_EQ(o.local, local) << url << " under " << base;
    EXPECT_EQ(o.url, url);
  }
}

TEST(BridgeAcl, PagesThatAGrantCouldMatchInAWindow) {
  using Prefixes = std::optional<std::vector<std::string>>;
  EXPECT_EQ(grantablePrefixes(shellSet(), "main", "main", localOrigin()), Prefixes({"weft://localhost/"}));
  EXPECT_EQ(grantablePrefixes(shellSet(), "main", "main", "http://localhost:41777/"),
            Prefixes({"weft://localhost/", "http://localhost:41777/"}));
  EXPECT_EQ(grantablePrefixes(shellSet(), "settings", "settings", localOrigin()), Prefixes(std::vector<std::string>{}));
  PermissionSet remote;
  remote.allowed["plugin:x|y"] = {GrantEntry{.local = false, .remoteUrlPattern = "https://docs.example/*",
                                             .windows = {"main"}}};
  EXPECT_EQ(grantablePrefixes(remote, "main", "main", localOrigin()), std::nullopt);
  EXPECT_EQ(grantablePrefixes(remote, "other", "other", localOrigin()), Prefixes(std::vector<std::string>{}));
}

TEST(BridgeAcl, GlobPatterns) {
  // Each row: a pattern, a text, and whether the pattern matches the text.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false}, {"*", "anything", true},
      {"*", "", true},          {"ma?n", "main", true},   {"ma?n", "man", false},  {"win-*", "win-3", true},
      {"win-*", "win", false},  {"[ab]x", "bx", true},    {"", "", true},          {"", "main", false},
  };
  for (const auto& [pattern, text, match] : cases) {
    EXPECT_EQ(globMatch(pattern, text), match) << pattern << " / " << text;
  }
  EXPECT_FALSE(globMatch("*", std::string_view("a\0b", 3)));
}

TEST(BridgeAcl, DeniedEntriesWinAndEachEntryMatchesItsOwnContext) {
  const std::string key = "plugin:x|y";
  GrantEntry localAny{.local = true, .windows = {"*"}};
  GrantEntry remoteDocs{.local = false, .remoteUrlPattern = "https://docs.example/*", .windows = {"main"}};
  GrantEntry byWebview{.local = true, .webviews = {"panel-?"}};
  PermissionSet set;
  set.allowed[key] = {localAny, remoteDocs, byWebview};

  Origin local = originOf("weft://localhost/", localOrigin());
  Origin docs = originOf("https://docs.example/page", localOrigin());
  Origin elsewhere = originOf("https://elsewhere.example/", localOrigin());

  auto both = decide(set, key, local, "any", "panel-1");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);  // localAny and byWebview; the remote entry is not for local pages
  ASSERT_TRUE(decide(set, key, docs, "main", "main").has_value());
  EXPECT_EQ(decide(set, key, docs, "main", "main")->size(), 1u);
  EXPECT_FALSE(decide(set, key, docs, "other", "other").has_value());
  EXPECT_FALSE(decide(set, key, elsewhere, "main", "main").has_value());

  set.denied[key] = {GrantEntry{.local = true, .windows = {"main"}}};
  auto denied = decide(set, key, local, "main", "main");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "Command plugin:x|y not allowed by ACL");
  EXPECT_TRUE(decide(set, key, local, "other", "other").has_value());  // the denial names only main
  EXPECT_TRUE(decide(set, key, docs, "main", "main").has_value());     // and only local pages
}

}  // namespace
