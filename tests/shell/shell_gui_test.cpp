// The shell end to end: the real executable in a private Xvfb, against a
// fixture runtime server that records what it was given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "app_context.h"
#include "desktop_session.h"

namespace {

using namespace testing_desktop;
using nlohmann::json;

const fs::path shellExe = QUORVANE_EXE;
const fs::path fixtureServer = FIXTURE_SERVER;
const std::string realNode = NODE_EXECUTABLE;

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
  std::istringstream in(readFile(p));
  std::string line;
  while (std::getline(in, line)) {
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

class ShellGui : public ::testing::Test {
 protected:
  void SetUp() override {
    becomeSubreaper();
    dir = makeTempDir("shell-gui");
    home = dir / "home";
    fs::create_directories(home);
    runtime = dir / "runtime";
    fs::create_directories(runtime / "dist");
    fs::copy_file(fixtureServer, runtime / "dist/server.mjs");
    fakeBin = dir / "fakebin";
    writeExecutable(fakeBin / "node", nodeWrapper());
  }
  void TearDown() override {
    reapAll();
    fs::remove_all(dir);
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

  // The shell ends with status 0 and its server was killed by SIGKILL,
  // with no SIGTERM before it.
  void expectEndedAndServerKilled(const Run& r) {
    auto shell = waitExit(r.shell.pid, 30s);
    ASSERT_TRUE(shell.has_value()) << "the shell did not end";
    EXPECT_TRUE(WIFEXITED(*shell) && WEXITSTATUS(*shell) == 0) << readFile(r.shell.err);
    auto server = waitExit(r.serverPid(), 10s);
    ASSERT_TRUE(server.has_value()) << "the server was not adopted or did not end";
    EXPECT_TRUE(WIFSIGNALED(*server) && WTERMSIG(*server) == SIGKILL);
    EXPECT_TRUE(records(r.log, "sigterm").empty());
    EXPECT_TRUE(records(r.log, "stdin-eof").empty());
  }

  Xvfb x;
  fs::path dir, home, runtime, fakeBin;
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
  EXPECT_GE(height, 640);  // the inner 640 plus the menu bar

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
    if (row.nodeSeen) EXPECT_EQ(env["NODE_BIN"], *row.nodeSeen);
    EXPECT_EQ(env.contains("RUNTIME_DIR"), row.env.contains("RUNTIME_DIR"));
    EXPECT_EQ(records(r.log, "request").front()["url"], "/?token=" + r.token());
    requestClose(x.display(), mainWindow());
    expectEndedAndServerKilled(r);
  }
}

TEST_F(ShellGui, ServerStdinReachesEndOfFileOnlyWhenShellProcessEnds) {
  Run r = launchShell({{"RUNTIME_DIR", runtime.string()}});
  awaitLoaded(r);
  mainWindow();
  EXPECT_TRUE(records(r.log, "stdin-eof").empty());
  EXPECT_TRUE(records(r.log, "stdin-data").empty());

  // Killed outright, the shell runs no exit hook: the server learns of it
  // only through its standard input.
  kill(r.shell.pid, SIGKILL);
  ASSERT_TRUE(waitExit(r.shell.pid, 10s).has_value());
  auto server = waitExit(r.serverPid(), 10s);
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(WIFEXITED(*server) && WEXITSTATUS(*server) == 0);
  EXPECT_EQ(records(r.log, "stdin-eof").size(), 1u);
  EXPECT_TRUE(records(r.log, "stdin-data").empty());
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
