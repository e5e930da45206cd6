// A runtime server that is listening within a millisecond of its start and
// writes the wall-clock time (ns) of every connection and request to
// BENCH_LOG. Port from PORT. Serves one small page on "/", which asks for
// "/painted" once it has been drawn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void note(const char* kind, long long t, const std::string& extra = {}) {
  if (FILE* f = std::fopen(std::getenv("BENCH_LOG"), "a")) {
    std::fprintf(f, "%s %lld %s\n", kind, t, extra.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main() {
  const char* portText = std::getenv("PORT");
  if (!portText || !std::getenv("BENCH_LOG")) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(portText)));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) return 1;
  note("listening", nowNs());
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    note("conn", nowNs());
    char buf[4096];
    ssize_t n = read(c, buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = 0;
      std::string line(buf, strcspn(buf, "\r\n"));
      note("request", nowNs(), line);
      // Two animation frames after the page runs, a frame has been drawn:
      // the page then asks for "/painted".
      const std::string body =
          line.starts_with("GET /painted")
              ? std::string()
              : "<!doctype html><body style='background:#2a6'><h1>benchmark connected</h1><script>"
                "requestAnimationFrame(() => requestAnimationFrame(() => fetch('/painted')));</script>";
      const std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
      (void)!write(c, reply.data(), reply.size());
    }
    close(c);
  }
}
