// Linux: the kernel's own calls for signal dispositions, closing ranges,
// parent-death signals and child subreapers; /proc for the process tree.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>

#include "framework/os/spawn_platform.h"

namespace framework::os::detail {

namespace {

constexpr int kParentGone = SIGUSR2;  // the keeper's parent-death signal

// The kernel's own struct for rt_sigaction: unlike sigaction(), it also
// reaches the signals that the C library keeps for itself.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

struct Link {
  pid_t pid, parent;
};
Link gLinks[1 << 17];

pid_t parseNumber(const char* s, const char* end) {
  pid_t n = 0;
  if (s == end) return -1;
  for (; s < end; ++s) {
    if (*s < '0' || *s > '9' || n > (1 << 28)) return -1;
    n = n * 10 + (*s - '0');
  }
  return n;
}

// The parent of a process, from /proc/<pid>/stat: "pid (comm) state ppid".
pid_t parentOf(int proc, const char* name) {
  char path[64];
  std::size_t len = 0;
  for (const char* c = name; *c && len < sizeof path - 6; ++c) path[len++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[len++] = *c;
  path[len] = 0;
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return -1;
  const char* close = nullptr;
  for (const char* c = text; c < text + n; ++c)
    if (*c == ')') close = c;
  if (!close || close + 4 >= text + n) return -1;
  const char* start = close + 4;  // past ") S "
  const char* stop = start;
  while (stop < text + n && *stop != ' ') ++stop;
  return parseNumber(start, stop);
}

}  // namespace

void defaultDispositions() {
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}

bool closeRange(unsigned from, unsigned to) { return ::syscall(SYS_close_range, from, to, 0u) == 0; }

bool dieWithParent() { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0; }

// The keeper's every signal is blocked from the fork on: it takes the
// parent-death signal and SIGCHLD with sigwaitinfo.
int becomeKeeper(pid_t) {
  ::prctl(PR_SET_NAME, "keeper");
  if (::prctl(PR_SET_PDEATHSIG, kParentGone) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -1;
  return 0;
}

void watchProgram(int, pid_t) {}  // SIGCHLD comes by itself

void awaitEvent(int) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, kParentGone);
  siginfo_t info;
  ::sigwaitinfo(&wanted, &info);
}

std::size_t processesBelow(pid_t root, pid_t* below, std::size_t capacity) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  std::size_t links = 0;
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t got = ::getdents64(proc, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t off = 0; off < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      const char* end = name;
      while (*end) ++end;
      const pid_t pid = parseNumber(name, end);
      if (pid <= 0) continue;
      const pid_t parent = parentOf(proc, name);
      if (parent > 0 && links < std::size(gLinks)) gLinks[links++] = {pid, parent};
    }
  }
  ::close(proc);
  // Grow the set from root down until nothing joins.
  std::size_t count = 0;
  auto isBelow = [&](pid_t p) {
    if (p == root) return true;
    for (std::size_t i = 0; i < count; ++i)
      if (below[i] == p) return true;
    return false;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < links && count < capacity; ++i) {
      if (gLinks[i].pid == root || !isBelow(gLinks[i].parent) || isBelow(gLinks[i].pid)) continue;
      below[count++] = gLinks[i].pid;
      grew = true;
    }
  }
  return count;
}

}  // namespace framework::os::detail
