// The OS layer: folders, the bundle layout under its one rule, this
// process, UTF-8, threads and child processes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "framework/os/bundle.h"
#include "framework/os/dirs.h"
#include "framework/os/process.h"
#include "framework/os/spawn.h"
#include "framework/os/thread.h"
#include "framework/os/utf8.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace framework::os;
namespace fs = std::filesystem;
using std::nullopt;

// A fresh folder for each case.
class InAFolder : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"os-test"};
  const fs::path& root = dir.path();
};
using Bundle = InAFolder;
using Spawn = InAFolder;

TEST(Paths, ApplicationDataDirectoryPerPlatform) {
  struct Row {
    Platform platform;
    std::optional<std::string> home, xdg;
    std::optional<fs::path> expected;
  };
  const std::vector<Row> rows = {
      {Platform::MacOS, "/Users/ann", nullopt, "/Users/ann/Library/Application Support/marrowfen.quorvane"},
      {Platform::MacOS, "/Users/ann", "/x/data", "/Users/ann/Library/Application Support/marrowfen.quorvane"},
      {Platform::MacOS, nullopt, nullopt, nullopt},
      {Platform::Linux, "/home/ann", nullopt, "/home/ann/.local/share/marrowfen.quorvane"},
      {Platform::Linux, "/home/ann", "/x/data", "/x/data/marrowfen.quorvane"},
      {Platform::Linux, "/home/ann", "relative/data", "/home/ann/.local/share/marrowfen.quorvane"},
      {Platform::Linux, "/home/ann", "", "/home/ann/.local/share/marrowfen.quorvane"},
      {Platform::Linux, nullopt, "/x/data", "/x/data/marrowfen.quorvane"},
      {Platform::Linux, "", nullopt, nullopt},
  };
  for (const auto& row : rows) {
    auto dir = appDataDirFor(row.platform, row.home, row.xdg, "marrowfen.quorvane");
    SCOPED_TRACE(row.home.value_or("(no home)") + " " + row.xdg.value_or("(no xdg)"));
    if (row.expected) {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(*dir, *row.expected);
    } else {
      EXPECT_FALSE(dir.has_value());
    }
  }
}

TEST(BundleLayout, OnlyAnExecutableInABundlesContentsMacOS) {
  const std::pair<const char*, const char*> inside[] = {
      {"/Applications/Quorvane.app/Contents/MacOS/Quorvane", "/Applications/Quorvane.app"},
      {"/home/u/dist/Other Name.app/Contents/MacOS/helper", "/home/u/dist/Other Name.app"},
      {"/Applications/Quorvane.app/Contents/./MacOS/Quorvane", "/Applications/Quorvane.app"},
      {"dist/Quorvane.app/Contents/MacOS/Quorvane", "dist/Quorvane.app"},
  };
  for (auto [exe, bundle] : inside) {
    auto p = bundleRoot(exe);
    ASSERT_TRUE(p) << exe;
    EXPECT_EQ(p->string(), bundle) << exe;
    // Resources and the relaunch follow the same rule.
    EXPECT_EQ(resourceDir(exe), fs::path(bundle) / "Contents/Resources") << exe;
  }
  for (const char* exe : {
           "/usr/bin/Quorvane",                                   // would replace /usr/bin
           "/opt/Quorvane.app/Contents/MacOS/deeper/Quorvane",    // Contents/MacOS further up
           "/opt/Contents/MacOS/x/Contents/MacOS-not/Quorvane",   // the text, not the components
           "/Applications/Quorvane.app/Contents/MacOSX/Quorvane",  // "MacOSX"
           "/Applications/Quorvane.app/contents/MacOS/Quorvane",  // components compare exactly
           "/x/Contents/MacOS/Quorvane",                          // no .app folder
           "/x/Quorvane.apps/Contents/MacOS/Quorvane",
           "/x/.app/Contents/MacOS/Quorvane",
           "/x/MacOS/Quorvane",
           "/Contents/MacOS/Quorvane",
           "build/bin/Quorvane",
           "/work/build/bin/Quorvane",
           "/Quorvane",
           "Quorvane",
           "",
       }) {
    EXPECT_FALSE(bundleRoot(exe)) << exe;
    EXPECT_EQ(resourceDir(exe), nullopt) << exe;
    EXPECT_EQ(relaunchTarget(exe), fs::path(exe)) << exe;
  }
  EXPECT_EQ(bundleRoot("/x/Contents/MacOS/Quorvane").error(),
            "the executable \"/x/Contents/MacOS/Quorvane\" does not lie in a bundle's Contents/MacOS");
}

