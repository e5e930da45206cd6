// The shell end to end: the real executable in a private Xvfb, against a
// fixture runtime server that records what it was given.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/context/app_context.h"
#include "tests/support/desktop_session.h"

namespace {

using namespace testsupport;
using nlohmann::json;

const fs::path shellExe = QUORVANE_EXE;
const fs::path fixtureServer = FIXTURE_SERVER;
const std::string realNode = NODE_EXECUTABLE;
const fs::path serverWrapper = SERVER_WRAPPER;

// Stands in for node: records how it was started, then runs the real one.
std::string nodeWrapper() {
  return "#!/bin/sh\n"
         "{\n"
         "  echo \"exe:$0\"\n"
         "  for a in \"$@\"; do echo \"arg:$a\"; done\n"
         "  echo \"cwd:$(pwd)\"\n"
         "  for f in /proc/$$/fd/*; do echo \"fd:${f##*/} $(readlink \"$f\")\"; done\n"
         "} > \"$FIXTURE_LOG.exec\"\n"
         "exec " + realNode + " \"$@\"\n";
}

struct Exec {
  std::string exe, cwd;
  std::vector<std::string> args;
  std::map<int, std::string> fds;
};

Exec parseExec(const fs::path& p) {
  Exec e;
  for (const std::string& line : readLines(p)) {
    if (line.starts_with("exe:")) e.exe = line.substr(4);
    if (line.starts_with("arg:")) e.args.push_back(line.substr(4));
    if (line.starts_with("cwd:")) e.cwd = line.substr(4);
    if (line.starts_with("fd:")) {
      auto space = line.find(' ');
      e.fds[std::stoi(line.substr(3, space - 3))] = line.substr(space + 1);
    }
  }
  return e;
}

// A process that has ended: no longer there, or a zombie nobody reaped yet.
bool gone(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Every visible top-level window whose title is exactly title.
std::vector<unsigned long> windowsTitled(const std::string& display, const std::string& title) {
  std::istringstream in(runWithDisplay(display, "xdotool search --onlyvisible --name '^" + title + "$'"));
  std::vector<unsigned long> ids;
  for (unsigned long id; in >> id;) ids.push_back(id);
  return ids;
}

class ShellGui : public DesktopTest {
 protected:
  ShellGui() : DesktopTest("shell-gui") {}
  void SetUp() override {
    DesktopTest::SetUp();
    home = dir / "home";
    fs::create_directories(home);
    runtime = dir / "runtime";
    fs::create_directories(runtime / "dist");
    fs::copy_file(fixtureServer, runtime / "dist/server.mjs");
    fakeBin = dir / "fakebin";
    writeExecutable(fakeBin / "node", nodeWrapper());
  }

  // A bundle holding a copy of the shell and a packaged resources folder.
  fs::path makeBundle() {
    fs::path contents = dir / "Quorvane.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file(shellExe, contents / "MacOS/Quorvane");
    fs::path res = contents / "Resources/resources";
    fs::create_directories(res / "runtime");
    fs::copy_file(fixtureServer, res / "runtime/server.mjs");
    writeExecutable(res / "bin/node", nodeWrapper());
    return contents / "MacOS/Quorvane";
  }

  struct Run {
    Process shell;
    fs::path log;
    json start;
    std::string token() const { return start["env"]["AUTH_TOKEN"]; }
    int serverPid() const { return start["pid"]; }
  };

  Run launchShell(EnvChanges env, const fs::path& exe = shellExe) {
    Run r;
    r.log = dir / ("server-" + std::to_string(++launches) + ".jsonl");
    EnvChanges base = {{"DISPLAY", x.display()},     {"WAYLAND_DISPLAY", std::nullopt},
                       {"GDK_BACKEND", "x11"},       {"HOME", home.string()},
                       {"XDG_DATA_HOME", std::nullopt}, {"FIXTURE_LOG", r.log.string()},
                       {"FIXTURE_LISTEN_MS", std::nullopt}, {"RUNTIME_DIR", std::nullopt},
                       {"NODE_BIN", std::nullopt},   {"WHISPER_BIN", std::nullopt},
                       {"FFMPEG_BIN", std::nullopt}, {"TAPWELL_BIN", std::nullopt},
                       {"PATH", fakeBin.string() + ":" + std::getenv("PATH")}};
    for (auto& [k, v] : env) base[k] = v;
    r.shell = launch(exe, {}, base, dir);
    return r;
  }

  // Waits until the server has started and the window has requested a page.
  void awaitLoaded(Run& r) {
    ASSERT_TRUE(waitFor([&] { return !records(r.log, "start").empty(); }, 30s)) << readFile(r.shell.err);
    r.start = records(r.log, "start").front();
    ASSERT_TRUE(waitFor([&] { return !records(r.log, "request").empty(); }, 60s)) << readFile(r.shell.err);
  }

  unsigned long mainWindow() {
    std::optional<unsigned long> w;
    EXPECT_TRUE(waitFor([&] { return (w = findWindow(x.display(), "Quorvane")).has_value(); }, 30s));
    return w.value_or(0);
  }

  // The shell ends with status 0 and its server was killed, with no
  // SIGTERM before it and before its standard input ended.
  void expectEndedAndServerKilled(const Run& r) {
    auto shell = waitExit(r.shell.pid, 30s);
    ASSERT_TRUE(shell.has_value()) << "the shell did not end";
    EXPECT_TRUE(WIFEXITED(*shell) && WEXITSTATUS(*shell) == 0) << readFile(r.shell.err);
    EXPECT_TRUE(waitFor([&] { return gone(r.serverPid()); }, 10s)) << "the server outlived its shell";
    EXPECT_TRUE(records(r.log, "sigterm").empty());
    EXPECT_TRUE(records(r.log, "stdin-eof").empty());
  }

  // Kills what a failed case left running.
  static void killAll(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitFor([&] { reapAll(); return gone(p); }, 10s);
  }

  fs::path home, runtime, fakeBin;
  int launches = 0;
};

const std::regex tokenForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(ShellGui, DevelopmentLayoutStartsServerWaitsAndOpensWindowOnStartUrl) {
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}, {"FIXTURE_LISTEN_MS", "1000"}});
  awaitLoaded(r);

  // "node" from the search path, one argument, the runtime folder as cwd.
  Exec exec = parseExec(r.log.string() + ".exec");
  EXPECT_EQ(exec.exe, (fakeBin / "node").string());
  EXPECT_EQ(exec.args, std::vector<std::string>{"dist/server.mjs"});
  EXPECT_EQ(exec.cwd, runtime.string());
  EXPECT_EQ(r.start["cwd"], runtime.string());
  EXPECT_TRUE(r.start["stdinFifo"].get<bool>());

  const json& env = r.start["env"];
  EXPECT_TRUE(std::regex_match(env["PORT"].get<std::string>(), std::regex("[1-9][0-9]{0,4}")));
  EXPECT_TRUE(std::regex_match(env["AUTH_TOKEN"].get<std::string>(), tokenForm)) << env["AUTH_TOKEN"];
  EXPECT_EQ(env["APP_DATA"], (home / ".local/share/marrowfen.quorvane/data").string());
  EXPECT_EQ(env["WHISPER_BIN"], "whisper-cli");
  EXPECT_EQ(env["FFMPEG_BIN"], "ffmpeg");
  EXPECT_EQ(env["TAPWELL_BIN"], "");
  EXPECT_EQ(env["SHELL_MANAGED"], "1");
  EXPECT_EQ(env["RUNTIME_DIR"], runtime.string());
  EXPECT_FALSE(env.contains("NODE_BIN"));

  // The first connection is the readiness probe: it carries nothing and
  // comes within one probe interval of the server listening.
  auto listening = records(r.log, "listening");
  ASSERT_EQ(listening.size(), 1u);
  ASSERT_TRUE(waitFor([&] { return !records(r.log, "conn").empty(); }, 10s));
  json probe = records(r.log, "conn").front();
  EXPECT_EQ(probe["id"], 0);
  EXPECT_EQ(probe["bytes"], 0);
  const long gap = probe["opened"].get<long>() - listening[0]["t"].get<long>();
  EXPECT_GE(gap, 0);
  EXPECT_LT(gap, 600) << "probes are 200 ms apart";

  auto requests = records(r.log, "request");
  EXPECT_EQ(requests.front()["url"], "/?token=" + r.token());
  EXPECT_GT(requests.front()["id"].get<int>(), 0);

  unsigned long window = mainWindow();
  auto [width, height] = windowSize(x.display(), window);
  EXPECT_EQ(width, 820);
  EXPECT_GE(height, 640);  // the inner 640 plus the menu bar; the page reports the inner size below

  // The window carries the compiled-in 32 x 32 default icon.
  {
    auto icon = quorvane::makeContext().value().defaultIcon;
    std::string expected = "_NET_WM_ICON = 32, 32";
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
      const std::uint32_t argb = std::uint32_t(icon.rgba[i + 3]) << 24 | std::uint32_t(icon.rgba[i]) << 16 |
                                 std::uint32_t(icon.rgba[i + 1]) << 8 | icon.rgba[i + 2];
      expected += ", " + std::to_string(argb);
    }
    std::string shown =
        runWithDisplay(x.display(), "xprop -id " + std::to_string(window) + " -notype 32c _NET_WM_ICON");
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_TRUE(shown == expected) << shown.substr(0, 200);
  }

  // No descriptor of the shell (its display connection, its pipes) reached
  // the server; 0-2 are the stdin pipe and the inherited output.
  std::set<std::string> shellFiles;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(r.shell.pid) + "/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) shellFiles.insert(target);
  }
  for (const auto& [fd, target] : exec.fds) {
    if (fd <= 2 || target == exec.fds[0] || target == exec.fds[1] || target == exec.fds[2]) continue;
    EXPECT_FALSE(shellFiles.contains(target)) << "fd " << fd << " -> " << target;
  }

  // The start URL's page is remote to the command bridge: every call is
  // refused, alert returns at once and confirm rejects.
  ASSERT_TRUE(waitFor([&] { return !records(r.log, "report").empty(); }, 30s));
  const json report = records(r.log, "report").front()["report"];
  EXPECT_EQ(report["hasBridge"], true);
  EXPECT_EQ(report["inner"], json::array({820, 640})) << "the web view's inner size in logical pixels";
  EXPECT_FALSE(report.contains("version"));
  EXPECT_EQ(report["versionError"], "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(report["alert"], "undefined");
  EXPECT_FALSE(report.contains("confirm"));
  EXPECT_EQ(report["confirmError"], "Command plugin:dialog|message not allowed by ACL");

  EXPECT_TRUE(records(r.log, "stdin-eof").empty());
  requestClose(x.display(), window);
  expectEndedAndServerKilled(r);
}

