// Linux's side of the listener check: the kernel's socket tables, a
// system without them, and a holder another user may not look into.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/os/fd.h"
#include "framework/os/listeners.h"
#include "framework/os/listeners_linux.h"

namespace {

using namespace framework::os;

TEST(Listener, LoopbackListenersInTheKernelTables) {
  // Port 0x1F90 = 8080. Rows: 127.0.0.1 listening, 0.0.0.0 listening,
  // 127.0.0.1 established, 10.0.0.5 listening, another port.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 20 4 30 10 -1\n"
      "   3: 0500000A:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n"
      "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listeningInodes(tcp, 8080), (std::vector<std::uint64_t>{111, 222}));
  // ::, ::ffff:127.0.0.1, ::1 (takes no IPv4 connection).
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 666 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 888 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listeningInodes(tcp6, 8080), (std::vector<std::uint64_t>{666, 777}));
  EXPECT_TRUE(listeningInodes("", 8080).empty());
}

// In a sandbox whose /proc is empty the check fails instead of saying
// that nobody listens.
TEST(Listener, FailsWithoutTheKernelTables) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
          std::fputs("no private /proc\n", stderr);
          std::_Exit(2);
        }
        auto holder = listenerHolder(8080, ::getpid());
        std::fprintf(stderr, "%s\n", holder ? "answered" : holder.error().c_str());
        std::_Exit(holder ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "/proc/net/tcp: No such file or directory \\(os error 2\\)");
}

// The server's own listener, seen by a user who may not look into the
// server's descriptors: not known to be the server's, so another program's.
TEST(Listener, AHolderThisUserMayNotLookIntoIsAnotherProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(sock.get(), 1), 0);
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  ASSERT_EQ(listenerHolder(port, ::getpid()), Holder::Server) << "seen by its own user";

  // The child, as nobody, asks about this process's tree, itself included.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(sock.get());  // the listener stays this process's alone
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const auto holder = listenerHolder(port, ::getppid());
    ::_exit(!holder ? 3 : *holder == Holder::Other ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a wrong holder, 2: no change of user, 3: an error";
}

}  // namespace
