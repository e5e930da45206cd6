#include "supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "framework/app.h"
#include "framework/startup.h"
#include "text.h"
#include "update_task.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

std::string systemError(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string pathText(const fs::path& p) { return lossyUtf8(p.native()); }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value || !validUtf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::expected<LaunchValues, std::string> resolveLaunch(const EnvLookup& env,
                                                       const std::optional<fs::path>& resourceDir) {
  const auto runtimeDir = env("RUNTIME_DIR");
  const std::optional<fs::path> resources =
      resourceDir ? std::optional<fs::path>(*resourceDir / "resources") : std::nullopt;
  auto inResources = [&](std::string_view rel, std::string_view suffix) {
    return pathText(*resources / (std::string(rel) + std::string(suffix)));
  };

  LaunchValues v;
  if (runtimeDir) {
    v.runtimeDir = *runtimeDir;
    v.script = "dist/server.mjs";
    v.node = env("NODE_BIN").value_or("node");
    v.whisper = env("WHISPER_BIN").value_or("whisper-cli");
    v.ffmpeg = env("FFMPEG_BIN").value_or("ffmpeg");
    if (auto t = env("TAPWELL_BIN"))
      v.tapwell = *t;
    else if (resources)
      v.tapwell = inResources("bin/tapwell", "");
    return v;
  }
  if (!resources) return std::unexpected("resource dir not found");
  v.runtimeDir = *resources / "runtime";
  v.script = "server.mjs";
  v.node = inResources("bin/node", exeSuffix);
  v.whisper = inResources("bin/whisper-cli", exeSuffix);
  v.ffmpeg = inResources("bin/ffmpeg", exeSuffix);
  v.tapwell = env("TAPWELL_BIN").value_or(inResources("bin/tapwell", ""));
  return v;
}

std::expected<std::uint16_t, std::string> pickPort() {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected("bind ephemeral port: " + systemError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("bind ephemeral port: " + systemError(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected("failed to read the listener address: " + systemError(errno));
  return ntohs(addr.sin_port);
}

std::string makeToken() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

fs::path dataFolder(const std::expected<fs::path, std::string>& appDataDir) {
  if (appDataDir) return *appDataDir / "data";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "data";
}

std::vector<std::pair<std::string, std::string>> serverEnv(const LaunchValues& launch, std::uint16_t port,
                                                           const std::string& token, const fs::path& data) {
  return {
      {"PORT", std::to_string(port)},
      {"AUTH_TOKEN", token},
      {"APP_DATA", data.native()},
      {"WHISPER_BIN", launch.whisper},
      {"FFMPEG_BIN", launch.ffmpeg},
      {"TAPWELL_BIN", launch.tapwell},
      {"SHELL_MANAGED", "1"},
  };
}

namespace {

// A child's parent-death signal follows the thread that forked it, not the
// process: a server forked by a short-lived thread would be killed when that
// thread ends. Every start happens on this one thread, which never ends.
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

  std::expected<pid_t, int> started = std::unexpected(EAGAIN);
  try {
    Spawner::instance().run([&] {
      started = framework::startChild({.program = program,
                                       .args = {program, argument},
                                       .env = std::move(env),
                                       .dir = dir,
                                       .stdinFd = readEnd.get(),
                                       .killWithParent = true});
    });
  } catch (const std::system_error& e) {
    return std::unexpected(systemError(e.code().value()));
  }
  if (!started) return std::unexpected(systemError(started.error()));
  return Spawned{Child{*started}, std::move(writeEnd)};
}

ExitWatch watchChild(pid_t pid) {
  return [pid]() -> std::optional<int> {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    return std::nullopt;
  };
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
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

std::string startUrl(std::uint16_t port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

namespace {

// Start-up from the end of the readiness wait on; main thread only.
struct PendingStart {
  std::uint16_t port = 0;
  std::string token;
  pid_t server = 0;
  bool windowMade = false;
  std::optional<Readiness> readiness;
};

void finishStart(const framework::AppHandle& app, const PendingStart& start) {
  // The token goes only to a listener of the server's own: a server that has
  // gone, or another program on its port, ends start-up here.
  const std::string portText = std::to_string(start.port);
  const Readiness& readiness = *start.readiness;
  if (readiness.exited)
    framework::fatal("runtime server exited before it listened on port " + portText, describeStatus(*readiness.exited));
  const Holder holder = listenerHolder(start.port, start.server);
  if (holder == Holder::Other || (readiness.ready && holder == Holder::Nobody))
    framework::fatal("another program is listening on port " + portText,
                     "the runtime server does not hold it; the launch token was not sent");
  if (!readiness.ready) {
    std::string line = "[shell] server did not become ready on port " + portText + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Without its window the app is already on its way out.
  if (!app.showWindow("main", startUrl(start.port, start.token))) return;
  app.spawn([app] { updateTask(app); });
}

}  // namespace

std::expected<void, std::string> setup(framework::App& app) {
  auto env = processEnv();
  auto resourceDir = app.resourceDir();
  auto launch = resolveLaunch(env, resourceDir ? std::optional<fs::path>(*resourceDir) : std::nullopt);
  if (!launch) framework::fatal(launch.error());

  auto port = pickPort();
  if (!port) framework::fatal(port.error());
  const std::string token = makeToken();
  const fs::path data = dataFolder(app.appDataDir());

  auto spawned = spawnServer(launch->node, launch->script, launch->runtimeDir, framework::launchEnvironment(),
                             serverEnv(*launch, *port, token, data));
  if (!spawned) framework::fatal("failed to spawn desktop-runtime server", spawned.error());
  const pid_t server = spawned->child.pid;
  app.manage(std::make_shared<Sidecar>(spawned->child, std::move(spawned->stdin)));

  // The wait runs on a thread of its own so that the loop keeps running: the
  // web engine starts its processes meanwhile, for the hidden window made
  // below. Making that window runs the loop too (the engine's first script),
  // so the wait may end inside it: whichever of the two ends last goes on.
  auto start = std::make_shared<PendingStart>(PendingStart{.port = *port, .token = token, .server = server});
  std::thread waiter;
  try {
    waiter = std::thread([handle = app.handle(), start] {
      auto readiness =
          waitReady(start->port, std::chrono::seconds(30), std::chrono::milliseconds(200), watchChild(start->server));
      handle.runOnMainAsync([handle, start, readiness] {
        start->readiness = readiness;
        if (start->windowMade) finishStart(handle, *start);
      });
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("unable to start the readiness wait: ") + e.what());
  }
  waiter.detach();

  // Hidden and blank until the wait is over: the page sees the start URL
  // only from finishStart.
  if (auto made = app.createWindow({.label = "main",
                                    .url = "about:blank",
                                    .title = "Quorvane",
                                    .width = 820,
                                    .height = 640,
                                    .visible = false});
      !made)
    return made;
  start->windowMade = true;
  if (start->readiness) finishStart(app.handle(), *start);
  return {};
}

void stop(const framework::AppHandle& app) {
  auto* sidecar = app.state<Sidecar>();
  if (!sidecar) return;
  std::lock_guard lock(sidecar->child.mutex);
  if (auto child = std::exchange(sidecar->child.value, std::nullopt)) ::kill(child->pid, SIGKILL);
}

}  // namespace quorvane
