// What a killed install leaves, and what the next start or install makes of
// it; and an install whose folder is swapped for a link midway.
#include "framework/updater/leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/updater/install.h"
#include "tests/framework/updater/support.h"

using namespace pkgtest;
using framework::updater::clearLeftovers;
using framework::updater::InstallOptions;
using framework::updater::installPackage;

namespace {

const framework::SemVer kNew = *framework::SemVer::parse("0.3.0");

// As on FUSE file systems: no swap in one step, so two renames.
std::error_code noExchange(const fs::path&, const fs::path&) { return std::make_error_code(std::errc::invalid_argument); }

// A package big enough that a kill lands in the middle of unpacking it.
const std::vector<std::uint8_t>& package() {
  static const auto p = [] {
    auto entries = bundleEntries("app", "new");
    for (int i = 0; i < 300; ++i)
      entries.push_back({"app/Contents/Resources/f" + std::to_string(i), AE_IFREG, 0644, std::string(4096, 'f')});
    return tarGz(entries);
  }();
  return p;
}

class Leftovers : public BundleFolder {
 protected:
  // An install in a child process, killed when it reaches `step` or after
  // `afterMicroseconds`; or stopped at `step` (SIGSTOP) when `stop` is set.
  pid_t startInstall(bool exchange, std::string_view step, bool stop = false) {
    pid_t pid = fork();
    if (pid == 0) {
      InstallOptions opts;
      if (!exchange) opts.exchange = noExchange;
      opts.reached = [step, stop](std::string_view at) {
        if (at == step) ::raise(stop ? SIGSTOP : SIGKILL);
      };
      _exit(installPackage(package(), bundle, kNew, opts) ? 0 : 1);
    }
    return pid;
  }
  int installKilled(bool exchange, std::string_view step, int afterMicroseconds = -1) {
    return waitKilled(startInstall(exchange, step), afterMicroseconds);
  }

