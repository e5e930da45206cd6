// Starting child processes: one fork/exec core for the runtime server, the
// detached relaunch and the commands the installer waits for.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace framework::os {

struct SpawnOptions {
  // A path (anything with a slash), or a name looked up on the PATH of env.
  std::string program;
  std::vector<std::string> args;  // args[0] included; empty: just the program
  // The child's whole environment; nothing: this process's as it is now.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> dir;  // working directory
  int stdinFd = -1;                          // becomes standard input if set
  // Linux: the kernel sends the child SIGKILL when this process ends for any
  // reason. The parent-death signal follows the thread that forks, so the
  // fork then happens on one thread that lives as long as the process,
  // whichever thread calls spawn.
  bool killWithParent = false;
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

}  // namespace framework::os
