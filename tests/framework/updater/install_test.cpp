#include "framework/updater/install.h"

#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "framework/os/bundle_info.h"

#include "tests/framework/updater/support.h"

using namespace pkgtest;
using framework::updater::InstallOptions;
using framework::updater::installPackage;

namespace {

const framework::SemVer kNew = *framework::SemVer::parse("0.3.0");

ino_t inodeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test gets its own temporary folder as the system one, so leftovers of
// the working folders can be seen.
class InstallTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path tmp = dir.path() / "tmp";
  fs::path apps = dir.path() / "Applications";
  fs::path bundle = apps / "Quorvane.app";
  std::string oldTmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";

  ino_t oldInode = 0;

  void SetUp() override {
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    makeBundle(bundle, "old");
    oldInode = inodeOf(bundle);
  }
  void TearDown() override {
    if (oldTmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", oldTmpdir.c_str(), 1);
  }
  // The very folder that was installed, whole and unchanged, alone.
  bool oldBundleIntact() const {
    return inodeOf(bundle) == oldInode && wholeBundle(bundle, "0.2.5") == "old" &&
           listing(bundle / "Contents") == std::vector<std::string>{"Info.plist", "MacOS", "Resources"} &&
           listing(apps) == std::vector<std::string>{"Quorvane.app"};
  }
};

TEST_F(InstallTest, ReplacesBundleUnderInstalledNameKeepingModesAndTimes) {
  auto entries = bundleEntries("Other Name.app", "new");
  entries.push_back({"Other Name.app/Contents/MacOS/helper", AE_IFREG, 04777, "x"});
  entries.push_back({"Other Name.app/Contents/Resources/shared", AE_IFDIR, 03777});
  entries.push_back({"Other Name.app/Contents/Resources/open", AE_IFREG, 0666, "y"});
  entries.push_back({"Other Name.app/Contents/Resources/link", AE_IFLNK, 0777, "", "../Info.plist"});
  entries.push_back({"Other Name.app/Contents/Resources/hard", AE_IFREG, 0644, "", "Other Name.app/Contents/Info.plist", true});
  writeFile(bundle / "Contents/stale", "only in the old bundle");

  auto r = installPackage(tarGz(entries), bundle, kNew);
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
  EXPECT_FALSE(fs::exists(bundle / "Contents/stale"));
  EXPECT_EQ(readFile(bundle / "Contents/Resources/link"), infoPlist("0.3.0"));
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/Resources/link"), "../Info.plist");
  EXPECT_EQ(fs::hard_link_count(bundle / "Contents/Info.plist"), 2u);

  struct stat st;
  ASSERT_EQ(stat((bundle / "Contents/MacOS/Quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  ASSERT_EQ(stat((bundle / "Contents/MacOS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000) << "folder times are restored after their contents";
  // Neither set-id, sticky, nor group or other write bits are applied.
  const std::pair<const char*, unsigned> modes[] = {
      {"Contents/MacOS/helper", 0755u}, {"Contents/Resources/shared", 0755u}, {"Contents/Resources/open", 0644u}};
  for (auto [file, mode] : modes) {
    ASSERT_EQ(stat((bundle / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, mode) << file;
  }
  // `touch` ran on the bundle after the folder times were restored.
  ASSERT_EQ(stat(bundle.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1'600'000'000);

  EXPECT_TRUE(listing(tmp).empty()) << "working folders are removed";
}

TEST_F(InstallTest, TemporaryFolderOnAnotherFileSystem) {
  struct stat a, b;
  ASSERT_EQ(stat("/dev/shm", &a), 0);
  ASSERT_EQ(stat(apps.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  auto shmDir = TempDir::in("/dev/shm");
  const fs::path& shm = shmDir.path();
  setenv("TMPDIR", shm.c_str(), 1);

  auto r = installPackage(tarGz(bundleEntries("Quorvane.app", "new")), bundle, kNew);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
  EXPECT_TRUE(listing(shm).empty());
}

TEST_F(InstallTest, EscapingOrBrokenPackagesChangeNothing) {
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  writeFile(outside / "victim", "original");
  const std::string o = outside.string();

  // A whole bundle of the announced release plus `extra`.
  auto with = [](std::vector<Entry> extra, const std::string& version = "0.3.0") {
    auto entries = bundleEntries("app", "new", version);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return tarGz(entries);
  };
  // A whole bundle whose entries `change` alters.
  auto altered = [](std::function<void(std::vector<Entry>&)> change) {
    auto entries = bundleEntries("app", "new");
    change(entries);
    return tarGz(entries);
  };
  auto withPlist = [&](const std::string& plist) {
    return altered([&](std::vector<Entry>& e) { e[4].content = plist; });
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> package;
  } cases[] = {
      {"dot-dot entry", with({{"app/../../outside/victim", AE_IFREG, 0644, "owned"},
                              {"app/../../outside/new", AE_IFREG, 0644, "owned"}})},
      {"dot-dot in the first component", tarGz({{"../outside/new", AE_IFREG, 0644, "owned"}})},
      {"absolute path", with({{o + "/new", AE_IFREG, 0644, "owned"}})},
      {"symlink then an entry through it",
       with({{"app/Contents/esc", AE_IFLNK, 0777, "", o}, {"app/Contents/esc/new", AE_IFREG, 0644, "owned"}})},
      {"relative symlink then a file through it",
       with({{"app/esc", AE_IFLNK, 0777, "", "../../outside"}, {"app/esc/victim", AE_IFREG, 0644, "owned"}})},
      {"symlink to an absolute path", with({{"app/Contents/abs", AE_IFLNK, 0777, "", "/etc/passwd"}})},
      {"symlink climbing out", with({{"app/Contents/up", AE_IFLNK, 0777, "", "../../x"}})},
      {"symlink climbing out and back", with({{"app/Contents/up", AE_IFLNK, 0777, "", "../../app/Contents"}})},
      {"hard link to an absolute path", with({{"app/h", AE_IFREG, 0644, "", o + "/victim", true}})},
      {"hard link with dot-dot", with({{"app/h", AE_IFREG, 0644, "", "app/../../outside/victim", true}})},
      {"hard link through a symlink",
       with({{"app/esc", AE_IFLNK, 0777, "", "Contents"}, {"app/h", AE_IFREG, 0644, "", "app/esc/Info.plist", true}})},
      {"hard link to a symlink",
       with({{"app/esc", AE_IFLNK, 0777, "", "Contents/Info.plist"}, {"app/h", AE_IFREG, 0644, "", "app/esc", true}})},
      {"fifo", with({{"app/Contents/fifo", AE_IFIFO, 0644}})},
      {"character device", with({{"app/Contents/null", AE_IFCHR, 0666}})},
      {"block device", with({{"app/Contents/disk", AE_IFBLK, 0660}})},
      {"not gzip", tarGz(bundleEntries("app", "new"), false)},
      {"not an archive", bytes("definitely not a package")},
      {"empty", {}},
      {"truncated", [] { auto p = tarGz(bundleEntries("app", std::string(100000, 'n'))); p.resize(p.size() / 2); return p; }()},
      // Not the release that was announced (0.3.0), or not a whole bundle.
      {"an older release", tarGz(bundleEntries("app", "new", "0.2.0"))},
      {"the running release", tarGz(bundleEntries("app", "new", "0.2.5"))},
      {"other build metadata", tarGz(bundleEntries("app", "new", "0.3.0+2"))},
      {"a version with a v", tarGz(bundleEntries("app", "new", "v0.3.0"))},
      {"one level too deep", altered([](auto& e) { for (auto& x : e) x.path = "x/" + x.path; })},
      {"Contents at top level", altered([](auto& e) { for (auto& x : e) x.path = x.path.substr(4); e.erase(e.begin()); })},
      {"no Info.plist", altered([](auto& e) { e.erase(e.begin() + 4); })},
      {"Info.plist not a plist", withPlist("<plist>0.3.0</plist>")},
      {"no CFBundleShortVersionString",
       withPlist("<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Quorvane</string></dict></plist>")},
      {"version not a string",
       withPlist("<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Quorvane</string>"
                 "<key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>")},
      {"executable missing", withPlist(infoPlist("0.3.0", "Gone"))},
      {"executable a path", withPlist(infoPlist("0.3.0", "../MacOS/Quorvane"))},
      {"executable not executable", altered([](auto& e) { e[3].mode = 0644; })},
      {"executable a folder", altered([](auto& e) {
         e[4].content = infoPlist("0.3.0", "Folder");
         e.push_back({"app/Contents/MacOS/Folder/", AE_IFDIR, 0755});
       })},
      {"executable a symbolic link", altered([](auto& e) {
         e[4].content = infoPlist("0.3.0", "link");
         e.push_back({"app/Contents/MacOS/link", AE_IFLNK, 0777, "", "Quorvane"});
       })},
  };
  for (auto& c : cases) {
    auto r = installPackage(c.package, bundle, kNew);
    EXPECT_FALSE(r) << c.name;
    EXPECT_TRUE(oldBundleIntact()) << c.name;
    EXPECT_EQ(listing(outside), std::vector<std::string>{"victim"}) << c.name;
    EXPECT_EQ(readFile(outside / "victim"), "original") << c.name;
    EXPECT_TRUE(listing(tmp).empty()) << c.name;
  }
}

TEST_F(InstallTest, EntriesOverEarlierLinksReplaceTheLinkNotItsTarget) {
  auto entries = bundleEntries("app", "new");
  entries.push_back({"app/Contents/file", AE_IFLNK, 0777, "", "Info.plist"});
  entries.push_back({"app/Contents/file", AE_IFREG, 0644, "inside"});
  entries.push_back({"app/Contents/dir", AE_IFLNK, 0777, "", "MacOS"});
  entries.push_back({"app/Contents/dir/", AE_IFDIR, 0700});
  auto r = installPackage(tarGz(entries), bundle, kNew);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readFile(bundle / "Contents/file"), "inside");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(bundle / "Contents/dir")));
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
  EXPECT_EQ(fs::status(bundle / "Contents/MacOS").permissions(), fs::perms(0755));
}

std::error_code denied() { return std::make_error_code(std::errc::permission_denied); }
std::error_code unsupported(const fs::path&, const fs::path&) { return std::make_error_code(std::errc::not_supported); }

TEST_F(InstallTest, FailedMoveIntoPlacePutsOldBundleBack) {
  InstallOptions opts;
  opts.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (to == bundle && from.filename().string().starts_with(".weft-update-"))
      return std::make_error_code(std::errc::io_error);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  opts.exchange = unsupported;
  opts.admin = [](const std::string&) -> std::expected<void, std::string> {
    ADD_FAILURE() << "no administrator path here";
    return {};
  };
  EXPECT_FALSE(installPackage(tarGz(bundleEntries("app", "new")), bundle, kNew, opts));
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());
}

TEST_F(InstallTest, OtherMoveAsideFailureLeavesBundle) {
  InstallOptions opts;
  opts.exchange = opts.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::cross_device_link);  // folder is writable
  };
  bool adminCalled = false;
  opts.admin = [&](const std::string&) -> std::expected<void, std::string> { adminCalled = true; return {}; };
  EXPECT_FALSE(installPackage(tarGz(bundleEntries("app", "new")), bundle, kNew, opts));
  EXPECT_FALSE(adminCalled);
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());
}

// Runs the administrator command for real, after letting `before` break
// something, as a fake of the password prompt.
framework::updater::AdminRunner shellRunner(std::function<void()> before = {}) {
  return [before](const std::string& command) -> std::expected<void, std::string> {
    if (before) before();
    if (sh("/bin/sh -c " + q(command)) != 0) return std::unexpected("failed");
    return {};
  };
}

TEST_F(InstallTest, AdminCommandPutsOldBundleBackWhenMoveFails) {
  InstallOptions opts;
  opts.exchange = [](const fs::path&, const fs::path&) { return denied(); };
  // The extracted bundle vanishes before the command runs, so its move fails.
  opts.admin = shellRunner([&] {
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with(".weft-update-")) fs::remove_all(e.path());
  });
  auto r = installPackage(tarGz(bundleEntries("app", "new")), bundle, kNew, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), framework::updater::kAdminMoveFailed);
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());
}