TEST_F(ShellGui, QuitShortcutEndsAppAndEachLaunchGetsFreshTokenAndPort) {
  std::vector<std::string> tokens, ports;
  for (int i = 0; i < 2; ++i) {
    Run r = launchShell({{"RUNTIME_DIR", runtime.string()}});
    awaitLoaded(r);
    tokens.push_back(r.token());
    ports.push_back(r.start["env"]["PORT"]);
    typeKeys(x.display(), mainWindow(), "ctrl+q");
    expectEndedAndServerKilled(r);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(ports[0], ports[1]);
}

TEST_F(ShellGui, CloseWindowShortcutEndsApp) {
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}});
  awaitLoaded(r);
  typeKeys(x.display(), mainWindow(), "ctrl+w");
  expectEndedAndServerKilled(r);
}

TEST_F(ShellGui, LaunchValuesFollowLayoutAndEnvironment) {
  const fs::path bundled = makeBundle();
  const fs::path res = dir / "Quorvane.app/Contents/Resources/resources";
  const fs::path customNode = dir / "custom/node";
  writeExecutable(customNode, nodeWrapper());
  const std::string packagedRuntime = (res / "runtime").string();

  struct Row {
    const char* name;
    bool inBundle;
    EnvChanges env;
    std::string exe, arg, cwd, whisper, ffmpeg, tapwell;
    std::optional<std::string> nodeSeen;
  };
  const std::vector<Row> rows = {
      {"packaged ignores the development overrides but not TAPWELL_BIN's absence",
       true,
       {{"NODE_BIN", "/nowhere/node"}, {"WHISPER_BIN", "/nowhere/w"}, {"FFMPEG_BIN", "/nowhere/f"}},
       (res / "bin/node").string(), "server.mjs", packagedRuntime, (res / "bin/whisper-cli").string(),
       (res / "bin/ffmpeg").string(), (res / "bin/tapwell").string(), "/nowhere/node"},
      {"packaged takes TAPWELL_BIN", true, {{"TAPWELL_BIN", "/opt/tapwell"}},
       (res / "bin/node").string(), "server.mjs", packagedRuntime, (res / "bin/whisper-cli").string(),
       (res / "bin/ffmpeg").string(), "/opt/tapwell", std::nullopt},
      {"development takes every override", false,
       {{"RUNTIME_DIR", runtime.string()}, {"NODE_BIN", customNode.string()}, {"WHISPER_BIN", "/w/whisper"},
        {"FFMPEG_BIN", "/f/ffmpeg"}, {"TAPWELL_BIN", "/t/tapwell"}},
       customNode.string(), "dist/server.mjs", runtime.string(), "/w/whisper", "/f/ffmpeg", "/t/tapwell",
       customNode.string()},
      {"development inside a bundle falls back to the bundled recorder", true,
       {{"RUNTIME_DIR", runtime.string()}},
       (fakeBin / "node").string(), "dist/server.mjs", runtime.string(), "whisper-cli", "ffmpeg",
       (res / "bin/tapwell").string(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Run r = launchShell(row.env, row.inBundle ? bundled : shellExe);
    awaitLoaded(r);
    Exec exec = parseExec(r.log.string() + ".exec");
    EXPECT_EQ(exec.exe, row.exe);
    EXPECT_EQ(exec.args, std::vector<std::string>{row.arg});
    EXPECT_EQ(exec.cwd, row.cwd);
    const json& env = r.start["env"];
    EXPECT_EQ(env["WHISPER_BIN"], row.whisper);
    EXPECT_EQ(env["FFMPEG_BIN"], row.ffmpeg);
    EXPECT_EQ(env["TAPWELL_BIN"], row.tapwell);
    EXPECT_EQ(env["SHELL_MANAGED"], "1");
    EXPECT_EQ(env.contains("NODE_BIN"), row.nodeSeen.has_value());
    if (row.nodeSeen) {
      EXPECT_EQ(env["NODE_BIN"], *row.nodeSeen);
    }
    EXPECT_EQ(env.contains("RUNTIME_DIR"), row.env.contains("RUNTIME_DIR"));
    EXPECT_EQ(records(r.log, "request").front()["url"], "/?token=" + r.token());
    requestClose(x.display(), mainWindow());
    expectEndedAndServerKilled(r);
  }
}

TEST_F(ShellGui, ServerStdinSeesNeitherDataNorEndOfFileWhileTheShellLives) {
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}});
  awaitLoaded(r);
  mainWindow();
  EXPECT_TRUE(records(r.log, "stdin-eof").empty());
  EXPECT_TRUE(records(r.log, "stdin-data").empty());

  // Killed outright, the shell runs no exit hook: the server goes anyway
  // (by end of file on its stdin, or killed by its keeper, whichever lands
  // first), having never been sent a byte.
  kill(r.shell.pid, SIGKILL);
  ASSERT_TRUE(waitExit(r.shell.pid, 10s).has_value());
  EXPECT_TRUE(waitFor([&] { return gone(r.serverPid()); }, 10s)) << "the server outlived its shell";
  EXPECT_TRUE(records(r.log, "stdin-data").empty());
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// However the app ends, nothing of the server outlives it: not the server
// (which never looks at its standard input), nor its plain child, nor a
// child in a session of its own, nor a daemon whose parent has gone. By the
// exit hook and the keeper on every ordinary way out (the signals
// included); by the keeper alone when the shell is killed outright.
TEST_F(ShellGui, EveryWayTheAppEndsTakesTheServerAndAllItStartedWithIt) {
  struct Row {
    const char* name;
    std::function<void(const Run&, unsigned long window)> end;
    int killedBy;  // the shell's end by this signal; 0: the ordinary exit path, status 0
  };
  auto signal = [](int sig) { return [sig](const Run& r, unsigned long) { kill(r.shell.pid, sig); }; };
  // A crashed shell writes no core file (the shells below inherit this).
  const rlimit noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  const std::vector<Row> rows = {
      {"window close", [&](const Run&, unsigned long w) { requestClose(x.display(), w); }, 0},
      {"Ctrl+Q", [&](const Run&, unsigned long w) { typeKeys(x.display(), w, "ctrl+q"); }, 0},
      {"Ctrl+W", [&](const Run&, unsigned long w) { typeKeys(x.display(), w, "ctrl+w"); }, 0},
      {"SIGTERM", signal(SIGTERM), 0},
      {"SIGINT", signal(SIGINT), 0},
      {"SIGHUP", signal(SIGHUP), 0},
      {"SIGKILL", signal(SIGKILL), SIGKILL},
      // The web engine catches SIGSEGV for its own memory traps, so a sent
      // one may not end the shell; abort() is how a failed check crashes.
      {"a crash (SIGABRT)", signal(SIGABRT), SIGABRT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Run r = launchShell({{"RUNTIME_DIR", runtime.string()}, {"FIXTURE_STDIN", "ignore"}, {"FIXTURE_CHILDREN", "1"}});
    awaitLoaded(r);
    const unsigned long window = mainWindow();
    ASSERT_TRUE(waitFor([&] { return !records(r.log, "children").empty(); }, 30s));
    std::vector<pid_t> pids = {r.serverPid()};
    const json children = records(r.log, "children").front();
    for (const auto& p : children["pids"]) pids.push_back(p.get<pid_t>());
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t p : pids) ASSERT_FALSE(gone(p)) << p;

    const auto ending = std::chrono::steady_clock::now();
    row.end(r, window);
    auto shell = waitExit(r.shell.pid, 30s);
    ASSERT_TRUE(shell.has_value()) << "the shell did not end";
    if (!row.killedBy)
      EXPECT_TRUE(WIFEXITED(*shell) && WEXITSTATUS(*shell) == 0) << describe(*shell) << readFile(r.shell.err);
    else
      EXPECT_TRUE(WIFSIGNALED(*shell) && WTERMSIG(*shell) == row.killedBy) << describe(*shell);

    const bool allGone = waitFor([&] { return std::ranges::all_of(pids, gone); }, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ending);
    const char* names[] = {"server", "plain child", "detached child", "daemon"};
    for (std::size_t i = 0; i < pids.size(); ++i)
      EXPECT_TRUE(gone(pids[i])) << "the " << names[i] << " (" << pids[i] << ") outlived the app";
    if (!allGone) killAll(pids);
    std::printf("[ %s ] everything gone %lld ms after the app was told to end\n", row.name,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(records(r.log, "stdin-eof").empty());
  }
}

// The display going away ends the toolkit, and with it the process, without
// the exit hook; the keeper still takes the server along.
TEST_F(ShellGui, ServerGoesWhenTheDisplayGoesAway) {
  auto lost = std::make_unique<Xvfb>();
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}, {"FIXTURE_STDIN", "ignore"}, {"DISPLAY", lost->display()}});
  awaitLoaded(r);
  ASSERT_TRUE(waitFor([&] { return findWindow(lost->display(), "Quorvane").has_value(); }, 30s));
  lost.reset();
  ASSERT_TRUE(waitExit(r.shell.pid, 30s).has_value()) << "the shell did not end";
  const bool serverGone = waitFor([&] { return gone(r.serverPid()); }, 10s);
  if (!serverGone) killAll({r.serverPid()});
  EXPECT_TRUE(serverGone) << "the server outlived its shell";
}

