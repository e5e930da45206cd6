#include "framework/updater/endpoints.h"

#include <gtest/gtest.h>

namespace framework::updater {
namespace {

using nlohmann::json;

TEST(ValidateEndpoints, OnlyHttpsPasses) {
  EXPECT_TRUE(validateEndpoints(json{{"endpoints", {"https://example.com/quorvane-installers/updates/latest.json"}}}));
  EXPECT_TRUE(validateEndpoints(json{{"endpoints", {"https://a.example/x", "HTTPS://b.example/{{target}}"}}}));
  EXPECT_TRUE(validateEndpoints(json::object()));  // no endpoints: nothing to reject here
  EXPECT_TRUE(validateEndpoints(json(nullptr)));

  for (const char* bad : {"http://example.com/latest.json", "ftp://example.com/latest.json", "file:///tmp/latest.json",
                          "httpss://example.com/x", "ws://example.com/x"}) {
    auto r = validateEndpoints(json{{"endpoints", {"https://ok.example/", bad}}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "The configured updater endpoint must use a secure protocol like `https`.") << bad;
  }
}

TEST(ValidateEndpoints, MalformedSettingsFail) {
  for (json settings : {json{{"endpoints", "https://example.com/"}}, json{{"endpoints", {1}}},
                        json{{"endpoints", {"not a url"}}}, json{{"endpoints", {"/relative/path"}}},
                        json("https://example.com/")}) {
    EXPECT_FALSE(validateEndpoints(settings)) << settings.dump();
  }
}

TEST(EndpointList, KeepsOrder) {
  auto list = endpointList(json{{"endpoints", {"https://b/", "https://a/"}}, {"pubkey", "x"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"https://b/", "https://a/"}));
}

}  // namespace
}  // namespace framework::updater
