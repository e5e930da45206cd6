// Loopback HTTPS servers for tests: a throwaway certificate authority made
// with the openssl tool, and cpp-httplib servers using its certificates.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class TestCa {
 public:
  struct Leaf {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  // Makes a new CA (EC P-256 key, self-signed root). Throws on failure.
  explicit TestCa(std::string commonName = "Quorvane Test CA");
  const std::filesystem::path& certFile() const { return cert_; }
  // A server certificate signed by this CA for the given subject
  // alternative names, e.g. {"DNS:localhost", "IP:127.0.0.1"}.
  Leaf issue(const std::vector<std::string>& altNames);
  // The usual loopback server certificate: localhost and 127.0.0.1.
  Leaf issueLoopback() { return issue({"DNS:localhost", "IP:127.0.0.1"}); }

 private:
  TempDir dir_;
  std::filesystem::path cert_, key_;
  int serial_ = 0;
};

// One CA and loopback server certificate for a whole test program, made on
// first use (each takes a few openssl runs).
struct LoopbackTls {
  LoopbackTls() : leaf(ca.issueLoopback()) {}
  TestCa ca;
  TestCa::Leaf leaf;
};
LoopbackTls& loopbackTls();

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  // The first value of a header, or "<none>".
  std::string header(const std::string& name) const;
};

class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on 127.0.0.1 on a free port; every request goes to the handler.
  HttpsServer(const TestCa::Leaf& leaf, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port><path>"
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::vector<RecordedRequest> requests() const;

  // For a handler: closes the connection without an answer.
  static void dropConnection(const httplib::Request& req);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport
