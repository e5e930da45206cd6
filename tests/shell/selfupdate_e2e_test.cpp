// The update as a user meets it: two real bundles (0.2.5 installed, 0.2.6
// published and signed), a loopback HTTPS update host, the real window and
// question under a private Xvfb.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/desktop_session.h"
#include "tests/support/https_server.h"

namespace {

using namespace testsupport;
using testsupport::HttpsServer;
using testsupport::runProgram;
using testsupport::TestCa;
using json = nlohmann::json;

const fs::path sourceDir = SOURCE_DIR;
const fs::path mainBuild = MAIN_BUILD_DIR;
// The slashes at both ends matter: the host appends bare file names to this path, and buildBundles
// cuts the last character off to get the base address.
constexpr const char* kUpdates = "/quorvane-installers/updates/";

// What the host answers. NoContent, SameVersion and Delayed change the manifest's reply,
// PackageMissing only the package's. OtherKey swaps both, so manifest and package still belong
// together and just the signing key is wrong.
enum class Mode { Release, NoContent, SameVersion, PackageMissing, OtherKey, Delayed };

// What the update host serves; read by the server's threads.
struct Host {
  // Guards the fields below while requests come in. The tests read packageName without it, which
  // works because only buildBundles writes that field, before the first app starts.
  std::mutex mutex;
  std::condition_variable released;
  bool delayOver = false;
  Mode mode = Mode::Release;
  std::string packageName;
  std::string manifest, otherKeyManifest, package, otherKeyPackage;

  void handle(const httplib::Request& req, httplib::Response& res) {
    // A unique_lock because the delayed wait has to let go of the mutex; otherwise a test could
    // not set delayOver while a request is held.
    std::unique_lock lock(mutex);
    if (req.path == std::string(kUpdates) + "latest.json") {
      // The predicate covers a release that comes before the wait and spurious wake-ups. The 20
      // seconds keep a test that fails early from holding the server thread for good; after them
      // the ordinary manifest goes out.
      if (mode == Mode::Delayed) released.wait_for(lock, std::chrono::seconds(20), [&] { return delayOver; });
      if (mode == Mode::NoContent) {
        res.status = 204;
        return;
      }
      std::string body = mode == Mode::OtherKey ? otherKeyManifest : manifest;
      // Only the version field is rewritten to the installed one; the rest of the manifest stays
      // as published, so the version alone must keep the app from asking.
      if (mode == Mode::SameVersion) {
        json m = json::parse(body);
        m["version"] = "0.2.5";
        body = m.dump();
      }
      res.set_content(body, "application/json");
    } else if (req.path == std::string(kUpdates) + packageName && mode != Mode::PackageMissing) {
      res.set_content(mode == Mode::OtherKey ? otherKeyPackage : package, "application/gzip");
    } else {
      res.status = 404;
    }
  }
};

std::string slurp(const fs::path& p) { return readFile(p); }

// Runs argv; on failure the reason includes what it printed.
::testing::AssertionResult run(const std::vector<std::string>& argv, const fs::path& log) {
  if (runProgram(argv, log.string()) == 0) return ::testing::AssertionSuccess();
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return ::testing::AssertionFailure() << cmd << "\n" << slurp(log);
}

// Every entry of the bundle with its inode, size and modification time: a
// replaced or rewritten file changes the text.
std::string snapshot(const fs::path& app) {
  std::ostringstream s;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    s << p.lexically_relative(app).string() << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec
      << '.' << st.st_mtim.tv_nsec << '\n';
  };
  // The iterator does not yield the root itself. Its modification time also shows entries added to
  // or removed from the top folder.
  add(app);
  for (const auto& e : fs::recursive_directory_iterator(app)) add(e.path());
  return s.str();
}

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  std::string comm;
};

