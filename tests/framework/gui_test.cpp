// The framework's run cycle with a real window: facilities, setup hook, run
// events, main-thread calls, fatal stops and relaunch; and the window's page
// as the user meets it: shown once painted, kept private, its downloads saved
// where the user says.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/desktop_session.h"

namespace {

using namespace testsupport;

const fs::path probe = APP_PROBE;

class FrameworkGui : public DesktopTest {
 protected:
  FrameworkGui() : DesktopTest("framework-gui") {}
  void SetUp() override {
    DesktopTest::SetUp();
    log = dir / "probe.log";
  }
  // The probe on this display in the given mode; more adds to its
  // environment or takes from it.
  Process start(const std::string& mode, std::vector<std::string> args = {}, const EnvChanges& more = {}) {
    EnvChanges env = {{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"PROBE_LOG", log.string()},
                      {"PROBE_MODE", mode}};
    for (const auto& [name, value] : more) env[name] = value;
    return launch(probe, args, env, dir);
  }
  // Sends sig (0: none) and returns the exit status; an app that does not
  // end within a minute is killed and nothing is returned.
  std::optional<int> terminate(const Process& p, int sig = SIGTERM) {
    kill(p.pid, sig);
    auto status = waitExit(p.pid, 60s);
    if (!status) {
      kill(p.pid, SIGKILL);
      waitExit(p.pid, 10s);
    }
    return status;
  }
  fs::path log;
};

const std::vector<std::string> oneRun = {
    "facility first",
    "facility second",
    "commands first for Probe",
    "setup",
    "second manage refused",
    "web view main",
    "duplicate label a window with the label `main` already exists",
    "event Ready",
    "task on main thread: no",
    "runOnMain on main thread: yes",
    "state 7",
    "event ExitRequested",
    "event Exit",
};

TEST_F(FrameworkGui, FacilitiesSetupEventsAndMainThreadCallsInOrder) {
  Process p = start("exit");
  auto status = waitExit(p.pid, 60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(p.err);
  std::vector<std::string> expected = {"start 1 " + probe.string()};
  expected.insert(expected.end(), oneRun.begin(), oneRun.end());
  EXPECT_EQ(readLines(log), expected);
}

// A hidden window has its web view from the start and comes on screen only
// when shown; showing names the window by its label.
TEST_F(FrameworkGui, HiddenWindowComesOnScreenWhenShown) {
  Process p = start("hidden");
  auto status = waitExit(p.pid, 60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(p.err);
  auto got = readLines(log);
  auto after = [&](const std::string& line) { return std::find(got.begin(), got.end(), line); };
  EXPECT_NE(after("web view main"), got.end());
  for (const std::string line : {"shown before no", "show other no window has the label `other`",
                                 "show main accepted", "shown after yes"})
    EXPECT_NE(after(line), got.end()) << line;
  EXPECT_LT(after("shown before no"), after("show main accepted"));
  EXPECT_LT(after("show main accepted"), after("shown after yes"));
}

TEST_F(FrameworkGui, FailuresBeforeTheLoopAreFatalWithoutExitEvent) {
  struct Row {
    std::string mode, message, lastLine;
  };
  const std::vector<Row> rows = {
      {"setup-error", "Failed to setup app: no window for you\n", "second manage refused"},
      {"facility-error", "error while building the desktop shell: bad settings\n", "facility second"},
      {"webview-error", "Failed to setup app: web view refused\n", "web view main"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    fs::remove(log);
    fs::remove(log.string() + ".generation");
    Process p = start(row.mode);
    auto status = waitExit(p.pid, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101);
    EXPECT_EQ(readFile(p.err), row.message);
    EXPECT_EQ(readLines(log).back(), row.lastLine);
  }
}

// The standard menu as the toolkit holds it. The application menu carries
// what this platform has of the system's standard items: Services, Hide and
// Hide Others exist only on macOS, where the system supplies them.
TEST_F(FrameworkGui, StandardMenuBar) {
  Process p = start("menu");
  auto status = waitExit(p.pid, 60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(p.err);
  EXPECT_EQ(readLines(log.string() + ".menu"), (std::vector<std::string>{
                                               "[Probe]", "About Probe", "---", "Quit Probe\tCtrl+Q",
                                               "[File]", "Close Window\tCtrl+W",
                                               "[Edit]", "Undo\tCtrl+Z", "Redo\tCtrl+Shift+Z", "---",
                                               "Cut\tCtrl+X", "Copy\tCtrl+C", "Paste\tCtrl+V", "Select All\tCtrl+A",
                                               "[View]", "Full Screen\tF11",
                                               "[Window]", "Minimize\tCtrl+M", "Zoom", "---", "Close Window",
                                               "[Help]",
                                           }));
}

TEST_F(FrameworkGui, EndSignalsTakeTheOrdinaryExitPath) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(log);
    fs::remove(log.string() + ".generation");
    Process p = start("stay");
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("state 7\n") != std::string::npos; }, 60s)) << readFile(p.err);
    kill(p.pid, sig);
    auto status = waitExit(p.pid, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    auto all = readLines(log);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"event ExitRequested", "event Exit"}));
  }
}