TEST_F(Bundle, RelaunchTargetFromInfoPlistElseTheRunningExecutable) {
  const fs::path macos = root / "Quorvane.app/Contents/MacOS";
  fs::create_directories(macos);
  const fs::path exe = macos / "Quorvane";
  const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n";
  struct Row {
    const char* name;
    std::optional<std::string> plist;
    fs::path expected;
  };
  const std::vector<Row> rows = {
      {"named executable",
       head + "<key>CFBundleName</key><string>Q</string>\n<key>CFBundleExecutable</key>\n  <string>Quorvane2</string>\n</dict></plist>",
       macos / "Quorvane2"},
      {"no Info.plist", nullopt, exe},
      {"no CFBundleExecutable", head + "<key>CFBundleName</key><string>Q</string></dict></plist>", exe},
      {"a path instead of a name", head + "<key>CFBundleExecutable</key><string>../../evil</string></dict></plist>", exe},
      {"binary plist", std::string("bplist00\x01\x02", 10), exe},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(macos.parent_path() / "Info.plist");
    if (row.plist) std::ofstream(macos.parent_path() / "Info.plist") << *row.plist;
    EXPECT_EQ(relaunchTarget(exe), row.expected);
  }
}

TEST(Process, RunningExecutableAndArguments) {
  auto exe = currentExe();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "framework_os_os");
  auto args = currentArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args.front()).filename(), "framework_os_os");
}

TEST(Process, LaunchEnvironmentIsTheOneOfTheFirstCall) {
  const auto& before = launchEnvironment();
  ::setenv("OS_TEST_ADDED_LATER", "1", 1);
  EXPECT_EQ(&launchEnvironment(), &before);
  EXPECT_EQ(std::ranges::count(launchEnvironment(), std::string("OS_TEST_ADDED_LATER=1")), 0);
  EXPECT_EQ(std::ranges::count(currentEnvironment(), std::string("OS_TEST_ADDED_LATER=1")), 1);
  ::unsetenv("OS_TEST_ADDED_LATER");
}

