// The listener check: whose are the sockets listening on a loopback port,
// with real sockets of this process and of a child, seen from this process
// and from a process outside the tree.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "framework/os/fd.h"
#include "framework/os/listeners.h"
#include "framework/os/spawn.h"

namespace {

using namespace framework::os;

// A TCP socket bound to the loopback address or, IPv6 and dual-stack, to
// any address; listening when asked to.
Fd socketOn(std::uint16_t port, bool anyAddress, bool listening) {
  Fd sock(::socket(anyAddress ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return sock;
  int off = 0;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(port);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(port);
  const bool bound =
      anyAddress ? ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                       ::bind(sock.get(), reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
                 : ::bind(sock.get(), reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
  if (!bound || (listening && ::listen(sock.get(), 1) != 0)) return Fd();
  return sock;
}

// A port the system hands out on loopback, free again when this returns.
std::uint16_t freePort() {
  Fd sock = socketOn(0, false, false);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (sock.get() < 0 || ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A child of this process that listens on port (any address) until killed.
pid_t childListeningOn(std::uint16_t port) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    Fd sock = socketOn(port, true, true);
    const char ok = sock.get() >= 0 ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 'n';
  const bool listening = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (pid > 0 && !listening) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ListenerHolder, ByWhoListensAndFromWhere) {
  // Not below this process's tree: a process that started nothing.
  auto outsider = spawn({.program = "/bin/sleep", .args = {"sleep", "60"}});
  ASSERT_TRUE(outsider) << std::strerror(outsider.error());

  enum class Socket { None, BoundHere, ListeningHere, ListeningInChild };
  struct Row {
    const char* what;
    Socket socket;
    bool fromOutsider;  // the tree asked about: the outsider's, else this process's
    Holder expected;
  } rows[] = {
      {"nobody listens", Socket::None, false, Holder::Nobody},
      {"a socket bound but not listening", Socket::BoundHere, false, Holder::Nobody},
      {"this process, on 127.0.0.1", Socket::ListeningHere, false, Holder::Server},
      {"this process, seen from outside its tree", Socket::ListeningHere, true, Holder::Other},
      {"a child, on any IPv6 address", Socket::ListeningInChild, false, Holder::Server},
      {"a child, seen from outside its tree", Socket::ListeningInChild, true, Holder::Other},
  };
  for (const auto& row : rows) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0) << row.what;
    Fd own;
    if (row.socket == Socket::BoundHere || row.socket == Socket::ListeningHere) {
      own = socketOn(port, false, row.socket == Socket::ListeningHere);
      ASSERT_GE(own.get(), 0) << row.what << ": " << std::strerror(errno);
    }
    const pid_t child = row.socket == Socket::ListeningInChild ? childListeningOn(port) : 0;
    ASSERT_GE(child, 0) << row.what;
    auto holder = listenerHolder(port, row.fromOutsider ? *outsider : ::getpid());
    if (child) end(child);
    ASSERT_TRUE(holder) << row.what << ": " << holder.error();
    EXPECT_EQ(*holder, row.expected) << row.what;
  }
  end(*outsider);
}

}  // namespace