// A signal that comes while a question is open ends the question unanswered
// and then the app, the same ordinary way.
TEST_F(FrameworkGui, EndSignalWhileAQuestionIsOpen) {
  Process p = start("ask");
  ASSERT_TRUE(waitFor([&] { return findWindow(x.display(), "Probe question").has_value(); }, 60s)) << readFile(p.err);
  auto status = terminate(p);
  ASSERT_TRUE(status.has_value()) << "the app did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto all = readLines(log);
  ASSERT_GE(all.size(), 3u);
  // The answer is noted on the task's thread, so it may come on either side
  // of ExitRequested; both come before Exit.
  std::vector<std::string> last(all.end() - 3, all.end() - 1);
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"answer no", "event ExitRequested"}));
  EXPECT_EQ(all.back(), "event Exit");
}

// The same for a dialog that a page opened (a message box, the file and
// folder choosers), whether a signal or the app itself (from a worker
// thread) asks for the exit: the dialog goes unanswered, then the window and
// the app, the ordinary way.
TEST_F(FrameworkGui, ExitWhileAPageDialogIsOpen) {
  // The message box is titled with the product name, over the window of the
  // same title; the others with the title the page gave.
  const std::pair<const char*, const char*> dialogs[] = {
      {"alert", "^Probe$"}, {"open", "^Probe open$"}, {"save", "^Probe save$"}, {"folder", "^Probe folder$"}};
  for (auto [mode, title] : dialogs) {
    // 0: no signal; the probe asks itself to exit once told by a file.
    for (int sig : {SIGTERM, 0}) {
      SCOPED_TRACE(std::string(mode) + (sig ? ", signal" : ", exit from a worker"));
      fs::remove(log);
      fs::remove(log.string() + ".exit");
      Process p = start(mode);
      const std::size_t expected = std::string(mode) == "alert" ? 2 : 1;
      ASSERT_TRUE(waitFor([&] {
        const std::string found =
            runWithDisplay(x.display(), std::string("xdotool search --onlyvisible --name '") + title + "'");
        return static_cast<std::size_t>(std::count(found.begin(), found.end(), '\n')) >= expected;
      }, 60s)) << "no dialog\n" << readFile(p.err);
      if (!sig) writeFile(log.string() + ".exit", "");
      auto status = terminate(p, sig);
      ASSERT_TRUE(status.has_value()) << "the app did not end";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      auto all = readLines(log);
      ASSERT_GE(all.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
                (std::vector<std::string>{"event ExitRequested", "event Exit"}));
    }
  }
}