// A server that dies under the window: the app says so at once and offers
// a new server (Return: Restart, the default) or the end (Escape: Quit).
TEST_F(ShellGui, AServerThatDiesIsNoticedAndRestartedOrTheAppQuits) {
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}});
  // A failed case leaves no shell behind.
  struct Ender {
    pid_t pid;
    std::optional<int> status;  // once reaped
    ~Ender() {
      if (status) return;
      kill(pid, SIGKILL);
      waitExit(pid, 10s);
    }
  } ender{r.shell.pid, std::nullopt};
  awaitLoaded(r);
  const unsigned long window = mainWindow();
  auto question = [&]() -> std::optional<unsigned long> {
    std::optional<unsigned long> found;
    waitFor([&] {
      for (unsigned long w : windowsTitled(x.display(), "Quorvane"))
        if (w != window) found = w;
      return found.has_value();
    }, 30s);
    return found;
  };

  // Killed: the message comes; Restart starts a new server with a new port
  // and token, whose page the same window then asks for.
  const auto killed = std::chrono::steady_clock::now();
  kill(r.serverPid(), SIGKILL);
  auto shown = question();
  ASSERT_TRUE(shown.has_value()) << "no message about the server's end";
  std::printf("the message came %lld ms after the kill\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed)
                      .count()));
  EXPECT_EQ(records(r.log, "start").size(), 1u) << "nothing restarts before the user says so";
  typeKeys(x.display(), *shown, "Return");
  ASSERT_TRUE(waitFor([&] { return records(r.log, "start").size() == 2; }, 30s)) << readFile(r.shell.err);
  const json second = records(r.log, "start").back();
  const std::string token = second["env"]["AUTH_TOKEN"];
  EXPECT_TRUE(std::regex_match(token, tokenForm));
  EXPECT_NE(token, r.token());
  EXPECT_NE(second["env"]["PORT"], r.start["env"]["PORT"]);
  EXPECT_NE(second["pid"], r.serverPid());
  // The readiness probe came first, then the window's request for the new page.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& q : records(r.log, "request"))
      if (q["url"] == "/?token=" + token) return true;
    return false;
  }, 30s)) << "the window did not load the new server's page";
  EXPECT_EQ(windowsTitled(x.display(), "Quorvane"), std::vector<unsigned long>{window}) << "the same window";

  // Killed again: Quit ends the app the ordinary way.
  kill(second["pid"].get<pid_t>(), SIGKILL);
  shown = question();
  ASSERT_TRUE(shown.has_value()) << "no message about the server's end";
  typeKeys(x.display(), *shown, "Escape");
  const auto& status = ender.status = waitExit(r.shell.pid, 30s);
  ASSERT_TRUE(status.has_value()) << "the shell did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status);
  EXPECT_EQ(records(r.log, "start").size(), 2u);
}

