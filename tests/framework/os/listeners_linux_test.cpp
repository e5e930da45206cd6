// Linux's side of the listener check: the kernel's socket tables, and a
// system without them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace
