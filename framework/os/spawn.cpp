#include "framework/os/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "framework/base/expected.h"
#include "framework/os/process.h"
#include "framework/os/spawn_platform.h"

namespace framework::os {

namespace {

// Everything the child needs, prepared before the fork: between fork and
// exec only async-signal-safe calls are made.
struct Plan {
  std::vector<std::string> candidates;  // paths to try, in order
  std::vector<char*> argv, envp;
  const char* dir = nullptr;
  int stdinFd = -1;
  int report = -1;  // close-on-exec pipe that carries Reports back
  int maxFd = 0;
};

// What the report pipe carries: the program's pid (from a keeper), or the
// system error that stopped a start.
struct Report {
  pid_t pid = 0;
  int error = 0;
};

std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  return std::nullopt;
}

// The execvp search order, done ahead of the fork.
std::vector<std::string> candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const std::string path = envValue(env, "PATH").value_or("/bin:/usr/bin");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

void resetSignals() {
  detail::defaultDispositions();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void send(int fd, Report report) {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(const Plan& plan, int err) {
  send(plan.report, {.error = err});
  ::_exit(127);
}

// Closes every descriptor from 3 on but the ones in keep (ascending).
void closeFrom3Except(std::initializer_list<int> keep, int maxFd) {
  int from = 3;
  bool closed = true;
  for (int k : keep) {
    if (k < from) continue;
    if (k > from) closed = closed && detail::closeRange(unsigned(from), unsigned(k - 1));
    from = k + 1;
  }
  if (closed && detail::closeRange(unsigned(from), ~0u)) return;
  for (int fd = 3; fd < maxFd; ++fd)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

// parent: the process whose end kills this child (where the system can), or 0.
[[noreturn]] void child(const Plan& plan, pid_t parent, bool ownGroup) {
  if (parent) {
    if (!detail::dieWithParent()) fail(plan, errno);
    // The parent may have gone before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  if (ownGroup && ::setpgid(0, 0) != 0) fail(plan, errno);
  resetSignals();
  if (plan.stdinFd == STDIN_FILENO) {
    if (::fcntl(STDIN_FILENO, F_SETFD, 0) != 0) fail(plan, errno);
  } else if (plan.stdinFd >= 0 && ::dup2(plan.stdinFd, STDIN_FILENO) < 0) {
    fail(plan, errno);
  }
  closeFrom3Except({plan.report}, plan.maxFd);
  if (plan.dir && ::chdir(plan.dir) != 0) fail(plan, errno);
  bool denied = false;
  for (const auto& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    if (errno == EACCES)
      denied = true;
    else if (errno != ENOENT && errno != ENOTDIR)
      fail(plan, errno);
  }
  fail(plan, denied ? EACCES : ENOENT);
}

// The keeper is a fork of a threaded process: from here on it makes system
// calls only, on fixed storage, never the heap.

pid_t gBelow[1 << 17];

// Kills every process below this one, and the program's process group,
// until nothing is left below. Each round finds before it kills: on macOS
// the children of a killed process are lost to launchd at once. On Linux
// this process adopts orphans, so no child at all means nothing below.
void killBelow(pid_t group) {
  const pid_t self = ::getpid();
  for (;;) {
    const std::size_t below = detail::processesBelow(self, gBelow, std::size(gBelow));
    for (std::size_t i = 0; i < below; ++i) ::kill(gBelow[i], SIGKILL);
    ::kill(-group, SIGKILL);
    pid_t reaped;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return;
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// parent: the process that forked this keeper; ended: where the program's
// wait status goes. Every signal is blocked here from the fork on.
[[noreturn]] void keeper(const Plan& plan, pid_t parent, int ended) {
  // The waits below need SIGCHLD neither ignored nor handled by the
  // handlers of the process this is a copy of.
  detail::defaultDispositions();
  int keep[3] = {plan.stdinFd, plan.report, ended};
  std::sort(std::begin(keep), std::end(keep));
  closeFrom3Except({keep[0], keep[1], keep[2]}, plan.maxFd);
  const int watch = detail::becomeKeeper(parent);
  if (watch < 0) fail(plan, errno);
  // The parent may have gone before the watch took effect.
  if (::getppid() != parent) ::_exit(127);

  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program == 0) child(plan, self, true);
  if (program < 0) fail(plan, errno);
  ::setpgid(program, program);  // before the report, whichever runs first
  send(plan.report, {.pid = program});
  ::close(plan.report);
  if (plan.stdinFd >= 0) ::close(plan.stdinFd);

  detail::watchProgram(watch, program);
  for (bool programEnded = false; !programEnded && ::getppid() == parent;) {
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped != program) continue;
      while (::write(ended, &status, sizeof status) < 0 && errno == EINTR) {
      }
      programEnded = true;
    }
    if (programEnded) break;
    detail::awaitEvent(watch);
  }
  killBelow(program);
  ::_exit(0);
}

// A plan and the strings it points into.
struct Prepared {
  std::vector<std::string> args, env;
  std::string dir;
  Plan plan;
};

void prepare(const SpawnOptions& command, Prepared& p) {
  p.args = command.args;
  p.env = command.env ? *command.env : currentEnvironment();
  if (p.args.empty()) p.args.push_back(command.program);
  Plan& plan = p.plan;
  plan.candidates = candidates(command.program, p.env);
  for (auto& a : p.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : p.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  p.dir = command.dir ? command.dir->string() : std::string();
  if (command.dir) plan.dir = p.dir.c_str();
  plan.stdinFd = command.stdinFd;
  rlimit files{};
  plan.maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                   ? int(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                   : 1 << 16;
}

std::expected<Fd, int> closeOnExecPipe(Fd& write) {
  int ends[2];
  if (::pipe(ends) != 0) return std::unexpected(errno);
  for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  write = Fd(ends[1]);
  return Fd(ends[0]);
}

// Forks with every signal blocked, so that no handler of this process runs
// in the child before its dispositions are reset; body runs in the child.
template <class Body>
std::expected<pid_t, int> forkBlocked(Body body) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) body();
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(forkError);
  return pid;
}

// Every report until the pipe closes (on exec, or when the child ends): the
// program's pid if one came, or the first error.
std::expected<pid_t, int> readReports(Fd report) {
  pid_t pid = 0;
  int error = 0;
  Report r;
  for (;;) {
    const ssize_t n = ::read(report.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (n != sizeof r) error = error ? error : EIO;
    if (r.error && !error) error = r.error;
    if (r.pid) pid = r.pid;
  }
  if (error) return std::unexpected(error);
  return pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::expected<pid_t, int> forkExec(const SpawnOptions& command) {
  Prepared p;
  prepare(command, p);
  Fd reportWrite;
  Fd report = TRY(closeOnExecPipe(reportWrite));
  p.plan.report = reportWrite.get();
  const pid_t pid = TRY(forkBlocked([&] { child(p.plan, 0, false); }));
  reportWrite = Fd();
  if (auto done = readReports(std::move(report)); !done) {
    reap(pid);
    return std::unexpected(done.error());
  }
  return pid;
}

std::expected<Kept, int> forkKept(const SpawnOptions& command) {
  Prepared p;
  prepare(command, p);
  Fd reportWrite, endedWrite;
  Fd report = TRY(closeOnExecPipe(reportWrite));
  Fd ended = TRY(closeOnExecPipe(endedWrite));
  p.plan.report = reportWrite.get();
  const pid_t self = ::getpid();
  const pid_t keeperPid = TRY(forkBlocked([&] { keeper(p.plan, self, endedWrite.get()); }));
  reportWrite = Fd();
  endedWrite = Fd();
  auto program = readReports(std::move(report));
  if (!program || *program == 0) {
    ended = Fd();
    reap(keeperPid);  // it ends once the program has
    return std::unexpected(program ? EIO : program.error());
  }
  return Kept{.pid = *program, .keeper = keeperPid, .ended = std::move(ended)};
}

// A child's parent-death signal follows the thread that forked it, not the
// process: a keeper forked by a short-lived thread would take its program
// down when that thread ends. Keepers are all forked on this one thread,
// which never ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed, like its thread
    return *spawner;
  }
  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    done.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> jobs_;
};

}  // namespace

std::expected<pid_t, int> spawn(const SpawnOptions& options) { return forkExec(options); }

std::expected<Kept, int> spawnKept(const SpawnOptions& options) {
  std::expected<Kept, int> started = std::unexpected(EAGAIN);
  try {
    Spawner::instance().run([&] { started = forkKept(options); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().value());
  }
  return started;
}

std::expected<int, int> spawnAndWait(const SpawnOptions& options) {
  const pid_t pid = TRY(spawn(options));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(errno);
  return status;
}

}  // namespace framework::os
