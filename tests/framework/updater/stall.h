// Servers that stall, for the update requests' limits: an HTTPS server whose
// "/silent" never answers and whose "/trickle" answers 200 and then sends a
// byte every 2 s, and a TCP listener that never speaks TLS.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/updater/http.h"
#include "tests/support/https_server.h"

namespace stalltest {

// One second below 1 KiB/s, or one second without a connection, ends a request.
inline framework::updater::http::Limits quickLimits() {
  return {.lowSpeedBytes = 1024, .lowSpeedSeconds = 1, .connectSeconds = 1};
}

class StallingServer {
 public:
  // Paths other than the two stalling ones go to `other` (404 without one).
  explicit StallingServer(testsupport::HttpsServer::Handler other = {})
      : server_(testsupport::loopbackTls().leaf, [over = over_, other](const httplib::Request& req,
                                                                       httplib::Response& res) {
          if (req.path.ends_with("/silent")) {
            while (!*over) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            res.status = 503;
          } else if (req.path.ends_with("/trickle")) {
            res.set_chunked_content_provider("application/octet-stream", [over](size_t, httplib::DataSink& sink) {
              for (int i = 0; i < 100 && !*over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return !*over && sink.write("{", 1);
            });
          } else if (other) {
            other(req, res);
          } else {
            res.status = 404;
          }
        }) {}
  // Lets the stalled handlers end, so that the server can stop.
  ~StallingServer() { *over_ = true; }

  std::string url(std::string_view path) const { return server_.url(path); }
  std::size_t requests() const { return server_.requests().size(); }

 private:
  // Made before the server, whose handler holds it.
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
  testsupport::HttpsServer server_;
};

// Accepts connections into its backlog and never reads from them.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace stalltest
