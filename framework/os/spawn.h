// Starting child processes: one fork/exec core for the runtime server (below
// a keeper), the detached relaunch and the commands the installer waits for.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/os/fd.h"

namespace framework::os {

struct SpawnOptions {
  // A path (anything with a slash), or a name looked up on the PATH of env.
  std::string program;
  std::vector<std::string> args{};  // args[0] included; empty: just the program
  // The child's whole environment; nothing: this process's as it is now.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::filesystem::path> dir{};  // working directory
  int stdinFd = -1;                            // becomes standard input if set
};

// Forks and executes the program. The child starts with default dispositions
// for every signal, an empty signal mask and no descriptor but 0, 1 and 2. On
// failure (the program cannot be executed, the directory is missing) the
// child is reaped and the system's error number returned. Nobody waits for a
// started child but its caller: a detached start simply never does.
std::expected<pid_t, int> spawn(const SpawnOptions& options);

// Spawns and waits for the child to end; its wait status, or the system's
// error number when it could not start.
std::expected<int, int> spawnAndWait(const SpawnOptions& options);

// A program started below a keeper.
struct Kept {
  pid_t pid = 0;     // the program, leader of a process group of its own
  pid_t keeper = 0;  // the program's parent, a child of this process
  // Yields the program's wait status (one int) once it has ended; end of
  // file without one when the keeper was killed.
  Fd ended;
};

// Starts the program as spawn does, with the same child state, below a
// keeper: a small process forked from this one (it runs no program) that
// outlives this process by construction, so that nothing the program starts
// outlives this process. The keeper waits for the program and writes its
// wait status to `ended`. It ends, after killing every process below itself
// with SIGKILL, as soon as the program has ended or this process has ended
// for any reason (a crash and SIGKILL included); its caller reaps it.
// Linux: the keeper is a child subreaper, so processes the program starts
// stay below it even when they leave its process group and session or lose
// their parent; the kernel signals it when this process ends and sends the
// program SIGKILL when the keeper ends. macOS: the keeper watches this
// process's exit with kqueue; processes that lost their parent before it
// looks belong to launchd, and only those still in the program's process
// group are found then.
std::expected<Kept, int> spawnKept(const SpawnOptions& options);

}  // namespace framework::os
