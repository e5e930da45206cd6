#include "framework/os/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "framework/base/expected.h"
#include "framework/os/process.h"

namespace framework::os {

namespace {

// Everything the child needs, prepared before the fork: between fork and
// exec only async-signal-safe calls are made.
struct Plan {
  std::vector<std::string> candidates;  // paths to try, in order
  std::vector<char*> argv, envp;
  const char* dir = nullptr;
  int stdinFd = -1;
  int report = -1;  // close-on-exec pipe that carries errno back
  bool killWithParent = false;
  pid_t parent = 0;
  int maxFd = 0;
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

#ifdef __linux__
// The kernel's own struct for rt_sigaction: unlike sigaction(), it also
// reaches the signals that the C library keeps for itself.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
#endif

void resetSignals() {
#ifdef __linux__
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
#else
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void fail(const Plan& plan, int err) {
  while (::write(plan.report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void closeFrom3Except(int keep, int maxFd) {
#ifdef __linux__
  bool closed = (keep <= 3 || ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u) == 0) &&
                ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0;
  if (closed) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd)
    if (fd != keep) ::close(fd);
}

[[noreturn]] void child(const Plan& plan) {
#ifdef __linux__
  if (plan.killWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, errno);
    // The parent may have gone before the line above took effect.
    if (::getppid() != plan.parent) ::_exit(127);
  }
#endif
  resetSignals();
  if (plan.stdinFd == STDIN_FILENO) {
    if (::fcntl(STDIN_FILENO, F_SETFD, 0) != 0) fail(plan, errno);
  } else if (plan.stdinFd >= 0 && ::dup2(plan.stdinFd, STDIN_FILENO) < 0) {
    fail(plan, errno);
  }
  closeFrom3Except(plan.report, plan.maxFd);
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

std::expected<pid_t, int> forkExec(const SpawnOptions& command) {
  std::vector<std::string> args = command.args;
  std::vector<std::string> env = command.env ? *command.env : currentEnvironment();
  if (args.empty()) args.push_back(command.program);
  Plan plan;
  plan.candidates = candidates(command.program, env);
  for (auto& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  const std::string dir = command.dir ? command.dir->string() : std::string();
  if (command.dir) plan.dir = dir.c_str();
  plan.stdinFd = command.stdinFd;
  plan.killWithParent = command.killWithParent;
  plan.parent = ::getpid();
  rlimit files{};
  plan.maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                   ? int(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                   : 1 << 16;

  int report[2];
  if (::pipe(report) != 0) return std::unexpected(errno);
  for (int fd : report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  plan.report = report[1];

  // No signal handler of this process may run in the child before its
  // dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) child(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(forkError);
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == 0) return pid;  // the report pipe closed on exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(n == sizeof err ? err : EIO);
}


// A child's parent-death signal follows the thread that forked it, not the
// process: a child forked by a short-lived thread would be killed when that
// thread ends. Such starts all happen on this one thread, which never ends.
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

std::expected<pid_t, int> spawn(const SpawnOptions& options) {
  if (!options.killWithParent) return forkExec(options);
  std::expected<pid_t, int> started = std::unexpected(EAGAIN);
  try {
    Spawner::instance().run([&] { started = forkExec(options); });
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
