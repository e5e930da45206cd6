#include "tests/support/https_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <chrono>
#include <csignal>
#include <fstream>

#include <openssl/ssl.h>

namespace testsupport {

namespace {

void mustRun(const std::vector<std::string>& argv) {
  if (runProgram(argv) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string("<none>") : it->second;
}

TestCa::TestCa(std::string commonName) {
  cert_ = dir_.path() / "ca.pem";
  key_ = dir_.path() / "ca.key";
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=" + commonName,
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCa::Leaf TestCa::issue(const std::vector<std::string>& altNames) {
  std::string n = std::to_string(++serial_);
  Leaf leaf{dir_.path() / ("server" + n + ".pem"), dir_.path() / ("server" + n + ".key")};
  auto csr = dir_.path() / ("server" + n + ".csr");
  auto ext = dir_.path() / ("server" + n + ".ext");
  std::string san;
  for (const auto& a : altNames) san += (san.empty() ? "" : ",") + a;
  {
    std::ofstream out(ext);
    out << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  mustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", leaf.key.string(), "-out", csr.string(), "-subj", "/CN=quorvane test server"});
  mustRun({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey", key_.string(),
           "-set_serial", n, "-days", "2", "-extfile", ext.string(), "-out", leaf.cert.string()});
  return leaf;
}

HttpsServer::HttpsServer(const TestCa::Leaf& leaf, Handler handler)
    : server_(std::make_unique<httplib::SSLServer>(leaf.cert.c_str(), leaf.key.c_str())) {
  // A dropped connection must not end the test process when the server
  // still tries to answer on it.
  std::signal(SIGPIPE, SIG_IGN);
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test server certificate");
  auto record = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.method, req.target, req.headers});
    }
    handler(req, res);
  };
  server_->Get(".*", record);
  server_->Post(".*", record);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::dropConnection(const httplib::Request& req) {
  if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
}

LoopbackTls& loopbackTls() {
  static LoopbackTls tls;
  return tls;
}

}  // namespace testsupport
