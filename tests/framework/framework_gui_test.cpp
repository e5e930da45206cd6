// The framework's run cycle with a real window: facilities, setup hook, run
// events, main-thread calls, fatal stops and relaunch.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "desktop_session.h"

namespace {

using namespace testing_desktop;

const fs::path probe = APP_PROBE;

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(readFile(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class FrameworkGui : public ::testing::Test {
 protected:
  void SetUp() override {
    becomeSubreaper();
    dir = makeTempDir("framework-gui");
    log = dir / "probe.log";
  }
  void TearDown() override {
    reapAll();
    fs::remove_all(dir);
  }
  Process start(const std::string& mode, std::vector<std::string> args = {}) {
    return launch(probe, args, {{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"PROBE_LOG", log.string()},
                               {"PROBE_MODE", mode}}, dir);
  }
  Xvfb x;
  fs::path dir, log;
};

const std::vector<std::string> oneRun = {
    "facility first",
    "facility second",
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
  EXPECT_EQ(lines(log), expected);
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
    EXPECT_EQ(lines(log).back(), row.lastLine);
  }
}

TEST_F(FrameworkGui, RelaunchStartsTheSameProgramWithTheSameArgumentsAfterExit) {
  Process p = start("relaunch", {"--keep", "these args"});
  auto status = waitExit(p.pid, 60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(p.err);
  // The second generation is this test's adopted grandchild.
  ASSERT_TRUE(waitFor([&] { return lines(log).size() == 2 * (oneRun.size() + 1); }, 60s)) << readFile(log);
  std::vector<std::string> expected;
  for (int gen : {1, 2}) {
    expected.push_back("start " + std::to_string(gen) + " " + probe.string() + " --keep these args");
    expected.insert(expected.end(), oneRun.begin(), oneRun.end());
  }
  EXPECT_EQ(lines(log), expected);
}

}  // namespace
