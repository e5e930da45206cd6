#include "shell/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "shell/launch.h"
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
#if defined(__APPLE__)
    if (sig > 0 && sig < NSIG) {
      std::string name = sys_signame[sig];
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      return "signal SIG" + name;
    }
#else
    if (const char* name = ::sigabbrev_np(sig)) return std::string("signal SIG") + name;
#endif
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

std::vector<std::uint64_t> loopbackListeners(std::string_view table, std::uint16_t port) {
  // Addresses as the kernel prints them: 32-bit words in host order, hex.
  static const std::set<std::string> accepting = {
      "0100007F", "00000000",                                             // 127.0.0.1, 0.0.0.0
      "00000000000000000000000000000000",                                 // ::
      "0000000000000000FFFF00000100007F", "0000000000000000FFFF000000000000",  // ::ffff:127.0.0.1, ::ffff:0.0.0.0
  };
  char wanted[5];
  std::snprintf(wanted, sizeof wanted, "%04X", unsigned(port));
  std::vector<std::uint64_t> inodes;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    std::string address = local.substr(0, colon);
    std::transform(address.begin(), address.end(), address.begin(), ::toupper);
    if (local.substr(colon + 1) == wanted && accepting.contains(address)) inodes.push_back(inode);
  }
  return inodes;
}

namespace {

// pid and every process below it.
std::set<pid_t> processTree(pid_t root);
// The listening sockets among a process's descriptors that take
// connections to 127.0.0.1:port; on Linux identified by inode.
bool holdsListener(pid_t pid, std::uint16_t port, const std::set<std::uint64_t>& inodes,
                   std::set<std::uint64_t>& found);

#if defined(__linux__)

std::set<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ppid ...", where comm may hold anything.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, std::stoi(name));
  }
  std::set<pid_t> tree = {root};
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  return tree;
}

bool holdsListener(pid_t pid, std::uint16_t, const std::set<std::uint64_t>& inodes, std::set<std::uint64_t>& found) {
  std::error_code ec;
  bool any = false;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    const std::string target = fs::read_symlink(fd.path(), linkEc).string();
    if (linkEc || !target.starts_with("socket:[")) continue;
    const std::uint64_t inode = std::strtoull(target.c_str() + 8, nullptr, 10);
    if (inodes.contains(inode)) {
      found.insert(inode);
      any = true;
    }
  }
  return any;
}

std::string readAll(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

Holder listenerHolder(std::uint16_t port, pid_t server) {
  std::set<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    for (auto inode : loopbackListeners(readAll(table), port)) inodes.insert(inode);
  if (inodes.empty()) return Holder::Nobody;
  std::set<std::uint64_t> found;
  for (pid_t pid : processTree(server)) holdsListener(pid, port, inodes, found);
  return found == inodes ? Holder::Server : Holder::Other;
}

#elif defined(__APPLE__)

// macOS has no system-wide socket table to read; the process-information
// interface of libproc lists each process's descriptors instead. Processes
// of other users cannot be looked into, so a listener there goes unseen.

std::vector<pid_t> pidList(int type, std::uint32_t arg) {
  int bytes = proc_listpids(type, arg, nullptr, 0);
  if (bytes <= 0) return {};
  std::vector<pid_t> pids(std::size_t(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(type, arg, pids.data(), int(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) return {};
  pids.resize(std::size_t(bytes) / sizeof(pid_t));
  std::erase(pids, 0);
  return pids;
}

std::set<pid_t> processTree(pid_t root) {
  std::set<pid_t> tree = {root};
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : pidList(PROC_PPID_ONLY, std::uint32_t(p)))
      if (tree.insert(c).second) todo.push_back(c);
  }
  return tree;
}

bool acceptsLoopback(const in_sockinfo& in) {
  if (in.insi_vflag & INI_IPV4) {
    const std::uint32_t a = ntohl(in.insi_laddr.ina_46.i46a_addr4.s_addr);
    return a == INADDR_LOOPBACK || a == INADDR_ANY;
  }
  if (in.insi_vflag & INI_IPV6) {
    const in6_addr& a = in.insi_laddr.ina_6;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::uint32_t v4;
      std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
      v4 = ntohl(v4);
      return v4 == INADDR_LOOPBACK || v4 == INADDR_ANY;
    }
  }
  return false;
}

bool holdsListener(pid_t pid, std::uint16_t port, const std::set<std::uint64_t>&, std::set<std::uint64_t>&) {
  int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return false;
  std::vector<proc_fdinfo> fds(std::size_t(bytes) / sizeof(proc_fdinfo) + 16);
  bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), int(fds.size() * sizeof(proc_fdinfo)));
  if (bytes <= 0) return false;
  fds.resize(std::size_t(bytes) / sizeof(proc_fdinfo));
  for (const auto& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
    if (info.psi.soi_kind != SOCKINFO_TCP) continue;
    const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
    if (tcp.tcpsi_state != TSI_S_LISTEN) continue;
    if (ntohs(std::uint16_t(tcp.tcpsi_ini.insi_lport)) == port && acceptsLoopback(tcp.tcpsi_ini)) return true;
  }
  return false;
}

}  // namespace

Holder listenerHolder(std::uint16_t port, pid_t server) {
  const std::set<pid_t> tree = processTree(server);
  std::set<std::uint64_t> none, unused;
  bool ours = false, theirs = false;
  for (pid_t pid : pidList(PROC_ALL_PIDS, 0)) {
    if (!holdsListener(pid, port, none, unused)) continue;
    (tree.contains(pid) ? ours : theirs) = true;
  }
  if (theirs) return Holder::Other;
  return ours ? Holder::Server : Holder::Nobody;
}

#else
#error "listener ownership is written for Linux and macOS"
#endif

}  // namespace quorvane
