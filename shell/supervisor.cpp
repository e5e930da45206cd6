#include "shell/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/launch.h"
#include "framework/os/process.h"
#include "framework/os/spawn.h"

namespace quorvane {

namespace fs = std::filesystem;

std::expected<Spawned, std::string> spawnServer(const std::string& program, const std::string& argument,
                                                const fs::path& dir, const std::vector<std::string>& base,
                                                const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (const auto& entry : base) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : added) replaced = replaced || name == k;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : added) env.push_back(k + "=" + v);

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::unexpected(systemError(errno));
  for (int fd : pipeFds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  auto started = framework::os::spawnKept(
      {.program = program, .args = {program, argument}, .env = std::move(env), .dir = dir, .stdinFd = readEnd.get()});
  if (!started) return std::unexpected(systemError(started.error()));
  return Spawned{Child{started->pid, {}}, std::move(writeEnd), started->keeper, std::move(started->ended)};
}

std::expected<ExitWatch, std::string> watchServer(pid_t keeper, Fd report, std::function<void(int status)> ended) {
  struct End {
    std::mutex mutex;
    std::optional<int> status;
  };
  auto end = std::make_shared<End>();
  try {
    std::thread([keeper, report = std::move(report), ended = std::move(ended), end] {
      int status = 0;
      ssize_t n;
      while ((n = ::read(report.get(), &status, sizeof status)) < 0 && errno == EINTR) {
      }
      if (n != sizeof status) status = SIGKILL;  // the keeper was killed, and the server with it
      {
        std::lock_guard lock(end->mutex);
        end->status = status;
      }
      if (ended) ended(status);
      while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("unable to watch the runtime server: ") + e.what());
  }
  return [end]() -> std::optional<int> {
    std::lock_guard lock(end->mutex);
    return end->status;
  };
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (auto name = framework::os::signalName(sig)) return "signal " + *name;
    return "signal " + std::to_string(sig);
  }
  return "wait status " + std::to_string(status);
}

std::string stoppedMessage(int status) {
  return "The runtime server stopped unexpectedly (" + describeStatus(status) +
         ").\nAny recording in progress has stopped.";
}

Readiness waitReady(std::uint16_t port, std::chrono::milliseconds timeout, std::chrono::milliseconds interval,
                    const ExitWatch& exited) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Readiness r;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  for (;;) {
    if (exited && (r.exited = exited())) return r;
    if (Clock::now() - start >= timeout) return r;
    ++r.probes;
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() >= 0 && ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      r.ready = true;
      return r;
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace quorvane
