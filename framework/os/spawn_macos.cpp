// macOS: sigaction for every signal, a kqueue for the ends of the parent
// and the program, libproc for the process tree.
// platform gap: written, not compiled here (macOS).
#include <libproc.h>
#include <signal.h>
#include <sys/event.h>
#include <unistd.h>

#include <cstdint>

#include "framework/os/spawn_platform.h"

namespace framework::os::detail {

void defaultDispositions() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
}

bool closeRange(unsigned, unsigned) { return false; }

// No parent-death signal: the keeper kills the program itself.
bool dieWithParent() { return true; }

// A kqueue that reports the parent's exit. Created after the keeper has
// closed the descriptors it does not keep.
int becomeKeeper(pid_t parent) {
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  struct kevent watch;
  EV_SET(&watch, parent, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &watch, 1, nullptr, 0, nullptr) != 0) {
    ::close(queue);
    return -1;
  }
  return queue;
}

void watchProgram(int keeper, pid_t program) {
  struct kevent watch;
  EV_SET(&watch, program, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  ::kevent(keeper, &watch, 1, nullptr, 0, nullptr);  // fails only when it has ended already
}

// With a tick, since a parent's exit before the watch was armed goes unseen.
void awaitEvent(int keeper) {
  struct kevent event;
  const timespec tick{1, 0};
  ::kevent(keeper, nullptr, 0, &event, 1, &tick);
}

// Following parent links down. Processes that lost their parent belong to
// launchd and are not found.
std::size_t processesBelow(pid_t root, pid_t* below, std::size_t capacity) {
  std::size_t count = 0;
  pid_t children[4096];
  for (std::size_t next = 0;; ++next) {
    const pid_t p = next == 0 ? root : below[next - 1];
    const int bytes = proc_listpids(PROC_PPID_ONLY, std::uint32_t(p), children, int(sizeof children));
    for (int i = 0; bytes > 0 && i < bytes / int(sizeof(pid_t)); ++i)
      if (children[i] > 0 && count < capacity) below[count++] = children[i];
    if (next >= count) break;
  }
  return count;
}

}  // namespace framework::os::detail