// The installing process is killed at each named step and at varied moments;
// afterwards the installed path holds one whole bundle, the old or the new.
TEST_F(InstallTest, KilledAnywhereLeavesOneWholeBundle) {
  auto entries = bundleEntries("app", "new");
  for (int i = 0; i < 300; ++i)
    entries.push_back({"app/Contents/Resources/f" + std::to_string(i), AE_IFREG, 0644, std::string(4096, 'f')});
  const auto package = tarGz(entries);

  auto installKilled = [&](std::string_view step, int afterMicroseconds) {
    pid_t pid = fork();
    if (pid == 0) {
      InstallOptions opts;
      opts.reached = [step](std::string_view at) {
        if (at == step) ::raise(SIGKILL);
      };
      (void)installPackage(package, bundle, kNew, opts);
      _exit(0);
    }
    if (afterMicroseconds >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(afterMicroseconds));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  auto check = [&](const std::string& what) {
    std::string held = wholeBundle(bundle, "0.3.0");
    if (held.empty()) held = wholeBundle(bundle, "0.2.5");
    EXPECT_TRUE(held == "old" || held == "new") << what;
    EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"}) << what;
    // Start the next round from the old bundle and an empty temporary folder.
    fs::remove_all(bundle);
    makeBundle(bundle, "old");
    for (auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());
  };

  // "set aside" is reached only where the system cannot swap in one step.
  for (std::string step : {"extracted", "checked", "set aside", "swapped", "touched"}) {
    int status = installKilled(step, -1);
    EXPECT_TRUE(WIFSIGNALED(status) || step == "set aside") << step << " was never reached";
    check(std::string("killed at ") + step);
  }
  for (int us = 0; us <= 60000; us += 1500) check("killed after " + std::to_string(us) + " us, status " +
                                                   std::to_string(installKilled("", us)));
}

TEST(AdminCommand, PlatformArgvAndQuoting) {
  const std::string cmd = "mv -f 'a\"b\\c' 'd'";
#ifdef __APPLE__
  EXPECT_EQ(framework::updater::adminArgv(cmd),
            (std::vector<std::string>{"/usr/bin/osascript", "-e",
                                      "do shell script \"mv -f 'a\\\"b\\\\c' 'd'\" with administrator privileges"}));
#else
  EXPECT_EQ(framework::updater::adminArgv(cmd), (std::vector<std::string>{"pkexec", "/bin/sh", "-c", cmd}));
#endif
  EXPECT_EQ(framework::updater::appleScriptString("say \"hi\" \\ $x"), "\"say \\\"hi\\\" \\\\ $x\"");
  EXPECT_EQ(framework::updater::shellQuote("it's"), "'it'\\''s'");
}

// The permission-denied path for real: the install runs as an unprivileged
// user in a child process under a folder owned by root; its administrator
// runner asks this (root) process to run the command, as pkexec would.
class AdminPathTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Every shell metacharacter that matters, in both folder names.
  const std::string weird = "it's \"$(touch " + (dir.path() / "pwned").string() + ")\" `id` \\ $HOME\nline*";
  fs::path apps = dir.path() / ("Apps " + weird);
  fs::path bundle = apps / "Quorvane app.app";
  fs::path tmp = dir.path() / ("tmp " + weird);

  void SetUp() override {
    makeBundle(bundle, "old");
    fs::create_directories(tmp);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(tmp, fs::perms::all);
  }

  // Returns the child's exit status: 0 installed, 1 failed with the
  // administrator message, 2 failed otherwise, 3 the runner was never asked.
  int installAsNobody(bool cancel) { return installAsNobody(cancel, tmp); }
  int installAsNobody(bool cancel, const fs::path& tmp,
                      const std::vector<std::uint8_t>& package = tarGz(bundleEntries("app", "new"))) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
      setenv("TMPDIR", tmp.c_str(), 1);
      bool asked = false;
      InstallOptions opts;
      opts.admin = [&](const std::string& command) -> std::expected<void, std::string> {
        asked = true;
        std::uint32_t n = command.size();
        char status = 1;
        if (write(fds[1], &n, 4) != 4 || write(fds[1], command.data(), n) != n ||
            read(fds[1], &status, 1) != 1 || status != 0)
          return std::unexpected("cancelled");
        return {};
      };
      auto r = installPackage(package, bundle, kNew, opts);
      if (!asked) _exit(3);
      _exit(r ? 0 : r.error() == framework::updater::kAdminMoveFailed ? 1 : 2);
    }
    close(fds[1]);
    std::uint32_t n;
    while (read(fds[0], &n, 4) == 4) {
      std::string command(n, '\0');
      if (read(fds[0], command.data(), n) != static_cast<ssize_t>(n)) break;
      char status = cancel ? 1 : static_cast<char>(shellRunner()(command) ? 0 : 1);
      if (write(fds[0], &status, 1) != 1) break;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Entries under `root` (itself included) not owned by uid:gid, or with group
// or other write bits (links aside, whose modes mean nothing).
std::vector<std::string> ownershipFaults(const fs::path& root, uid_t uid, gid_t gid) {
  std::vector<std::string> faults;
  auto checkOne = [&](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return faults.push_back(p.string() + ": missing");
    if (st.st_uid != uid || st.st_gid != gid)
      faults.push_back(p.string() + ": owned by " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022)) faults.push_back(p.string() + ": group or other may write");
  };
  checkOne(root);
  for (auto& e : fs::recursive_directory_iterator(root)) checkOne(e.path());
  return faults;
}