// A program of this test's own holding the server's port: it records every
// byte any connection sends it.
class Squatter {
 public:
  Squatter(std::uint16_t port, bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_ && listening) {
      bound_ = ::listen(fd_, 16) == 0;
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~Squatter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 0;) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (i == 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) fds.push_back({c, POLLIN, 0});
          continue;
        }
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          received_.append(buf, n);
        } else {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + i);
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

TEST_F(ShellGui, AProgramSquattingOnThePortNeverGetsTheToken) {
  const fs::path trigger = dir / "listen-now";
  struct Row {
    const char* name;
    bool squatterListens;
    EnvChanges env;
    std::vector<std::string> messages;  // any one of them, with the port
  };
  const std::string exited = "runtime server exited before it listened on port ";
  const std::string held = "another program is listening on port ";
  const std::vector<Row> rows = {
      {"bound, not listening: the server cannot bind and exits", false,
       {{"FIXTURE_LISTEN_AFTER", trigger.string()}}, {exited}},
      {"listening while the server does not", true, {{"FIXTURE_LISTEN_MS", "never"}}, {held}},
      {"listening, and the server cannot bind and exits", true,
       {{"FIXTURE_LISTEN_AFTER", trigger.string()}}, {exited, held}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(trigger);
    EnvChanges env = row.env;
    env["RUNTIME_DIR"] = runtime.string();
    Run r = launchShell(env);
    ASSERT_TRUE(waitFor([&] { return !records(r.log, "start").empty(); }, 30s)) << readFile(r.shell.err);
    r.start = records(r.log, "start").front();
    const std::string port = r.start["env"]["PORT"];
    Squatter squatter(std::uint16_t(std::stoi(port)), row.squatterListens);
    ASSERT_TRUE(squatter.bound());
    std::ofstream(trigger) << "";

    auto status = waitExit(r.shell.pid, 60s);
    EXPECT_FALSE(findWindow(x.display(), "Quorvane").has_value());
    if (!status) {
      kill(r.shell.pid, SIGKILL);
      waitExit(r.shell.pid, 10s);
    }
    EXPECT_EQ(squatter.received().find(r.token()), std::string::npos) << squatter.received();
    EXPECT_EQ(squatter.received().find("GET"), std::string::npos) << squatter.received();
    kill(r.serverPid(), SIGKILL);
    waitExit(r.serverPid(), 10s);
    if (!status) {
      ADD_FAILURE() << "the shell did not end";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << describe(*status);
    const std::string err = readFile(r.shell.err);
    bool named = false;
    for (const auto& m : row.messages) named = named || err.starts_with(m + port);
    EXPECT_TRUE(named) << err;
  }
}

std::map<std::string, std::string> environmentOf(const std::string& text, char separator, std::string_view prefix) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  for (std::string entry; std::getline(in, entry, separator);) {
    if (!entry.starts_with(prefix)) continue;
    entry.erase(0, prefix.size());
    auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return env;
}

TEST_F(ShellGui, ServerStartsWithTheLaunchEnvironmentAndDefaultSignalState) {
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}, {"NODE_BIN", serverWrapper.string()}});
  awaitLoaded(r);
  mainWindow();
  // What the shell was started with, before anything in it could change it.
  auto expected = environmentOf(readFile("/proc/" + std::to_string(r.shell.pid) + "/environ"), '\0', "");
  for (const auto& [k, v] : r.start["env"].items())
    if (k != "NODE_BIN" && k != "RUNTIME_DIR") expected[k] = v.get<std::string>();

  const std::string state = readFile(r.log.string() + ".start-state");
  EXPECT_EQ(environmentOf(state, '\n', "env "), expected);
  auto field = [&](const std::string& name) {
    std::smatch m;
    std::regex_search(state, m, std::regex(name + ":\\s*([0-9a-f]+)"));
    return m[1].str();
  };
  EXPECT_EQ(field("SigBlk"), "0000000000000000") << "no signal blocked";
  EXPECT_EQ(field("SigIgn"), "0000000000000000") << "no signal ignored";

  requestClose(x.display(), mainWindow());
  expectEndedAndServerKilled(r);
}

