// The runtime server's supervision: where it is, how it is started, when it
// is ready, and how it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace framework {
class App;
class AppHandle;
}  // namespace framework

namespace quorvane {

// A file descriptor closed when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Child {
  pid_t pid = 0;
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
  // process is gone.
  Guarded<Fd> stdin;
};

// Environment lookup; nothing for unset variables.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup processEnv();

struct LaunchValues {
  std::filesystem::path runtimeDir;
  std::string script;
  std::string node;
  std::string whisper;
  std::string ffmpeg;
  std::string tapwell;
};

// The executable-file suffix of this platform (empty but on Windows).
inline constexpr std::string_view exeSuffix =
#ifdef _WIN32
    ".exe";
#else
    "";
#endif

// Development layout when RUNTIME_DIR is set (even empty), packaged layout
// otherwise. resourceDir is the bundle's resource directory, if any.
std::expected<LaunchValues, std::string> resolveLaunch(const EnvLookup& env,
                                                       const std::optional<std::filesystem::path>& resourceDir);

// A port the system assigns on 127.0.0.1; the listener is closed again.
std::expected<std::uint16_t, std::string> pickPort();

// A fresh version-4 UUID, lower-case hyphenated.
std::string makeToken();

// appDataDir/"data", or the temporary directory's "data" without one.
std::filesystem::path dataFolder(const std::expected<std::filesystem::path, std::string>& appDataDir);

// The environment entries added for the server, in order.
std::vector<std::pair<std::string, std::string>> serverEnv(const LaunchValues& launch, std::uint16_t port,
                                                           const std::string& token,
                                                           const std::filesystem::path& data);

struct Spawned {
  Child child;
  Fd stdin;  // write end of the server's standard-input pipe
};

// Starts program with one argument in dir, with the environment base (the
// launch environment) plus the entries added, a new pipe on standard input,
// no other descriptor of this process, default signal dispositions and an
// empty signal mask. On Linux the kernel kills the server when this process
// ends for any reason: the fork happens on a thread that lives as long as
// the process, whichever thread calls this.
std::expected<Spawned, std::string> spawnServer(const std::string& program, const std::string& argument,
                                                const std::filesystem::path& dir,
                                                const std::vector<std::string>& base,
                                                const std::vector<std::pair<std::string, std::string>>& added);

// The wait status of the server once it has ended, else nothing.
using ExitWatch = std::function<std::optional<int>()>;
ExitWatch watchChild(pid_t pid);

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

// Who holds the listening sockets that take connections to 127.0.0.1:port.
enum class Holder { Nobody, Server, Other };
Holder listenerHolder(std::uint16_t port, pid_t server);

// Linux: the inodes of the listening sockets in a /proc/net/tcp or
// /proc/net/tcp6 table that take connections to 127.0.0.1:port (bound to
// 127.0.0.1, to any address, or to their IPv4-mapped forms).
std::vector<std::uint64_t> loopbackListeners(std::string_view table, std::uint16_t port);

// "exit status 1", "killed by signal 9".
std::string describeStatus(int status);

std::string startUrl(std::uint16_t port, const std::string& token);

// The setup hook and the exit hook.
std::expected<void, std::string> setup(framework::App& app);
void stop(const framework::AppHandle& app);

}  // namespace quorvane
