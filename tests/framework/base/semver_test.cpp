// Semantic versions: the strict forms parsed and written back, everything
// else refused, and the order of precedence.
#include "framework/base/semver.h"

#include <gtest/gtest.h>

namespace framework {
namespace {

TEST(SemVerParse, AcceptsStrictFormsAndWritesThemBack) {
  for (std::string text : {"0.2.5", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                           "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "1.0.0+21AF26D3----117B344092BD", "0.2.5+001", "18446744073709551615.0.0"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->text(), text);
  }
  auto v = SemVer::parse("1.2.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "7"}));
}

TEST(SemVerParse, RejectsEverythingElse) {
  for (std::string text : std::initializer_list<std::string>{"", "0.3", "1", "1.2.3.4", "v0.3.0", "01.2.3", "1.02.3", "1.2.03", "1.2.3-01",
                           "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "1.2.3 ", " 1.2.3",
                           "1.2.-3", "a.b.c", "1..3", "18446744073709551616.0.0", "1.2.3-é", std::string("1.2.3\0", 6)}) {
    EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
  }
}

TEST(SemVerCompare, PrecedenceThenBuildMetadata) {
  // Each row: a < b.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.2.5", "0.2.6"},
      {"0.2.5", "0.3.0"},
      {"0.9.9", "1.0.0"},
      {"0.2.5", "0.2.5+1"},
      {"0.2.5-rc.1", "0.2.5"},
      {"0.2.5", "0.2.6-beta.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-2", "1.0.0-10"},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
      {"1.0.0-Z", "1.0.0-a"},
      {"1.0.0+1", "1.0.0+2"},
      {"1.0.0+2", "1.0.0+10"},
      {"1.0.0+9", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.1"},
      {"1.0.0-rc.1+zzz", "1.0.0"},
      {"2.0.0", "10.0.0"},
  };
  for (auto [lo, hi] : ascending) {
    auto a = SemVer::parse(lo), b = SemVer::parse(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    EXPECT_TRUE(*a < *b) << lo << " < " << hi;
    EXPECT_TRUE(*b > *a) << hi << " > " << lo;
    EXPECT_FALSE(*a == *b);
  }
  // Leading zeros in build metadata are ignored when comparing numerically.
  EXPECT_TRUE(*SemVer::parse("1.0.0+007") == *SemVer::parse("1.0.0+7"));
  EXPECT_TRUE(*SemVer::parse("0.2.5") == *SemVer::parse("0.2.5"));
}

}  // namespace
}  // namespace framework