std::map<std::string, std::string> startState(const fs::path& p) {
  std::map<std::string, std::string> state;
  for (const auto& line : readLines(p)) {
    if (line.starts_with("env ")) {
      state["env " + line.substr(4, line.find('=') - 4)] = line.substr(line.find('=') + 1);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      state[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return state;
}

TEST_F(FrameworkGui, RelaunchStartsTheSameProgramWithTheSameArgumentsAfterExit) {
  Process p = start("relaunch", {"--keep", "these args"});
  auto status = waitExit(p.pid, 60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(p.err);
  // The second generation is this test's adopted grandchild.
  ASSERT_TRUE(waitFor([&] { return readLines(log).size() == 2 * (oneRun.size() + 1); }, 60s)) << readFile(log);
  std::vector<std::string> expected;
  for (int gen : {1, 2}) {
    expected.push_back("start " + std::to_string(gen) + " " + probe.string() + " --keep these args");
    expected.insert(expected.end(), oneRun.begin(), oneRun.end());
  }
  EXPECT_EQ(readLines(log), expected);

  // The new instance gets the environment the first was launched with, not
  // what the toolkit added to it, and no inherited signal state.
  auto first = startState(log.string() + ".start1"), second = startState(log.string() + ".start2");
  EXPECT_EQ(second["SigBlk"], "0000000000000000");
  EXPECT_EQ(second["SigIgn"], "0000000000000000");
  std::erase_if(first, [](const auto& kv) { return !kv.first.starts_with("env "); });
  std::erase_if(second, [](const auto& kv) { return !kv.first.starts_with("env "); });
  EXPECT_EQ(second, first);
}

// A loopback HTTP server for the pages the window loads.
class PageServer {
 public:
  explicit PageServer(const std::function<void(httplib::Server&)>& routes) {
    http_.set_keep_alive_max_count(1);
    routes(http_);
    port_ = http_.bind_to_any_port("127.0.0.1");
    // Listening from the bind on; the thread only accepts.
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~PageServer() {
    http_.stop();
    thread_.join();
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

// Holds a response back until opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Declared after the server: opens the gate first, so the server can stop.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

std::string randomText(const std::string& prefix) {
  std::random_device random;
  std::ostringstream out;
  out << prefix << std::hex << random() << random();
  return out.str();
}

long long monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class WindowPage : public FrameworkGui {
 protected:
  void SetUp() override {
    FrameworkGui::SetUp();
    home = dir / "home";
    fs::create_directories(home);
    fs::create_directories(dir / "tmp");
  }
  void TearDown() override {
    if (app.pid > 0) end();
    FrameworkGui::TearDown();
  }
  // The probe, hidden on about:blank and then shown on url, as the shell's
  // window is, in a home folder of its own.
  void open(const std::string& url, const EnvChanges& more = {}) {
    fs::remove(log);
    EnvChanges env = {{"PROBE_URL", url}, {"HOME", home.string()}, {"XDG_CACHE_HOME", std::nullopt},
                      {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
                      {"TMPDIR", (dir / "tmp").string()}};
    for (const auto& [name, value] : more) env[name] = value;
    app = start("page", {}, env);
  }
  // Quits it the ordinary way.
  void end() {
    kill(app.pid, SIGTERM);
    auto status = waitExit(app.pid, 60s);
    if (!status) {
      kill(app.pid, SIGKILL);
      waitExit(app.pid, 10s);
    }
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(app.err);
    app = {};
  }
  bool onScreen() { return findWindow(x.display(), "Probe").has_value(); }
  // When the probe began to load its page (steady clock, ns), or 0.
  long long loadingSince() {
    for (const auto& line : readLines(log))
      if (line.starts_with("loading ")) return std::stoll(line.substr(8));
    return 0;
  }

  fs::path home;
  Process app;
};

// The window stays off screen while its page is on its way, and comes on
// once the page has loaded, its viewport sized all along; a page that never
// loads gets it after 3 s.
TEST_F(WindowPage, ComesOnScreenWithItsPage) {
  Gate slow, never;
  std::atomic<int> slowAsked = 0, neverAsked = 0;
  std::mutex mutex;
  std::string viewport;
  PageServer server([&](httplib::Server& http) {
    http.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      ++slowAsked;
      slow.pass();
      res.set_content("<body style='background:#2a6'>painted<script>"
                      "fetch('/viewport?size=' + innerWidth + 'x' + innerHeight);</script>",
                      "text/html");
    });
    http.Get("/viewport", [&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex);
      viewport = req.get_param_value("size");
    });
    http.Get("/never", [&](const httplib::Request&, httplib::Response& res) {
      ++neverAsked;
      never.pass();
      res.set_content("too late", "text/plain");
    });
  });
  OpenAtEnd openSlow{slow}, openNever{never};

  open(server.url("/slow?token=t"));
  ASSERT_TRUE(waitFor([&] { return slowAsked > 0; }, 60s)) << readFile(app.err);
  // Off screen while the response is held, as far as this can be seen
  // before the 3 s allowance may have run out on a busy machine.
  const long long since = loadingSince();
  ASSERT_NE(since, 0);
  bool shownEarly = false;
  while (monotonicNs() - since < 2'000'000'000LL && !shownEarly) {
    shownEarly = onScreen();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(shownEarly) << "the window was on screen before its page";
  slow.open();
  EXPECT_TRUE(waitFor([&] { return onScreen(); }, 30s)) << "not shown once the page loaded";
  // The page ran before the window was shown, and saw the window's size.
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return viewport;
  };
  EXPECT_TRUE(waitFor([&] { return !seen().empty(); }, 30s));
  EXPECT_EQ(seen(), "400x300");
  end();

  open(server.url("/never?token=t"));
  ASSERT_TRUE(waitFor([&] { return neverAsked > 0; }, 60s)) << readFile(app.err);
  EXPECT_TRUE(waitFor([&] { return onScreen(); }, 30s)) << "not shown while its page never loads";
}

// A cache folder that points into a shared place where another user made
// the engine's folder first: the window is refused, nothing is loaded there.
TEST_F(WindowPage, EngineFolderOfAnotherUserStopsTheStart) {
  const fs::path shared = dir / "shared", theirs = shared / "app_probe";
  fs::create_directories(theirs);
  fs::permissions(shared, fs::perms(01777));
  fs::permissions(theirs, fs::perms(0777));
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  open("http://127.0.0.1:9/", {{"XDG_CACHE_HOME", shared.string()}});
  auto status = waitExit(app.pid, 60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
  EXPECT_EQ(readFile(app.err),
            "Failed to setup app: the web engine's cache folder " + theirs.string() + ": belongs to another user\n");
  EXPECT_TRUE(fs::is_empty(theirs));
  app = {};
}

// Paths under root of the regular files that one of the texts is in, read
// as the user nobody (setpriv), sorted.
std::vector<std::string> readableByNobody(const fs::path& root, const std::vector<std::string>& texts,
                                          const fs::path& out) {
  std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                   "grep", "-rlsF"};
  for (const auto& t : texts) argv.insert(argv.end(), {"-e", t});
  argv.push_back(root.string());
  runProgram(argv, out.string());
  auto found = readLines(out);
  std::sort(found.begin(), found.end());
  return found;
}

bool anyFileHas(const fs::path& root, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && readFile(it->path()).find(text) != std::string::npos) return true;
  return false;
}

// Another user on the machine reads nothing of the session: the token of
// the page's URL is in no file nobody can read, in a home folder that is
// open to all (0755), and not in the engine's disk cache at all. The
// engine's folders are this user's only, an existing open one included,
// while cookies and local storage still last from one launch to the next.
TEST_F(WindowPage, SessionStaysWithThisUser) {
  const std::string token = randomText("token-");
  std::mutex mutex;
  std::vector<std::string> reports;
  PageServer server([&](httplib::Server& http) {
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content(
          "<!doctype html><link rel=stylesheet href='/style.css'><body>session<script>"
          "const seen = 'ls=' + (localStorage.getItem('kept') || '')"
          "  + '&cookie=' + encodeURIComponent(document.cookie);"
          "localStorage.setItem('kept', 'yes'); document.cookie = 'kept=yes; max-age=86400';"
          "fetch('/report?' + seen);</script>",
          "text/html");
    });
    http.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content("body { color: #123456 }", "text/css");
    });
    http.Get("/report", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      reports.push_back(req.get_param_value("ls") + " " + req.get_param_value("cookie"));
      res.set_content("ok", "text/plain");
    });
  });
  auto reported = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };
  for (const auto& folder : {dir, home, home / ".cache", home / ".cache" / "app_probe"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  const std::string control = randomText("readable-");
  writeFile(home / "control.txt", control);
  fs::permissions(home / "control.txt", fs::perms(0644));

  open(server.url("/?token=" + token));
  ASSERT_TRUE(waitFor([&] { return reported() == 1; }, 60s)) << readFile(app.err);
  // The stylesheet's record in the disk cache shows the cache has written
  // what it keeps of this page.
  EXPECT_TRUE(waitFor([&] { return anyFileHas(home / ".cache", "/style.css"); }, 30s))
      << "the disk cache wrote nothing";
  end();

  for (const auto& root : {home, dir / "tmp"}) {
    SCOPED_TRACE(root.string());
    auto found = readableByNobody(root, {token, control}, dir / "nobody.out");
    std::vector<std::string> expected;
    if (root == home) expected.push_back((home / "control.txt").string());
    EXPECT_EQ(found, expected);
  }
  EXPECT_FALSE(anyFileHas(home / ".cache", token)) << "the token is in the disk cache";
  for (const auto& engine : {home / ".cache" / "app_probe", home / ".local" / "share" / "app_probe"}) {
    struct stat st{};
    ASSERT_EQ(stat(engine.c_str(), &st), 0) << engine;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << engine;
  }

  open(server.url("/?token=" + randomText("token-")));
  ASSERT_TRUE(waitFor([&] { return reported() == 2; }, 60s)) << readFile(app.err);
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, (std::vector<std::string>{" ", "yes kept=yes"}));
}