TEST_F(AdminPathTest, DeniedMoveGoesThroughAdministratorCommand) {
  // A package that asks for writable modes, with a link among its files.
  auto entries = bundleEntries("app", "new");
  entries[0].mode = entries[1].mode = 0777;
  entries[3].mode = 0777;
  entries.push_back({"app/Contents/Resources/link", AE_IFLNK, 0777, "", "../Info.plist"});
  ASSERT_EQ(installAsNobody(false, tmp, tarGz(entries)), 0);
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
  // Owned like the bundle it replaced (root's here), so the user who ran
  // the app cannot rewrite it.
  EXPECT_EQ(ownershipFaults(bundle, 0, 0), std::vector<std::string>{});
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(tmp).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST_F(AdminPathTest, CancelledPromptLeavesOldBundle) {
  ASSERT_EQ(installAsNobody(true), 1);
  EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(tmp).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST_F(AdminPathTest, TemporaryFolderOnAnotherFileSystem) {
  struct stat a, b;
  ASSERT_EQ(stat("/dev/shm", &a), 0);
  ASSERT_EQ(stat(apps.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  // The bundle's folder is not writable, so the working folders stay in the
  // temporary folder and the administrator command moves across.
  auto shmDir = TempDir::in("/dev/shm");
  fs::permissions(shmDir.path(), fs::perms(0755));
  fs::path shm = shmDir.path() / ("tmp " + weird);
  fs::create_directories(shm);
  fs::permissions(shm, fs::perms::all);
  EXPECT_EQ(installAsNobody(false, shm), 0);
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
  EXPECT_EQ(ownershipFaults(bundle, 0, 0), std::vector<std::string>{});
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(shm).empty());
}

// The bundle's folder on a small file system of its own, the working folders
// on another: the new bundle does not fit, so the copy stops midway.
TEST_F(AdminPathTest, CopyAcrossFileSystemsFailingMidwayChangesNothing) {
  fs::path saved = dir.path() / "saved";
  fs::rename(apps, saved);
  fs::create_directories(apps);
  if (::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{apps};
  fs::copy(saved, apps, fs::copy_options::recursive);
  const ino_t before = inodeOf(bundle);

  auto entries = bundleEntries("app", "new");
  for (int i = 0; i < 8; ++i)
    entries.push_back({"app/Contents/Resources/big" + std::to_string(i), AE_IFREG, 0644, std::string(200 << 10, 'b')});
  EXPECT_EQ(installAsNobody(false, tmp, tarGz(entries)), 1);
  EXPECT_EQ(inodeOf(bundle), before);
  EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old");
  EXPECT_EQ(listing(bundle / "Contents"), (std::vector<std::string>{"Info.plist", "MacOS", "Resources"}));
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"}) << "no staging folder is left";
  EXPECT_TRUE(listing(tmp).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(SystemAdminRunner, RunsOnTheDispatchedThreadAndReportsFailure) {
  std::thread::id ranOn;
  std::thread mainThread;
  auto runner = framework::updater::systemAdminRunner([&](std::function<void()> job) {
    mainThread = std::thread([&ranOn, job] {
      ranOn = std::this_thread::get_id();
      job();
    });
  });
  // Fails whether or not pkexec may run here: the command itself exits 3.
  EXPECT_FALSE(runner("exit 3"));
  mainThread.join();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

}  // namespace