// Takes one pass over /proc, so the list is a moment's view: processes may start or end while it
// is read. Callers that need a state to be reached poll through waitFor.
std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    // The name stands in parentheses and may itself contain spaces or parentheses, hence the first
    // opening and the last closing one. From "812 (a) b) S 640" this takes "a) b", and the text
    // from close + 2 starts at "S 640".
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has ended and merely waits to be reaped. Skipping it lets childOf report a dead
    // child as absent even before reapAll has run.
    if (state == 'Z') continue;
    out.push_back({pid_t(std::stoi(name)), ppid, stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

// With several children of the same name, the first one listed in /proc is returned.
std::optional<pid_t> childOf(pid_t parent, const std::string& comm) {
  for (const auto& p : processes())
    if (p.ppid == parent && p.comm == comm) return p.pid;
  return std::nullopt;
}

// A shell's runtime server: node below the shell's keeper.
std::optional<pid_t> serverOf(pid_t shell) {
  auto keeper = childOf(shell, "keeper");
  return keeper ? childOf(*keeper, "node") : std::nullopt;
}

// The kernel ends each argument or variable with a NUL, so "a\0b\0" gives exactly two items and no
// empty third.
std::vector<std::string> nulSeparated(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

// Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives A the value
// "b=c". The kernel shows the environment the process was started with, not its later changes.
std::map<std::string, std::string> environOf(pid_t pid) {
  std::map<std::string, std::string> env;
  for (const auto& kv : nulSeparated("/proc/" + std::to_string(pid) + "/environ"))
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  return env;
}

// The runtime server below the shell once it runs with its launch settings
// (it bears node's name a moment before the kernel shows its environment).
std::optional<pid_t> startedServerOf(pid_t shell) {
  auto server = serverOf(shell);
  return server && environOf(*server).count("PORT") ? server : std::nullopt;
}

// Reaping comes first because kill with signal 0 still succeeds on a zombie. Only ESRCH counts as
// gone; another error, such as EPERM, means that the process exists.
bool gone(pid_t pid) {
  reapAll();
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The app's standard error without the web engine's own process warnings
// (its accessibility bus is absent under a bare Xvfb) and their blank lines.
std::string appStderr(const fs::path& err) {
  std::istringstream in(readFile(err));
  std::string line, out;
  while (std::getline(in, line))
    if (!line.empty() && !line.starts_with("** (WebKitWebProcess:")) out += line + "\n";
  return out;
}

// An empty status, meaning no exit was seen in time, is false, and so is an end by signal.
bool exitedZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The key pairs, the two builds, the update host and the display are made once for the suite,
// since building is slow. Each test then works on its own copy of the installed bundle with its
// own home folder, and steers the shared host through setMode.
class SelfUpdate : public ::testing::Test {
 protected:
  static inline Host host;
  static inline std::unique_ptr<TestCa> ca;
  static inline std::unique_ptr<HttpsServer> server;
  static inline std::unique_ptr<Xvfb> x;
  static inline fs::path work, installed, published;
  static inline bool ready = false;

  static void SetUpTestSuite() {
    // Orphaned descendants are now handed to this process instead of init. The relaunched app can
    // therefore be found as a child, and the old runtime server can be reaped by gone().
    becomeSubreaper();
    work = makeTempDir("selfupdate");
    x = std::make_unique<Xvfb>();
    ca = std::make_unique<TestCa>();
    server = std::make_unique<HttpsServer>(ca->issueLoopback(), [](const httplib::Request& req, httplib::Response& res) {
      host.handle(req, res);
    });
    // Has to come last: the server's address and the CA's certificate file are built into both
    // bundles.
    ready = buildBundles();
  }

  static void TearDownTestSuite() {
    server.reset();
    ca.reset();
    x.reset();
    reapAll();
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  // 0.2.5 pointing at the loopback host and trusting a key made here, then
  // 0.2.6 from the same build folder with only the version changed.
  static bool buildBundles() {
    const fs::path log = work / "build.log";
    const std::string keyBase = (work / "key").string(), otherBase = (work / "other").string();
    // Both pairs are made without a password, so signing needs no prompt. The bundles are built
    // with the first public key; the second pair exists only to sign an update they must refuse.
    for (const auto& base : {keyBase, otherBase})
      if (!run({"minisign", "-G", "-W", "-f", "-p", base + ".pub", "-s", base + ".sec"}, log)) return false;
    // The build setting takes the public-key file as Base64 on one line and
    // accepts only the 152-character form, which the comment "minisign
    // public key: <id>" gives; some minisign versions leave out the colon.
    std::string pubkey = slurp(keyBase + ".pub");
    // The searched text is 20 characters long including its final space. A comment that already
    // has the colon does not match and stays as it is.
    if (auto at = pubkey.find("minisign public key "); at != std::string::npos)
      pubkey.replace(at, 20, "minisign public key: ");
    // The temporary stream is closed at the end of this statement, so base64 reads a complete
    // file.
    std::ofstream(work / "key.pub.tidy", std::ios::binary) << pubkey;
    const fs::path pubkeyB64File = work / "key.pub.b64";
    // The file meant for a program's output serves here to capture the result, and -w0 keeps it on
    // one line.
    if (runProgram({"base64", "-w0", (work / "key.pub.tidy").string()}, pubkeyB64File.string()) != 0) return false;
    const std::string pubkeyB64 = slurp(pubkeyB64File);
    const std::string base = server->url(kUpdates).substr(0, server->url(kUpdates).size() - 1);
    // The app fills in its own version, so the request log tells the two apart: the installed one
    // asks with v=0.2.5, the updated one with v=0.2.6.
    const std::string endpoint = base + "/latest.json?v={{current_version}}";

    // Kept beside the main build so that a second run only rebuilds what the
    // settings touch.
    const fs::path build = mainBuild / "selfupdate-build";
    const std::string cmake = CMAKE_EXECUTABLE;
    auto configure = [&](const std::string& version) {
      return run({cmake, "-S", sourceDir.string(), "-B", build.string(), "-DBUILD_TESTING=OFF",
                  "-DQUORVANE_BENCHMARKS=OFF", "-DQUORVANE_VERSION=" + version,
                  "-DQUORVANE_UPDATE_ENDPOINT=" + endpoint, "-DQUORVANE_UPDATE_PUBKEY=" + pubkeyB64,
                  "-DQUORVANE_UPDATE_EXTRA_CA=" + ca->certFile().string()},
                 log);
    };
    // The recorder does not depend on the settings: the main build's serves.
    auto bundle = [&](const fs::path& out) {
      fs::create_directories(build / "bin");
      fs::copy_file(mainBuild / "bin/tapwell", build / "bin/tapwell", fs::copy_options::overwrite_existing);
      return run({cmake, "--build", build.string(), "-j2", "--target", "Quorvane"}, log) &&
             run({(sourceDir / "scripts/bundle").string(), build.string(), out.string()}, log);
    };
    installed = work / "v0.2.5";
    const fs::path next = work / "v0.2.6";
    published = work / "published";
    const fs::path otherKey = work / "published-other";
    // The order is fixed: both versions share one build folder, so 0.2.5 must be bundled out
    // before 0.2.6 is configured over it. The same 0.2.6 app is then published twice, with
    // different keys. The first failing step stops the chain.
    bool ok = configure("0.2.5") && bundle(installed) && configure("0.2.6") && bundle(next) &&
              run({(sourceDir / "scripts/publish-update").string(), (next / "Quorvane.app").string(), "0.2.6",
                   keyBase + ".sec", base, published.string()},
                  log) &&
              run({(sourceDir / "scripts/publish-update").string(), (next / "Quorvane.app").string(), "0.2.6",
                   otherBase + ".sec", base, otherKey.string()},
                  log);
    if (!ok) {
      ADD_FAILURE() << "building the two bundles failed:\n" << slurp(log);
      return false;
    }
    // Read now because the folder is deleted below; the update test compares the installed
    // executable with these bytes.
    nextExe = slurp(next / "Quorvane.app/Contents/MacOS/Quorvane");
    std::lock_guard lock(host.mutex);
    // The archive's name is chosen by the publish script, so it is looked up by extension. The
    // package signed with the other key is read under the same name.
    for (const auto& e : fs::directory_iterator(published))
      if (e.path().extension() == ".gz") host.packageName = e.path().filename();
    host.manifest = slurp(published / "latest.json");
    host.package = slurp(published / host.packageName);
    host.otherKeyManifest = slurp(otherKey / "latest.json");
    host.otherKeyPackage = slurp(otherKey / host.packageName);
    fs::remove_all(next);
    return !host.packageName.empty();
  }
  static inline std::string nextExe;

  void SetUp() override {
    // A failed suite setup does not stop gtest from going on to the tests, so each one ends here
    // instead of starting a missing bundle.
    ASSERT_TRUE(ready);
    caseDir = work / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(caseDir / "home");
    // A fresh copy per test, because one test replaces the bundle and others compare it byte for
    // byte in time and inode. Links are copied as links to keep the bundle's layout.
    fs::copy(installed / "Quorvane.app", caseDir / "Quorvane.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    app = caseDir / "Quorvane.app";
    exe = app / "Contents/MacOS/Quorvane";
    setMode(Mode::Release);
  }

  // Cleans up even after a failed assertion. It looks at direct children only, which covers both
  // the apps launched here and the orphans adopted from them; the folder goes last, once they have
  // ended.
  void TearDown() override {
    for (const auto& p : processes())
      if (p.ppid == ::getpid() && (p.comm == "Quorvane" || p.comm == "node")) ::kill(p.pid, SIGKILL);
    waitFor([] { return !childOf(::getpid(), "Quorvane") && !childOf(::getpid(), "node"); }, 10s);
    reapAll();
    std::error_code ec;
    fs::remove_all(caseDir, ec);
  }

  // Also closes the gate again, so that a Delayed request waits even if an earlier one was
  // released.
  static void setMode(Mode mode) {
    std::lock_guard lock(host.mutex);
    host.mode = mode;
    host.delayOver = false;
  }

  Process start() {
    // DISPLAY and the x11 backend put the window on the private Xvfb. HOME belongs to the test,
    // not to the launch, so a second start in the same test finds what the first one left there.
    EnvChanges env = {{"DISPLAY", x->display()},      {"WAYLAND_DISPLAY", std::nullopt},
                      {"GDK_BACKEND", "x11"},         {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"},
                      {"HOME", (caseDir / "home").string()}, {"XDG_DATA_HOME", std::nullopt},
                      {"RUNTIME_DIR", std::nullopt},  {"NODE_BIN", std::nullopt},
                      {"WHISPER_BIN", std::nullopt},  {"FFMPEG_BIN", std::nullopt},
                      {"TAPWELL_BIN", std::nullopt}};
    // The argument is there to be looked for again: the update test expects it on the relaunched
    // process's command line.
    return launch(exe, {"--kept-on-relaunch"}, env, caseDir);
  }

  // Counts substring matches over all requests logged so far, including those of earlier tests.
  // Callers therefore mostly take a count first and compare with it. "latest.json" matches a check
  // by either version.
  std::size_t requestsFor(std::string_view what) const {
    std::size_t n = 0;
    for (const auto& r : server->requests())
      if (r.target.find(what) != std::string::npos) ++n;
    return n;
  }

  std::optional<unsigned long> window(const std::string& title, std::chrono::milliseconds timeout = 60s) {
    std::optional<unsigned long> w;
    waitFor([&] { return (w = findWindow(x->display(), title)).has_value(); }, timeout);
    return w;
  }

  // Closes the main window as a user would and expects the ordinary end.
  void closeNormally(const Process& p) {
    auto main = window("Quorvane", 5s);
    ASSERT_TRUE(main);
    requestClose(x->display(), *main);
    EXPECT_TRUE(exitedZero(waitExit(p.pid, 20s)));
  }

  fs::path caseDir, app, exe;
};

TEST_F(SelfUpdate, UpdateReplacesTheBundleAndRelaunchesTheNewVersion) {
  Process old = start();
  std::optional<pid_t> oldServer;
  ASSERT_TRUE(waitFor([&] { return (oldServer = startedServerOf(old.pid)).has_value(); }, 60s)) << slurp(old.err);
  // Saved while the old server runs, since its /proc entry vanishes with it.
  const auto oldEnv = environOf(*oldServer);

  auto question = window("Update available");
  ASSERT_TRUE(question) << slurp(old.err);
  // These counts are absolute, not differences, so this test has to be the first one in the
  // process to start the app.
  EXPECT_EQ(requestsFor("latest.json?v=0.2.5"), 1u);
  EXPECT_EQ(requestsFor(host.packageName), 0u) << "downloaded before the answer";
  typeKeys(x->display(), *question, "Return");

  EXPECT_TRUE(exitedZero(waitExit(old.pid, 120s))) << slurp(old.err);
  EXPECT_EQ(requestsFor(host.packageName), 1u);
  EXPECT_TRUE(waitFor([&] { return gone(*oldServer); }, 10s)) << "the old runtime server still runs";

  // The new instance: orphaned by the old one, so this process adopted it.
  std::optional<pid_t> fresh;
  ASSERT_TRUE(waitFor([&] { return (fresh = childOf(::getpid(), "Quorvane")).has_value(); }, 30s));
  // Linux adds " (deleted)" to this link when the running file has been unlinked, so equality also
  // shows that the new process runs the file now in the bundle.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*fresh) + "/exe"), exe);
  EXPECT_EQ(nulSeparated("/proc/" + std::to_string(*fresh) + "/cmdline"),
            (std::vector<std::string>{exe.string(), "--kept-on-relaunch"}));
  // Compared inside EXPECT_TRUE so that a failure does not print two whole executables.
  EXPECT_TRUE(slurp(exe) == nextExe) << "the installed executable is not the published one";
  EXPECT_NE(slurp(app / "Contents/Info.plist").find("<string>0.2.6</string>"), std::string::npos);

  std::optional<pid_t> newServer;
  ASSERT_TRUE(waitFor([&] { return (newServer = startedServerOf(*fresh)).has_value(); }, 60s));
  const auto newEnv = environOf(*newServer);
  // Different values show that the new server got its own launch settings and did not inherit
  // those of the old one.
  EXPECT_NE(newEnv.at("PORT"), oldEnv.at("PORT"));
  EXPECT_NE(newEnv.at("AUTH_TOKEN"), oldEnv.at("AUTH_TOKEN"));
  // The new version checks too, finds itself current and stays quiet.
  EXPECT_TRUE(waitFor([&] { return requestsFor("latest.json?v=0.2.6") == 1; }, 60s));
  EXPECT_TRUE(window("Quorvane"));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(findWindow(x->display(), "Update available"));
  EXPECT_EQ(appStderr(old.err), "");
}

// Both launches use the same home folder, so the second question shows that Later is not
// remembered. The package count must stay at its starting value throughout.
TEST_F(SelfUpdate, LaterDownloadsNothingAndTheNextLaunchAsksAgain) {
  const std::size_t packages = requestsFor(host.packageName);
  for (int launchNo = 0; launchNo < 2; ++launchNo) {
    SCOPED_TRACE(launchNo);
    Process p = start();
    auto question = window("Update available");
    ASSERT_TRUE(question) << slurp(p.err);
    typeKeys(x->display(), *question, "Escape");
    EXPECT_TRUE(waitFor([&] { return !findWindow(x->display(), "Update available"); }, 10s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(requestsFor(host.packageName), packages);
    // A zero timeout only polls: an empty result means that the app is still running.
    EXPECT_FALSE(waitExit(p.pid, 0ms)) << "the app ended after Later";
    closeNormally(p);
    EXPECT_EQ(appStderr(p.err), "");
  }
}

TEST_F(SelfUpdate, NoUsableUpdateLeavesAppAndBundleAlone) {
  struct Row {
    const char* name;
    Mode mode;
    // Whether the question appears. The last two rows go wrong only after the user has accepted,
    // so they must ask first and then fail without harm.
    bool asks;
  };
  const Row rows[] = {
      {"manifest answers 204", Mode::NoContent, false},
      {"manifest names the running version", Mode::SameVersion, false},
      {"package answers 404", Mode::PackageMissing, true},
      {"package signed with another key", Mode::OtherKey, true},
  };
  // Taken once for all rows, which share one bundle: a change made in any row would show in its
  // own check.
  const std::string before = snapshot(app);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setMode(row.mode);
    const std::size_t manifests = requestsFor("latest.json"), packages = requestsFor(host.packageName);
    Process p = start();
    ASSERT_TRUE(waitFor([&] { return requestsFor("latest.json") > manifests; }, 60s)) << slurp(p.err);
    if (row.asks) {
      auto question = window("Update available");
      ASSERT_TRUE(question);
      typeKeys(x->display(), *question, "Return");
      // Waiting for the download request first makes sure the pause below covers the app's
      // handling of the bad answer, not the time before it.
      EXPECT_TRUE(waitFor([&] { return requestsFor(host.packageName) > packages; }, 30s));
    }
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(findWindow(x->display(), "Update available"));
    EXPECT_FALSE(waitExit(p.pid, 0ms)) << "the app ended";
    EXPECT_EQ(snapshot(app), before);
    closeNormally(p);
    EXPECT_EQ(appStderr(p.err), "");
  }
}

TEST_F(SelfUpdate, ClosingTheWindowDuringTheCheckEndsWithoutAQuestion) {
  setMode(Mode::Delayed);
  const std::size_t manifests = requestsFor("latest.json");
  Process p = start();
  ASSERT_TRUE(waitFor([&] { return requestsFor("latest.json") > manifests; }, 60s)) << slurp(p.err);
  auto main = window("Quorvane");
  ASSERT_TRUE(main);
  requestClose(x->display(), *main);
  EXPECT_TRUE(exitedZero(waitExit(p.pid, 20s)));
  {
    // The flag is set under the mutex so that the waiting handler cannot check it, miss the change
    // and then sleep through the notification.
    std::lock_guard lock(host.mutex);
    host.delayOver = true;
  }
  host.released.notify_all();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(findWindow(x->display(), "Update available"));
  // An instance started by the ending app would have been adopted by this process, so this check
  // would find it too.
  EXPECT_FALSE(childOf(::getpid(), "Quorvane"));
  EXPECT_EQ(appStderr(p.err), "");
}

// An install killed midway left its working folders beside the bundle: the
// next start removes them before its check, even when there is no update.
TEST_F(SelfUpdate, StartRemovesWhatAKilledInstallLeft) {
  setMode(Mode::NoContent);
  // Both are siblings of the bundle. The first holds a partly unpacked app, the second an empty
  // set-aside bundle with a note of the path it came from.
  const fs::path update = caseDir / ".weft-update-aaaaaa", aside = caseDir / ".weft-aside-bbbbbb";
  fs::create_directories(update / "Contents/MacOS");
  std::ofstream(update / "Contents/MacOS/Quorvane") << "half unpacked";
  fs::create_directories(aside / "current_app/Contents");
  std::ofstream(aside / "origin") << app.string();
  const std::string before = snapshot(app);

  const std::size_t manifests = requestsFor("latest.json");
  Process p = start();
  // Once the manifest request is logged the check has begun, so the folders must already be gone
  // and the next lines need no pause.
  ASSERT_TRUE(waitFor([&] { return requestsFor("latest.json") > manifests; }, 60s)) << slurp(p.err);
  EXPECT_FALSE(fs::exists(update));
  EXPECT_FALSE(fs::exists(aside));
  // The set-aside copy must be deleted, not moved back over the intact bundle, which this
  // comparison would show.
  EXPECT_EQ(snapshot(app), before);
  closeNormally(p);
  EXPECT_EQ(appStderr(p.err), "");
}

}  // namespace
