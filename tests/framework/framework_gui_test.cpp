// The framework's run cycle with a real window: facilities, setup hook, run
// events, main-thread calls, fatal stops and relaunch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <sstream>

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
  Process start(const std::string& mode, std::vector<std::string> args = {}) {
    return launch(probe, args, {{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"PROBE_LOG", log.string()},
                               {"PROBE_MODE", mode}}, dir);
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
  kill(p.pid, SIGTERM);
  auto status = waitExit(p.pid, 60s);
  if (!status) {
    kill(p.pid, SIGKILL);
    waitExit(p.pid, 10s);
  }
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

}  // namespace
