// The HTTP client against real HTTPS servers on loopback.
#include "framework/updater/http.h"

#include <gtest/gtest.h>

#include "tests/framework/updater/stall.h"
#include "tests/support/https_server.h"

namespace framework::updater {
namespace {

using testsupport::HttpsServer;
using testsupport::TestCa;
using testsupport::loopbackTls;

class HttpGet : public ::testing::Test {
 protected:
  http::Options trusting() const {
    http::Options o;
    o.extraCaFile = loopbackTls().ca.certFile().string();
    return o;
  }
};

TEST_F(HttpGet, SendsHeadersAndReturnsStatusReasonAndBody) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{\"a\":1}", "application/json");
  });
  auto r = http::get(server.url("/x?y=1"), {{"Accept", "application/json"}, {"X-Extra", "v"}}, trusting());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body.view(), "{\"a\":1}");
  EXPECT_FALSE(r->bodyError);
  EXPECT_EQ(http::findHeader(r->headers, "CONTENT-TYPE"), "application/json");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/x?y=1");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Extra"), "v");
  EXPECT_EQ(reqs[0].header("User-Agent"), http::userAgent());
  EXPECT_TRUE(http::userAgent().starts_with("weft-updater/"));
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "<none>");  // no compressed encoding asked for
}

TEST_F(HttpGet, ErrorStatusesAreResponsesWithTheirReason) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/missing" ? 404 : 500;
    res.set_content("<html>no</html>", "text/html");
  });
  auto r = http::get(server.url("/missing"), {}, trusting());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  r = http::get(server.url("/boom"), {}, trusting());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->reason, "Internal Server Error");
}

TEST_F(HttpGet, FollowsRedirects) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old") return res.set_redirect("/new", 302);
    res.set_content("moved here", "text/plain");
  });
  auto r = http::get(server.url("/old"), {}, trusting());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.view(), "moved here");
}

TEST_F(HttpGet, BodyArrivesPieceByPieceWithContentLength) {
  const std::string big(1 << 20, 'q');
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  std::size_t total = 0, calls = 0;
  std::optional<std::uint64_t> announced;
  auto o = trusting();
  o.onChunk = [&](std::size_t n, std::optional<std::uint64_t> len) {
    total += n;
    ++calls;
    announced = len;
  };
  auto r = http::get(server.url("/pkg"), {}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.view(), big);
  EXPECT_EQ(total, big.size());
  EXPECT_GT(calls, 1u);
  EXPECT_EQ(announced, big.size());
}

// The body is kept in room made from the final response's Content-Length;
// one that lies gives the announced bytes or a body error, never more, and a
// body without a length grows as it arrives. Sizes on both sides of the point
// where large bodies are backed ahead of the writes.
TEST_F(HttpGet, ContentLengthThatLiesGivesTheAnnouncedBytesOrABodyError) {
  struct Case {
    const char* path;
    std::size_t announced;  // 0: chunked, no Content-Length
    std::size_t sent;
    bool whole;  // the announced bytes arrive in full
  };
  const Case cases[] = {
      {"/exact-small", 100000, 100000, true},       {"/exact-large", 9 << 20, 9 << 20, true},
      {"/more-small", 100000, 150000, true},        {"/more-large", 5 << 20, 6 << 20, true},
      {"/fewer-small", 100000, 60000, false},       {"/fewer-large", 12 << 20, 5 << 20, false},
      {"/chunked-small", 0, 70000, true},           {"/chunked-large", 0, 11 << 20, true},
  };
  std::string content(12 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& c : cases) {
      if (req.path != c.path) continue;
      const std::size_t sent = c.sent;
      // Everything in one write: the server does not hold to the length it announced.
      auto send = [&content, sent](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) sink.write(content.data(), sent);
        return offset == 0;
      };
      if (c.announced)
        res.set_content_provider(c.announced, "application/octet-stream",
                                 [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
      else
        res.set_chunked_content_provider("application/octet-stream", [send](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) sink.done();
          return offset > 0 || send(offset, sink);
        });
    }
  });
  for (const auto& c : cases) {
    auto r = http::get(server.url(c.path), {}, trusting());
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.path;
    if (c.whole) {
      EXPECT_FALSE(r->bodyError) << c.path << ": " << *r->bodyError;
      const std::size_t expected = c.announced ? c.announced : c.sent;
      EXPECT_TRUE(r->body.view() == std::string_view(content).substr(0, expected)) << c.path << " " << r->body.size();
      if (c.announced) {
        EXPECT_EQ(r->body.capacity(), c.announced) << c.path;  // written once into its room
      }
    } else {
      EXPECT_TRUE(r->bodyError) << c.path;
      EXPECT_LE(r->body.size(), c.sent) << c.path;
    }
  }
}

