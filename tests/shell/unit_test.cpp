// The shell's parts on their own: launch values, port, token, data folder,
// and the supervision: starting a real child process, the readiness wait and
// the listener's owner.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/launch.h"
#include "shell/supervisor.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> currentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers from a fixed table and remembers which names were asked for.
struct FakeEnv {
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;
  EnvLookup lookup() {
    return [this](const char* name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ResolveLaunch, BothLayoutsAndTheirPrecedence) {
  const fs::path resDir = "/Apps/Quorvane.app/Contents/Resources";
  const std::string bin = resDir.string() + "/resources/bin/";
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> resources;
    LaunchValues expected;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> devAsked = {"RUNTIME_DIR", "NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN", "TAPWELL_BIN"};
  const std::vector<std::string> packagedAsked = {"RUNTIME_DIR", "TAPWELL_BIN"};
  const std::map<std::string, std::string> overrides = {
      {"NODE_BIN", "/n/node"}, {"WHISPER_BIN", "/w/whisper"}, {"FFMPEG_BIN", "/f/ffmpeg"}};
  auto with = [](std::map<std::string, std::string> m, std::map<std::string, std::string> more) {
    m.insert(more.begin(), more.end());
    return m;
  };
  const std::vector<Row> rows = {
      {"packaged: the development overrides are not even read",
       overrides, resDir,
       {resDir / "resources/runtime", "server.mjs", bin + "node", bin + "whisper-cli", bin + "ffmpeg", bin + "tapwell"},
       packagedAsked},
      {"packaged: TAPWELL_BIN wins", with(overrides, {{"TAPWELL_BIN", "/t/tapwell"}}), resDir,
       {resDir / "resources/runtime", "server.mjs", bin + "node", bin + "whisper-cli", bin + "ffmpeg", "/t/tapwell"},
       packagedAsked},
      {"development: bare names, no recorder without resources", {{"RUNTIME_DIR", "/rt"}}, std::nullopt,
       {"/rt", "dist/server.mjs", "node", "whisper-cli", "ffmpeg", ""}, devAsked},
      {"development: every override", with(overrides, {{"RUNTIME_DIR", "rt"}, {"TAPWELL_BIN", "/t/tapwell"}}),
       resDir, {"rt", "dist/server.mjs", "/n/node", "/w/whisper", "/f/ffmpeg", "/t/tapwell"}, devAsked},
      {"development in a bundle: the bundled recorder", {{"RUNTIME_DIR", "/rt"}}, resDir,
       {"/rt", "dist/server.mjs", "node", "whisper-cli", "ffmpeg", bin + "tapwell"}, devAsked},
      {"development: an empty RUNTIME_DIR counts as set", {{"RUNTIME_DIR", ""}}, std::nullopt,
       {"", "dist/server.mjs", "node", "whisper-cli", "ffmpeg", ""}, devAsked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEnv env{row.env, {}};
    auto v = resolveLaunch(env.lookup(), row.resources);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->runtimeDir, row.expected.runtimeDir);
    EXPECT_EQ(v->script, row.expected.script);
    EXPECT_EQ(v->node, row.expected.node);
    EXPECT_EQ(v->whisper, row.expected.whisper);
    EXPECT_EQ(v->ffmpeg, row.expected.ffmpeg);
    EXPECT_EQ(v->tapwell, row.expected.tapwell);
    EXPECT_EQ(env.asked, row.asked);
  }
}

TEST(ResolveLaunch, NoRuntimeDirAndNoResourcesIsResourceDirNotFound) {
  FakeEnv env{{{"NODE_BIN", "/n/node"}}, {}};
  auto v = resolveLaunch(env.lookup(), std::nullopt);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "resource dir not found");
}

TEST(ResolveLaunch, NonUtf8IsUnsetInTheEnvironmentAndReplacedInPaths) {
  ::setenv("RUNTIME_DIR", "/rt\xFF", 1);
  ::setenv("TAPWELL_BIN", "/t\xFE", 1);
  auto v = resolveLaunch(processEnv(), fs::path("/Apps/Q\xFF.app/Contents/Resources"));
  ::unsetenv("RUNTIME_DIR");
  ::unsetenv("TAPWELL_BIN");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->script, "server.mjs") << "a RUNTIME_DIR that is not UTF-8 counts as unset";
  EXPECT_EQ(v->node, "/Apps/Q\xEF\xBF\xBD.app/Contents/Resources/resources/bin/node");
  EXPECT_EQ(v->tapwell, "/Apps/Q\xEF\xBF\xBD.app/Contents/Resources/resources/bin/tapwell");
}

