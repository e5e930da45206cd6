// URL parsing: what counts as an absolute URL, its normalised text and the
// parts the updater and the access check compare.
#include "framework/url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace framework {
namespace {

TEST(ParseUrl, NormalisedTextAndParts) {
  struct Case {
    std::string_view in;
    std::string_view text, scheme, host, port, path;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://example.com/a", "https", "example.com", "443", "/a"},
      // Scheme and host compare in lower case; the text keeps the host as written.
      {"HTTP://LocalHost:8080/App", "http://LocalHost:8080/App", "http", "localhost", "8080", "/App"},
      {"https://h.example", "https://h.example/", "https", "h.example", "443", "/"},
      // Braces and other characters a URL writes escaped, after the authority only.
      {"https://h.example/{x}?q={{arch}}#\"a\"", "https://h.example/%7Bx%7D?q=%7B%7Barch%7D%7D#%22a%22", "https",
       "h.example", "443", "/{x}"},
      // Any scheme; no default port for one curl does not know, no host for a file.
      {"weft://localhost/index.html", "weft://localhost/index.html", "weft", "localhost", "", "/index.html"},
      {"file:///tmp/x", "file:///tmp/x", "file", "", "0", "/tmp/x"},
      {"http://[::1]:3/", "http://[::1]:3/", "http", "[::1]", "3", "/"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->text, c.text) << c.in;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
  }
}

TEST(ParseUrl, OnlyAbsoluteUrls) {
  using namespace std::string_literals;
  for (const std::string& bad : {""s, "not a url"s, "/relative/path"s, "example.com/x"s, "mailto:a@b"s,
                                "http://a.example/\0.evil"s, "https://h.example:99999/"s}) {
    auto url = parseUrl(bad);
    EXPECT_FALSE(url) << bad << " gave " << url->text;
  }
  EXPECT_EQ(parseUrl("http://a/\0b"s).error(), "invalid URL: contains a NUL byte");
}

}  // namespace
}  // namespace framework
