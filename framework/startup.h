// Start-up helpers: the one fatal path, the big-stack context thread, the
// environment the process was launched with, and starting child processes
// in a clean state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"

namespace framework {

// Writes message (and error, where there is one) as one line to stderr and
// ends the process with status 101.
[[noreturn]] void fatal(std::string_view message, std::string_view error = {});

inline constexpr std::size_t contextStackSize = 8 * 1024 * 1024;

// Runs fn on a new thread with a stack of stackSize bytes and waits for it.
// Fails only when the thread cannot be created.
std::expected<void, std::string> runOnThread(std::size_t stackSize, std::function<void()> fn);

// Builds the context on an 8 MiB-stack thread; a failure is fatal.
Context buildContext(const std::function<std::expected<Context, std::string>()>& make);

// The environment ("NAME=value" entries) as it was at the first call. The
// builder calls it before the toolkit starts, since the toolkit adds
// variables of its own to the process's environment.
const std::vector<std::string>& launchEnvironment();

struct ChildCommand {
  // A path (anything with a slash), or a name looked up on the PATH of env.
  std::string program;
  std::vector<std::string> args;  // args[0] included
  std::vector<std::string> env;   // the child's whole environment
  std::optional<std::filesystem::path> dir;  // working directory
  int stdinFd = -1;                          // becomes standard input if set
  // Linux: the kernel sends the child SIGKILL when the thread that called
  // startChild ends, which is the process's end only on a thread that
  // lives as long as the process.
  bool killWithParent = false;
};

// Forks and executes command. The child starts with default dispositions for
// every signal, an empty signal mask and no descriptor but 0, 1 and 2. On
// failure (the program cannot be executed, the directory is missing) the
// child is reaped and the system's error number returned.
std::expected<pid_t, int> startChild(const ChildCommand& command);

}  // namespace framework