TEST_F(ShellGui, ServerThatNeverListensGetsTheWindowAfterThirtySeconds) {
  const auto started = std::chrono::steady_clock::now();
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}, {"FIXTURE_LISTEN_MS", "never"}});
  ASSERT_TRUE(waitFor([&] { return !records(r.log, "start").empty(); }, 30s));
  r.start = records(r.log, "start").front();
  const std::string line =
      "[shell] server did not become ready on port " + r.start["env"]["PORT"].get<std::string>() + "\n";

  ASSERT_TRUE(waitFor([&] { return readFile(r.shell.err).find(line) != std::string::npos; }, 60s))
      << readFile(r.shell.err);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  // Nothing was shown while the shell waited; the window comes anyway.
  unsigned long window = mainWindow();
  EXPECT_NE(window, 0u);
  EXPECT_TRUE(records(r.log, "conn").empty());
  requestClose(x.display(), window);
  expectEndedAndServerKilled(r);
}

TEST_F(ShellGui, FatalStopsExit101WithTheirMessages) {
  struct Row {
    const char* name;
    EnvChanges env;
    std::string stderrPrefix;
  };
  const std::vector<Row> rows = {
      {"empty runtime folder", {{"RUNTIME_DIR", ""}},
       "failed to spawn desktop-runtime server: No such file or directory"},
      {"no runtime folder and no bundle", {}, "resource dir not found\n"},
      {"no display", {{"RUNTIME_DIR", runtime.string()}, {"DISPLAY", std::nullopt}},
       "error while building the desktop shell: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Run r = launchShell(row.env);
    auto status = waitExit(r.shell.pid, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101);
    const std::string err = readFile(r.shell.err);
    EXPECT_NE(err.find(row.stderrPrefix), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(r.log)) << "no server may have started";
  }
}

}  // namespace