TEST(Utf8, ValidityAndLossyConversion) {
  struct Row {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::vector<Row> rows = {
      {"plain/path", true, "plain/path"},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xA7", true, "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xA7"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", false, "\xEF\xBF\xBD"},            // overlong NUL
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD"},        // surrogate
      {"x\xE2\x80", false, "x\xEF\xBF\xBD"},          // truncated
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD"},    // above U+10FFFF
  };
  for (const auto& row : rows) {
    EXPECT_EQ(validUtf8(row.in), row.valid) << row.in;
    EXPECT_EQ(lossyUtf8(row.in), row.lossy) << row.in;
  }
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(validUtf8("untrusted comment: caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xb5"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(validUtf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(Thread, RunsOnANewThreadWithTheStackAskedForElseFails) {
  std::size_t size = 0;
  std::thread::id id;
  auto ran = runOnThread(8u << 20, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    id = std::this_thread::get_id();
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_GE(size, 8u << 20);
  EXPECT_NE(id, std::this_thread::get_id());

  bool called = false;
  auto refused = runOnThread(std::size_t(1) << 62, [&] { called = true; });  // a stack no system can give
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(called);
}

// Run-and-wait, as the installer uses it: the wait status, a program looked
// up on the PATH of the given environment, the working folder, and the
// system's error number when nothing could start.
TEST_F(Spawn, AndWait) {
  const fs::path script = root / "bin/probe";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << "#!/bin/sh\npwd > \"$OUT\"\necho \"$1 $PROBE\" >> \"$OUT\"\nexit 3\n";
  fs::permissions(script, fs::perms(0755));
  const fs::path out = root / "out.txt";

  auto status = spawnAndWait({.program = "probe",
                              .args = {"probe", "arg"},
                              .env = std::vector<std::string>{"PATH=" + script.parent_path().string(),
                                                              "OUT=" + out.string(), "PROBE=env"},
                              .dir = root});
  ASSERT_TRUE(status) << std::strerror(status.error());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(testsupport::readFile(out), root.string() + "\narg env\n");

  // Without an environment of its own the child gets this process's, as it is now.
  ::setenv("PROBE", "inherited", 1);
  ::setenv("OUT", out.string().c_str(), 1);
  status = spawnAndWait({.program = script.string(), .args = {"probe", "x"}});
  ::unsetenv("PROBE");
  ::unsetenv("OUT");
  ASSERT_TRUE(status);
  EXPECT_NE(testsupport::readFile(out).find("x inherited"), std::string::npos);

  struct Row {
    const char* what;
    SpawnOptions options;
    int error;
  } rows[] = {
      {"no such program on PATH", {.program = "no-such-program-here", .env = std::vector<std::string>{"PATH=/nowhere"}}, ENOENT},
      {"not executable", {.program = out.string()}, EACCES},
      {"missing folder", {.program = script.string(), .dir = root / "missing"}, ENOENT},
  };
  for (const auto& row : rows) {
    auto failed = spawnAndWait(row.options);
    ASSERT_FALSE(failed) << row.what;
    EXPECT_EQ(failed.error(), row.error) << row.what;
  }
}

// A detached start returns at once; the child runs on its own until it ends.
TEST_F(Spawn, ReturnsWithoutWaiting) {
  const fs::path fifo = root / "gate";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The child blocks on the gate until this test opens it: spawn cannot have
  // waited for it to end.
  auto pid = spawn({.program = "/bin/sh", .args = {"sh", "-c", "read line < \"$0\"; exit 5", fifo.string()}});
  ASSERT_TRUE(pid) << std::strerror(pid.error());
  std::ofstream(fifo) << "go\n";
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// A program below a keeper that starts a plain child, a child in a session
// of its own and a daemon (its parent gone), writes their pids into the
// folder, and waits.
const char* kStarter =
    "sleep 300 & echo $! > plain\n"
    "setsid sleep 301 & echo $! > detached\n"
    "(sleep 302 & echo $! > daemon)\n"
    "echo $$ > ready\n"
    "wait\n";

std::vector<pid_t> startedPids(const fs::path& dir) {
  std::vector<pid_t> pids;
  for (const char* name : {"ready", "plain", "detached", "daemon"}) {
    std::ifstream in(dir / name);
    pid_t pid = 0;
    if (in >> pid) pids.push_back(pid);
  }
  return pids;
}

// Ended: no longer there, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST_F(Spawn, KeptProgramTakesAllItStartedWithItWhenItEnds) {
  auto kept = spawnKept({.program = "/bin/sh", .args = {"sh", "-c", kStarter}, .dir = root});
  ASSERT_TRUE(kept) << std::strerror(kept.error());
  ASSERT_TRUE(eventually([&] { return startedPids(root).size() == 4; }));
  const auto pids = startedPids(root);
  EXPECT_EQ(pids[0], kept->pid);
  EXPECT_EQ(::getpgid(kept->pid), kept->pid) << "a process group of its own";
  for (pid_t p : pids) EXPECT_FALSE(ended(p)) << p;

  ::kill(kept->pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::read(kept->ended.get(), &status, sizeof status), ssize_t(sizeof status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  int keeperStatus = 0;
  ASSERT_EQ(::waitpid(kept->keeper, &keeperStatus, 0), kept->keeper);
  EXPECT_TRUE(WIFEXITED(keeperStatus) && WEXITSTATUS(keeperStatus) == 0) << keeperStatus;
  for (pid_t p : pids) EXPECT_TRUE(ended(p)) << p << " outlived the program";
  char more;
  EXPECT_EQ(::read(kept->ended.get(), &more, 1), 0) << "one status, then end of file";
}

// The keeper outlives its parent by construction: a parent killed outright
// still takes the program and all it started along.
TEST(SpawnKept, ProgramTakesAllItStartedWithItWhenItsStarterIsKilled) {
  // The starter is a fresh run of this program that runs this body again up
  // to the statement below: it works in the folder of the first run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<testsupport::TempDir> folder;
  fs::path root;
  if (const char* inherited = std::getenv("OS_TEST_KEPT_DIR")) {
    root = inherited;
  } else {
    folder.emplace("os-test");
    root = folder->path();
    ::setenv("OS_TEST_KEPT_DIR", root.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        auto kept = spawnKept({.program = "/bin/sh", .args = {"sh", "-c", kStarter}, .dir = root});
        if (kept) eventually([&] { return startedPids(root).size() == 4; });
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("OS_TEST_KEPT_DIR");
  const auto pids = startedPids(root);
  ASSERT_EQ(pids.size(), 4u);
  for (pid_t p : pids) EXPECT_TRUE(eventually([&] { return ended(p); })) << p << " outlived its starter";
  for (pid_t p : pids) ::kill(p, SIGKILL);
}

TEST_F(Spawn, KeptFailuresCarryTheSystemError) {
  struct Row {
    const char* what;
    SpawnOptions options;
    int error;
  } rows[] = {
      {"no such program", {.program = (root / "missing").string()}, ENOENT},
      {"missing folder", {.program = "/bin/sh", .dir = root / "missing"}, ENOENT},
  };
  for (const auto& row : rows) {
    auto failed = spawnKept(row.options);
    ASSERT_FALSE(failed) << row.what;
    EXPECT_EQ(failed.error(), row.error) << row.what;
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no keeper left behind";
}

}  // namespace