TEST(LaunchToken, LowerCaseVersion4UuidNewEachTime) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = makeToken(), b = makeToken();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

int listenOn(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

TEST(Port, AssignedBySystemAndReleasedAgain) {
  auto a = pickPort();
  auto b = pickPort();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(*a, 0);
  EXPECT_NE(*a, *b);
  int s = listenOn(*a);  // nothing holds it any more
  EXPECT_GE(s, 0);
  ::close(s);
}

// The mode bits and owner of a path itself (links not followed).
std::pair<unsigned, uid_t> modeAndOwner(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {0, uid_t(-1)};
  return {unsigned(st.st_mode & 07777), st.st_uid};
}

TEST(DataFolder, AppDataDirElseAFolderOfThisUserOnly) {
  auto inHome = dataFolder(fs::path("/home/u/.local/share/marrowfen.quorvane"), "marrowfen.quorvane");
  ASSERT_TRUE(inHome.has_value()) << inHome.error();
  EXPECT_EQ(*inHome, fs::path("/home/u/.local/share/marrowfen.quorvane/data"));

  // Without a home folder, in a temporary folder that every user may write
  // to, where another user may have been first.
  const fs::path tmp = testsupport::makeTempDir("shell-datafolder");
  fs::permissions(tmp, fs::perms(01777));
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const fs::path own = tmp / ("marrowfen.quorvane-" + std::to_string(::geteuid()));
  const uid_t nobody = 65534;
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));
  struct Row {
    const char* name;
    std::function<void()> before;  // what is at the expected name beforehand
    bool ownName;                  // the expected name is used
  };
  const std::vector<Row> rows = {
      {"nothing there yet", [] {}, true},
      {"made by this user before", [&] { fs::create_directory(own); fs::permissions(own, fs::perms(0700)); }, true},
      {"made by another user, open to this one", [&] {
         ASSERT_EQ(testsupport::runProgram({"setpriv", "--reuid=" + std::to_string(nobody),
                                            "--regid=" + std::to_string(nobody), "--clear-groups", "mkdir", "-m",
                                            "0777", own.string()}),
                   0);
       }, false},
      {"this user's, but open to others", [&] { fs::create_directory(own); fs::permissions(own, fs::perms(0755)); },
       false},
      {"a link to a private folder", [&] { fs::create_directory_symlink(elsewhere, own); }, false},
      {"a file", [&] { std::ofstream(own) << "x"; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(own);
    row.before();
    const auto [mode, owner] = modeAndOwner(own);
    auto data = dataFolder(std::unexpected(std::string("no home")), "marrowfen.quorvane");
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(data->filename(), "data");
    const fs::path folder = data->parent_path();
    EXPECT_EQ(folder.parent_path(), tmp);
    if (row.ownName) {
      EXPECT_EQ(folder, own);
    } else {
      EXPECT_NE(folder, own);
      EXPECT_TRUE(folder.filename().string().starts_with("marrowfen.quorvane-")) << folder;
      EXPECT_EQ(modeAndOwner(own), std::make_pair(mode, owner)) << "what was there is left alone";
    }
    EXPECT_EQ(modeAndOwner(folder), std::make_pair(0700u, ::geteuid())) << folder;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
  }
  ::unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

TEST(ServerEnv, EntriesAddedForTheServer) {
  LaunchValues v{"/rt", "dist/server.mjs", "node", "w", "f", ""};
  auto env = serverEnv(v, 4321, "tok", "/d/data");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(env, (std::vector<P>{{"PORT", "4321"}, {"AUTH_TOKEN", "tok"}, {"APP_DATA", "/d/data"},
                                 {"WHISPER_BIN", "w"}, {"FFMPEG_BIN", "f"}, {"TAPWELL_BIN", ""},
                                 {"SHELL_MANAGED", "1"}}));
}

// The server's wait status as its keeper reports it, once the keeper has ended.
int endOf(Spawned& s) {
  int status = -1;
  while (::read(s.ended.get(), &status, sizeof status) < 0 && errno == EINTR) {
  }
  ::waitpid(s.keeper, nullptr, 0);
  return status;
}

class Spawn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::makeTempDir("shell-spawn");
    program = dir / "prog";
    std::ofstream(program) << "#!/bin/sh\n"
                              "out=\"$OUT_DIR\"\n"
                              "{ echo \"exe:$0\"; for a in \"$@\"; do echo \"arg:$a\"; done; echo \"cwd:$(pwd)\";\n"
                              "  echo \"PORT=$PORT\"; echo \"KEEP=$KEEP\";\n"
                              "  [ -p /dev/stdin ] && echo stdin:pipe;\n"
                              "  ls /proc/$$/fd | tr '\\n' ' '; echo; } > \"$out/record.tmp\"\n"
                              "mv \"$out/record.tmp\" \"$out/record\"\n"
                              "cat > /dev/null\n"
                              "echo eof > \"$out/eof\"\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(dir / "work");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, program;
};

TEST_F(Spawn, OneArgumentCwdAddedEnvAndOnlyTheStdinPipe) {
  ::setenv("OUT_DIR", dir.c_str(), 1);
  ::setenv("KEEP", "kept", 1);
  ::setenv("PORT", "replaced-below", 1);
  // A descriptor this process forgot to mark close-on-exec.
  int leak = ::dup2(::open("/dev/null", O_RDONLY), 77);
  ASSERT_EQ(leak, 77);

  auto s = spawnServer(program.string(), "dist/server.mjs", dir / "work", currentEnv(), {{"PORT", "5555"}});
  ::close(leak);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && !fs::exists(dir / "record"); ++i) std::this_thread::sleep_for(25ms);
    return fs::exists(dir / "record");
  }());
  const std::string rec = slurp(dir / "record");
  EXPECT_NE(rec.find("exe:" + program.string() + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("arg:dist/server.mjs\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("arg:", rec.find("arg:") + 1), std::string::npos) << "exactly one argument";
  EXPECT_NE(rec.find("cwd:" + (dir / "work").string() + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("PORT=5555\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("KEEP=kept\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("stdin:pipe\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find(" 77 "), std::string::npos) << rec;

  // The pipe stays open while its write end lives here.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(dir / "eof"));
  s->stdin = Fd();
  EXPECT_EQ(describeStatus(endOf(*s)), "exit status 0");
  EXPECT_TRUE(fs::exists(dir / "eof"));
}

TEST_F(Spawn, FailuresCarryTheSystemError) {
  fs::path plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Row {
    std::string program;
    fs::path cwd;
    std::string error;
  };
  const std::vector<Row> rows = {
      {(dir / "missing").string(), dir, "No such file or directory (os error 2)"},
      {"no-such-program-anywhere", dir, "No such file or directory (os error 2)"},
      {plain.string(), dir, "Permission denied (os error 13)"},
      {program.string(), "", "No such file or directory (os error 2)"},
      {program.string(), dir / "absent", "No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    auto s = spawnServer(row.program, "x", row.cwd, currentEnv(), {});
    ASSERT_FALSE(s.has_value()) << row.program << " in " << row.cwd;
    EXPECT_EQ(s.error(), row.error);
  }
}

TEST_F(Spawn, OnlyTheGivenEnvironmentAndTheAddedEntriesReachTheServer) {
  ::setenv("STRAY", "not in the launch environment", 1);
  fs::path envProgram = dir / "print-env";
  std::ofstream(envProgram) << "#!/bin/sh\nenv > \"$OUT_DIR/env.tmp\"; mv \"$OUT_DIR/env.tmp\" \"$OUT_DIR/env\"\n";
  fs::permissions(envProgram, fs::perms::owner_all);
  auto s = spawnServer(envProgram.string(), "x", dir, {"OUT_DIR=" + dir.string(), "KEEP=1", "PORT=old", "PATH=/usr/bin:/bin"},
                       {{"PORT", "5555"}, {"SHELL_MANAGED", "1"}});
  ::unsetenv("STRAY");
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "env"); }));
  const std::string env = slurp(dir / "env");
  EXPECT_NE(env.find("KEEP=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PORT=5555\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("PORT=old"), std::string::npos) << env;
  EXPECT_NE(env.find("SHELL_MANAGED=1\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("STRAY"), std::string::npos) << env;
  endOf(*s);
}

// The kernel's parent-death signal follows the thread that forked the
// child: a server asked for by a thread that then ends must live on.
TEST_F(Spawn, ServerOutlivesTheThreadThatAskedForIt) {
  fs::path echo = dir / "echo";
  std::ofstream(echo) << "#!/bin/sh\nread line\necho \"$line\" > \"$OUT_DIR/echoed\"\ncat > /dev/null\n";
  fs::permissions(echo, fs::perms::owner_all);
  std::expected<Spawned, std::string> s = std::unexpected(std::string("not started"));
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    s = spawnServer(echo.string(), "x", dir, {"OUT_DIR=" + dir.string(), "PATH=/usr/bin:/bin"}, {});
  }).join();
  ASSERT_TRUE(s.has_value()) << s.error();
  // Gone from the task list: the kernel has handled the thread's end.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); }));

  // A server that was sent SIGKILL never echoes.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::write(s->stdin.get(), "ping\n", 5), 5);
  std::signal(SIGPIPE, previous);
  pollfd ended{s->ended.get(), POLLIN, 0};
  ASSERT_TRUE(eventually([&] { return ::poll(&ended, 1, 0) != 0 || slurp(dir / "echoed") == "ping\n"; }));
  EXPECT_EQ(slurp(dir / "echoed"), "ping\n") << "the server ended";
  s->stdin = Fd();
  EXPECT_EQ(describeStatus(endOf(*s)), "exit status 0");
}

TEST_F(Spawn, AServerThatEndsStopsTheReadinessWaitAtOnce) {
  fs::path quitter = dir / "quitter";
  std::ofstream(quitter) << "#!/bin/sh\nexit 3\n";
  fs::permissions(quitter, fs::perms::owner_all);
  auto port = pickPort();
  ASSERT_TRUE(port.has_value());
  auto s = spawnServer(quitter.string(), "x", dir, currentEnv(), {});
  ASSERT_TRUE(s.has_value()) << s.error();
  std::promise<int> told;
  auto exited = watchServer(s->keeper, std::move(s->ended), [&](int status) { told.set_value(status); });
  ASSERT_TRUE(exited.has_value()) << exited.error();
  auto r = waitReady(*port, 300s, 200ms, *exited);
  EXPECT_FALSE(r.ready);
  ASSERT_TRUE(r.exited.has_value()) << "the wait ran out instead";
  EXPECT_EQ(describeStatus(*r.exited), "exit status 3");
  EXPECT_EQ(told.get_future().get(), *r.exited);
  EXPECT_TRUE(eventually([&] { return ::kill(s->keeper, 0) != 0; })) << "the keeper was reaped";
}

TEST(ServerEnd, StatusAndMessage) {
  EXPECT_EQ(describeStatus(3 << 8), "exit status 3");
  EXPECT_EQ(describeStatus(SIGKILL), "signal SIGKILL");
  EXPECT_EQ(describeStatus(SIGSEGV | 0x80), "signal SIGSEGV") << "with a core dump";
  EXPECT_EQ(describeStatus(SIGRTMIN + 3), "signal " + std::to_string(SIGRTMIN + 3));
  EXPECT_EQ(stoppedMessage(1 << 8),
            "The runtime server stopped unexpectedly (exit status 1).\nAny recording in progress has stopped.");
  EXPECT_EQ(stoppedMessage(SIGTERM),
            "The runtime server stopped unexpectedly (signal SIGTERM).\nAny recording in progress has stopped.");
}

// A server (node) that starts a child of its own which listens, like a
// server that hands its socket to a worker process.
TEST_F(Spawn, ListenerOfTheServerOrItsDescendantsElseAnotherProgram) {
  std::ofstream(dir / "parent.js") << "require('child_process').spawn(process.execPath, ['listener.js'], "
                                      "{ stdio: 'inherit' });\nsetInterval(() => {}, 1000);\n";
  std::ofstream(dir / "listener.js")
      << "const fs = require('fs');\n"
         "require('net').createServer().listen(Number(process.env.PORT), '127.0.0.1', () => "
         "fs.writeFileSync('ready', ''));\n"
         "setInterval(() => { if (!fs.existsSync('ready')) process.exit(0); }, 20);\n";
  auto port = pickPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(listenerHolder(*port, ::getpid()), Holder::Nobody);

  auto s = spawnServer(NODE_EXECUTABLE, "parent.js", dir, currentEnv(), {{"PORT", std::to_string(*port)}});
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "ready"); }));
  EXPECT_EQ(listenerHolder(*port, s->child.pid), Holder::Server);
  EXPECT_EQ(listenerHolder(*port, ::getpid()), Holder::Server) << "the test process is an ancestor";

  // This process listening on a port of its own is another program to the server.
  auto other = pickPort();
  ASSERT_TRUE(other.has_value());
  int mine = listenOn(*other);
  ASSERT_GE(mine, 0);
  EXPECT_EQ(listenerHolder(*other, s->child.pid), Holder::Other);
  ::close(mine);
  EXPECT_EQ(listenerHolder(*other, s->child.pid), Holder::Nobody);

  fs::remove(dir / "ready");
  ::kill(s->child.pid, SIGKILL);
  EXPECT_EQ(describeStatus(endOf(*s)), "signal SIGKILL");
}

TEST(Readiness, ListeningServerIsProbedOnceWithoutData) {
  auto port = pickPort();
  ASSERT_TRUE(port.has_value());
  int s = listenOn(*port);
  ASSERT_GE(s, 0);
  auto r = waitReady(*port);
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.probes, 1);
  int c = ::accept(s, nullptr, nullptr);
  ASSERT_GE(c, 0);
  char buf[16];
  EXPECT_EQ(::read(c, buf, sizeof buf), 0) << "the probe is closed without sending anything";
  ::close(c);
  ::close(s);
}

TEST(Readiness, ProbesEveryIntervalUntilTimeout) {
  auto port = pickPort();
  ASSERT_TRUE(port.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto r = waitReady(*port, 1000ms, 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ready);
  EXPECT_GE(took, 1000ms);
  EXPECT_GE(r.probes, 4);
  EXPECT_LE(r.probes, 6);
}

TEST(Readiness, LateServerIsFoundWithinOneInterval) {
  auto port = pickPort();
  ASSERT_TRUE(port.has_value());
  int s = -1;
  std::chrono::steady_clock::time_point listened;
  std::thread late([&] {
    std::this_thread::sleep_for(500ms);
    s = listenOn(*port);
    listened = std::chrono::steady_clock::now();
  });
  auto r = waitReady(*port, 5000ms, 200ms);
  const auto found = std::chrono::steady_clock::now();
  late.join();
  ASSERT_GE(s, 0);
  EXPECT_TRUE(r.ready);
  EXPECT_GE(r.probes, 3);
  EXPECT_LT(found - listened, 450ms);
  ::close(s);
}

}  // namespace