// curl does not hand over the bodies of the redirects it follows, so a large
// length announced by a redirect makes no room.
TEST_F(HttpGet, RedirectsContentLengthMakesNoRoom) {
  const std::string detour(6 << 20, 'r');
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old") {
      res.set_redirect("/new", 302);
      return res.set_content(detour, "application/octet-stream");
    }
    res.set_content("moved here", "text/plain");
  });
  auto o = trusting();
  o.maxBody = 8 << 20;
  auto r = http::get(server.url("/old"), {}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.view(), "moved here");
  EXPECT_EQ(r->body.capacity(), r->body.size());
}

// A length over the limit stops the transfer before any room is made for it.
TEST_F(HttpGet, LengthOverTheLimitMakesNoRoom) {
  const std::string big(3 << 20, 'b');
  HttpsServer server(loopbackTls().leaf, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto o = trusting();
  o.maxBody = 1 << 20;
  auto r = http::get(server.url("/pkg"), {}, o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->bodyError);
  EXPECT_NE(r->bodyError->find("larger than 1048576 bytes"), std::string::npos) << *r->bodyError;
  EXPECT_EQ(r->body.capacity(), 0u);
}

TEST_F(HttpGet, TransferBrokenAfterStatusIsABodyError) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"version\":", 11);
      return false;  // abort: fewer bytes than announced
    });
  });
  auto r = http::get(server.url("/latest.json"), {}, trusting());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->bodyError);
}

TEST_F(HttpGet, ConnectionDroppedBeforeStatusFails) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request& req, httplib::Response&) { HttpsServer::dropConnection(req); });
  auto r = http::get(server.url("/latest.json"), {}, trusting());
  EXPECT_FALSE(r);
}

TEST_F(HttpGet, CertificatesAreVerified) {
  HttpsServer good(loopbackTls().leaf, [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Without the test root only the system store counts: not trusted.
  http::Options plain;
  plain.extraCaFile.clear();
  EXPECT_FALSE(http::get(good.url("/"), {}, plain));
  // Trusted root, both names the certificate carries.
  EXPECT_TRUE(http::get(good.url("/"), {}, trusting()));
  EXPECT_TRUE(http::get(good.url("/", "localhost"), {}, trusting()));

  // A certificate from another CA.
  TestCa other("Other CA");
  HttpsServer stranger(other.issueLoopback(), [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  auto r = http::get(stranger.url("/"), {}, trusting());
  ASSERT_FALSE(r);
  EXPECT_TRUE(stranger.requests().empty());

  // Trusted root, but issued for another host name.
  HttpsServer misnamed(loopbackTls().ca.issue({"DNS:updates.example.com"}), [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  EXPECT_FALSE(http::get(misnamed.url("/"), {}, trusting()));
  EXPECT_FALSE(http::get(misnamed.url("/", "localhost"), {}, trusting()));
  EXPECT_TRUE(misnamed.requests().empty());
}

TEST_F(HttpGet, UnreadableExtraRootFails) {
  http::Options o;
  o.extraCaFile = "/nonexistent/ca.pem";
  auto r = http::get("https://127.0.0.1:1/", {}, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/ca.pem"), std::string::npos) << r.error();
}

TEST_F(HttpGet, RejectsHeaderInjection) {
  HttpsServer server(loopbackTls().leaf, [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  EXPECT_FALSE(http::get(server.url("/"), {{"X-A", "v\r\nX-B: w"}}, trusting()));
  EXPECT_FALSE(http::get(server.url("/"), {{"X-A: v", "w"}}, trusting()));
  EXPECT_TRUE(server.requests().empty());
}

// A server that stalls ends the request within the limit (1 s here) rather
// than holding it for as long as the server likes.
TEST_F(HttpGet, StalledServersEndTheRequest) {
  stalltest::StallingServer stalling;
  stalltest::SilentListener silent;
  http::Options o = trusting();
  o.limits = stalltest::quickLimits();

  // No status: a failed request.
  EXPECT_FALSE(http::get(stalling.url("/silent"), {}, o)) << "no answer after the request";
  EXPECT_FALSE(http::get(silent.url("/"), {}, o)) << "no TLS handshake";
  // A status, then a trickle: the body is unreadable.
  auto r = http::get(stalling.url("/trickle"), {}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->bodyError);
}

}  // namespace
}  // namespace framework::updater