// The regular files under root, outside the folders named in skip.
std::vector<std::string> filesUnder(const fs::path& root, const std::vector<fs::path>& skip = {}) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A download the page starts asks where to save it, starting in the
// Downloads folder with the suggested name; the file ends up where the
// dialog said, and nowhere at all when the dialog is cancelled.
TEST_F(WindowPage, DownloadsGoWhereTheUserSays) {
  const std::string payload = randomText("payload-");
  Gate stalled;
  PageServer server([&](httplib::Server& http) {
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><body><a id=link download='report.txt' href='/data'>report</a><script>"
          "if (location.search.includes('link')) document.getElementById('link').click();"
          "else if (location.search.includes('big')) location.href = '/big';"
          "else if (location.search.includes('stall')) location.href = '/stall';"
          "else location.href = '/attachment';</script>",
          "text/html");
    });
    http.Get("/data",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "text/plain"); });
    http.Get("/attachment", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"notes.txt\"");
      res.set_content(payload, "text/plain");
    });
    http.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"big.bin\"");
      res.set_content(std::string(2 << 20, 'b'), "application/octet-stream");
    });
    // Half of it, then nothing until the test ends.
    http.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"stall.bin\"");
      res.set_content_provider(2 << 16, "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(std::string(1 << 16, 's').data(), 1 << 16);
                                 stalled.pass();
                                 return false;
                               });
    });
  });
  OpenAtEnd openStalled{stalled};
  const fs::path chosen = dir / "chosen";
  struct Row {
    std::string source;  // what starts the download
    std::vector<std::string> answer;  // xdotool commands, once the dialog has focus
    fs::path saved;  // relative: in the home folder; empty: nothing saved
  };
  const std::vector<Row> rows = {
      {"link", {"xdotool key Return"}, fs::path("Downloads") / "report.txt"},
      {"attachment",
       {"xdotool key ctrl+a", "xdotool type --delay 30 '" + (chosen / "picked.txt").string() + "'",
        "xdotool key Return"},
       chosen / "picked.txt"},
      {"attachment", {"xdotool key Escape"}, {}},
      // Quitting meanwhile (here by SIGTERM) answers the dialog with Cancel
      // and ends the app the ordinary way.
      {"link", {"SIGTERM"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source + ": " + row.answer.back());
    // A home of its own: what the last run started may still write to it.
    home = dir / ("home-" + row.source + "-" + std::to_string(&row - rows.data()));
    fs::remove_all(chosen);
    fs::create_directories(home / "Downloads");
    fs::create_directories(chosen);
    writeFile(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

    open(server.url("/?" + row.source));
    ASSERT_TRUE(waitFor([&] { return findWindow(x.display(), "Save Download").has_value(); }, 60s))
        << "no save dialog\n" << readFile(app.err);
    runWithDisplay(x.display(), "xdotool search --sync --onlyvisible --name '^Save Download$' windowfocus --sync");
    const fs::path saved = row.saved.empty() || row.saved.is_absolute() ? row.saved : home / row.saved;
    if (row.answer.front() == "SIGTERM") {
      kill(app.pid, SIGTERM);
      auto status = waitExit(app.pid, 60s);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the app did not end";
      if (!status) {
        kill(app.pid, SIGKILL);
        waitExit(app.pid, 10s);
      }
      app = {};
    } else {
      for (const auto& command : row.answer) runWithDisplay(x.display(), command);
      if (!saved.empty())
        EXPECT_TRUE(waitFor([&] { return readFile(saved) == payload; }, 30s)) << saved;
      else
        EXPECT_TRUE(waitFor([&] { return !findWindow(x.display(), "Save Download"); }, 30s));
      end();
    }

    // The engine's own folders and the session bus's aside, only the saved
    // file is new.
    std::vector<std::string> expected;
    if (!saved.empty()) expected.push_back(saved.string());
    auto found = filesUnder(home, {home / ".cache", home / ".local", home / ".config", home / ".dbus"});
    auto elsewhere = filesUnder(chosen);
    found.insert(found.end(), elsewhere.begin(), elsewhere.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_FALSE(anyFileHas(home / ".cache", payload) || anyFileHas(home / ".local", payload) ||
                 anyFileHas(dir / "tmp", payload));
  }

  // The app ends while a download is under way: its partial file goes too.
  open(server.url("/?stall"));
  ASSERT_TRUE(waitFor([&] { return findWindow(x.display(), "Save Download").has_value(); }, 60s));
  runWithDisplay(x.display(), "xdotool search --sync --onlyvisible --name '^Save Download$' windowfocus --sync");
  runWithDisplay(x.display(), "xdotool key Return");
  EXPECT_TRUE(waitFor([&] { return !filesUnder(home / "Downloads").empty(); }, 30s)) << "the download did not start";
  end();
  EXPECT_EQ(filesUnder(home / "Downloads"), std::vector<std::string>{});

  // A download that does not fit where the user chose: the user is told,
  // and not even a partial file is left there.
  const fs::path small = dir / "small";
  fs::create_directories(small);
  const testsupport::SmallDisk disk(small, "256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  open(server.url("/?big"));
  ASSERT_TRUE(waitFor([&] { return findWindow(x.display(), "Save Download").has_value(); }, 60s));
  runWithDisplay(x.display(), "xdotool search --sync --onlyvisible --name '^Save Download$' windowfocus --sync");
  const std::vector<std::string> answer = {
      "xdotool key ctrl+a", "xdotool type --delay 30 '" + (small / "big.bin").string() + "'", "xdotool key Return"};
  for (const auto& command : answer) runWithDisplay(x.display(), command);
  EXPECT_TRUE(waitFor([&] { return findWindow(x.display(), "Download").has_value(); }, 60s)) << "the user was not told";
  EXPECT_EQ(filesUnder(small), std::vector<std::string>{});
  runWithDisplay(x.display(), "xdotool search --sync --onlyvisible --name '^Download$' windowfocus --sync");
  runWithDisplay(x.display(), "xdotool key Return");
  EXPECT_TRUE(waitFor([&] { return !findWindow(x.display(), "Download"); }, 30s));
  end();
}

}  // namespace