  // "old" or "new" when one whole bundle stands at the installed path; "".
  std::string held() const {
    std::string marker = wholeBundle(bundle, "0.3.0");
    return marker.empty() ? wholeBundle(bundle, "0.2.5") : marker;
  }
  void resetBundle() {
    fs::remove_all(bundle);
    makeBundle(bundle, "old");
  }
};

// A kill at every named step and at varied moments, then the clean-up a
// start runs: one whole bundle at the installed path and no working folder,
// with the working folders in the temporary folder or (that being on
// another file system) beside the bundle, and with the swap in one step or
// the two-rename fallback.
TEST_F(Leftovers, KilledAnywhereThenStartLeavesOneWholeBundleAndNoWorkingFolder) {
  auto shmDir = TempDir::in("/dev/shm");
  std::vector<fs::path> tmps{tmp};
  if (!sameFileSystem("/dev/shm", apps)) tmps.push_back(shmDir.path());

  for (const fs::path& workTmp : tmps) {
    setenv("TMPDIR", workTmp.c_str(), 1);
    for (bool exchange : {true, false}) {
      const std::string config = std::string(exchange ? "swap" : "two renames") + ", TMPDIR " + workTmp.string();
      auto check = [&](const std::string& what, bool emptiedPath) {
        SCOPED_TRACE(config + ": " + what);
        if (emptiedPath) {
          EXPECT_FALSE(fs::exists(bundle)) << "the kill left the installed path empty";
        }
        auto cleared = clearLeftovers(bundle);
        EXPECT_TRUE(cleared) << cleared.error();
        EXPECT_TRUE(held() == "old" || held() == "new") << "held: " << held();
        EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
        EXPECT_EQ(listing(workTmp), std::vector<std::string>{});
        resetBundle();
      };
      for (std::string step : {"extracted", "checked", "set aside", "swapped", "touched"}) {
        const bool reachable = step != "set aside" || !exchange;
        int status = installKilled(exchange, step);
        EXPECT_EQ(bool(WIFSIGNALED(status)), reachable) << config << ": " << step;
        check("killed at " + step, step == "set aside" && reachable);
      }
      for (int us = 0; us <= 42000; us += 3000) {
        int status = installKilled(exchange, "", us);
        check("killed after " + std::to_string(us) + " us, status " + std::to_string(status), false);
      }
    }
  }
}

// Killed between the two renames, the old bundle is only in the set-aside
// folder; the next install puts it back and then installs.
TEST_F(Leftovers, NextInstallAfterAKillBetweenTheRenamesInstalls) {
  ASSERT_TRUE(WIFSIGNALED(installKilled(false, "set aside")));
  ASSERT_FALSE(fs::exists(bundle));
  auto r = installPackage(package(), bundle, kNew, {.exchange = noExchange});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(held(), "new");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
  EXPECT_EQ(listing(tmp), std::vector<std::string>{});
}

// An install that is still running (stopped here at each step) keeps its
// working folders, and an empty installed path of its fallback stays empty;
// it then finishes as if nothing had happened.
TEST_F(Leftovers, ARunningInstallKeepsItsFolders) {
  for (std::string step : {"extracted", "set aside", "swapped"}) {
    SCOPED_TRACE(step);
    pid_t pid = startInstall(false, step, true);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    const auto before = listing(tmp);
    const bool emptied = !fs::exists(bundle);
    EXPECT_EQ(emptied, step == "set aside");
    EXPECT_FALSE(before.empty());

    EXPECT_TRUE(clearLeftovers(bundle));
    EXPECT_EQ(listing(tmp), before);
    EXPECT_EQ(fs::exists(bundle), !emptied) << "a running install's set-aside bundle is not moved back";

    ::kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install finished";
    EXPECT_EQ(held(), "new");
    EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
    EXPECT_EQ(listing(tmp), std::vector<std::string>{});
    resetBundle();
  }
}

// Only this user's stale working folders go; a set-aside bundle is never
// removed while the path it came from is empty, links are not followed,
// and names of other kinds are left alone.
TEST_F(Leftovers, StartRemovesOnlyWhatIsStaleAndOurs) {
  fs::path outside = dir.path() / "outside";
  writeFile(outside / "keep", "keep");
  // Stale: a half-unpacked bundle with a folder its owner may not write.
  writeFile(tmp / ".weft-update-aaaaaa/Contents/MacOS/Quorvane", "half");
  fs::permissions(tmp / ".weft-update-aaaaaa/Contents", fs::perms(0555));
  // Stale: an empty staging folder beside the bundle.
  fs::create_directories(apps / ".weft-stage-bbbbbb");
  // Stale: an old bundle set aside from a bundle that is in place again.
  makeBundle(tmp / ".weft-aside-cccccc/current_app", "older");
  writeFile(tmp / ".weft-aside-cccccc/origin", bundle.string());
  // Kept: the only copy of a bundle whose path is empty.
  fs::path gone = dir.path() / "Elsewhere/Quorvane.app";
  makeBundle(tmp / ".weft-aside-dddddd/current_app", "elsewhere");
  writeFile(tmp / ".weft-aside-dddddd/origin", gone.string());
  // Kept: another user's folder, a link, other names.
  fs::create_directories(tmp / ".weft-update-eeeeee");
  ASSERT_EQ(::chown((tmp / ".weft-update-eeeeee").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(outside, tmp / ".weft-update-ffffff");
  writeFile(tmp / ".weft-update-file", "x");
  fs::create_directories(tmp / ".weft-other-gggggg");

  auto cleared = clearLeftovers(bundle);
  ASSERT_FALSE(cleared) << "the set-aside bundle with nowhere to go stays";
  EXPECT_NE(cleared.error().find(".weft-aside-dddddd"), std::string::npos) << cleared.error();
  EXPECT_EQ(listing(tmp), (std::vector<std::string>{".weft-aside-dddddd", ".weft-other-gggggg", ".weft-update-eeeeee",
                                                    ".weft-update-ffffff", ".weft-update-file"}));
  EXPECT_EQ(wholeBundle(tmp / ".weft-aside-dddddd/current_app", "0.2.5"), "elsewhere");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
  EXPECT_EQ(held(), "old");
  EXPECT_EQ(readFile(outside / "keep"), "keep");
}

// The bundle's folder is swapped for a link to a folder holding another
// Quorvane.app while the install runs: the install stays in the folder it
// opened, and the other bundle is not touched.
TEST_F(Leftovers, FolderSwappedForALinkMidInstallLeavesTheOtherBundle) {
  const fs::path other = dir.path() / "Other";
  const fs::path moved = dir.path() / "Moved";
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "swap" : "two renames");
    fs::remove_all(other);
    fs::remove_all(moved);
    makeBundle(other / "Quorvane.app", "other");
    const ino_t otherInode = inodeOf(other / "Quorvane.app");

    InstallOptions opts;
    if (!exchange) opts.exchange = noExchange;
    opts.reached = [&](std::string_view at) {
      if (at != "checked") return;
      fs::rename(apps, moved);
      fs::create_directory_symlink(other, apps);
    };
    auto r = installPackage(package(), bundle, kNew, opts);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(inodeOf(other / "Quorvane.app"), otherInode);
    EXPECT_EQ(wholeBundle(other / "Quorvane.app", "0.2.5"), "other");
    EXPECT_EQ(listing(other), std::vector<std::string>{"Quorvane.app"});
    EXPECT_EQ(wholeBundle(moved / "Quorvane.app", "0.3.0"), "new") << "installed where the bundle was";
    EXPECT_EQ(listing(moved), std::vector<std::string>{"Quorvane.app"});
    EXPECT_EQ(listing(tmp), std::vector<std::string>{});

    fs::remove(apps);
    fs::rename(moved, apps);
    resetBundle();
  }
}

}  // namespace
