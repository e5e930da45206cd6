// Supervising the runtime server: starting it, waiting until it listens,
// telling whose listener is on its port, owning it until exit, and saying
// how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "framework/os/fd.h"
#include "framework/os/listeners.h"

namespace quorvane {

using framework::os::Fd;

// The wait status of the server once it has ended, else nothing.
using ExitWatch = std::function<std::optional<int>()>;

struct Child {
  pid_t pid = 0;  // the server, leader of a process group of its own
  ExitWatch exited;
};

// The runtime server, owned by the application from start to exit.
struct Sidecar {
  Sidecar(Child c, Fd in) : child(std::move(c)), stdin(std::move(in)) {}

  template <class T>
  struct Guarded {
    explicit Guarded(T v) : value(std::move(v)) {}
    std::mutex mutex;
    std::optional<T> value;
  };
  Guarded<Child> child;
  // Held open and never written: the server sees end of file only when this
  // process is gone. A restart replaces both with the new server's.
  Guarded<Fd> stdin;
};

struct Spawned {
  Child child;  // exited is left empty; watchServer fills it
  Fd stdin;     // write end of the server's standard-input pipe
  pid_t keeper = 0;
  Fd ended;  // the keeper's report of the server's end
};

// Starts program with one argument in dir, with the environment base (the
// launch environment) plus the entries added, a new pipe on standard input,
// no other descriptor of this process, default signal dispositions and an
// empty signal mask, in a process group of its own below a keeper
// (os::spawnKept): when the server ends, or this process ends for any
// reason, everything the server started is killed too.
std::expected<Spawned, std::string> spawnServer(const std::string& program, const std::string& argument,
                                                const std::filesystem::path& dir,
                                                const std::vector<std::string>& base,
                                                const std::vector<std::pair<std::string, std::string>>& added);

// Waits on a thread of its own until the keeper reports the server's end,
// calls ended with its wait status (SIGKILL's when the keeper was killed
// first), then reaps the keeper. The watch answers from any thread.
std::expected<ExitWatch, std::string> watchServer(pid_t keeper, Fd report, std::function<void(int status)> ended);

struct Readiness {
  bool ready = false;
  int probes = 0;
  std::optional<int> exited;  // the server's wait status when it ended first
};

// Connects to 127.0.0.1:port at once and then every interval until a
// connection succeeds (closed at once, nothing sent), timeout has passed, or
// the server has ended.
Readiness waitReady(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    std::chrono::milliseconds interval = std::chrono::milliseconds(200),
                    const ExitWatch& exited = {});

// Whose listener is on the server's port: the server's (its own or one of
// the processes below it), another program's, or nobody's.
using framework::os::Holder;
using framework::os::listenerHolder;

// "exit status 1", "signal SIGKILL" ("signal 40" for a signal without a name).
std::string describeStatus(int status);

// What the user is told when the server ends under the window.
std::string stoppedMessage(int status);

}  // namespace quorvane
