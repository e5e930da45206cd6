/*
 * Installs packages built in memory over an existing bundle, then checks the bundle, the folder
 * around it and the temporary folder. The failure tests replace the rename step and the
 * administrator runner through InstallOptions, so a chosen move can fail. AdminPathTest goes
 * further: a forked child gives up root, and when its install needs an administrator it sends the
 * command over a socket pair to the parent, which runs or refuses it. TMPDIR has to be set before
 * each install, because the tests look there for leftovers.
 */
#include "updater/install.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

using namespace pkgtest;
using updater::InstallOptions;
using updater::installPackage;

namespace {

// Each test gets its own temporary folder as the system one, so leftovers of
// the working folders can be seen.
class InstallTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path tmp = dir.path / "tmp";
  fs::path apps = dir.path / "Applications";
  fs::path bundle = apps / "Quorvane.app";
  // Read before SetUp changes the variable. An unset and an empty TMPDIR both give an empty
  // string, and TearDown then unsets it.
  std::string oldTmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";

  void SetUp() override {
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    makeBundle(bundle, "old");
  }
  void TearDown() override {
    if (oldTmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", oldTmpdir.c_str(), 1);
  }
  // Checks the neighbours too: a moved-aside copy or a half-installed bundle left in apps counts
  // as damage.
  bool oldBundleIntact() const {
    return readFile(bundle / "Contents/Info.plist") == "<plist>old</plist>" &&
           listing(apps) == std::vector<std::string>{"Quorvane.app"};
  }
};

TEST_F(InstallTest, ReplacesBundleUnderInstalledNameKeepingModesAndTimes) {
  auto entries = bundleEntries("Other Name.app", "new");
  // 04755 is set-user-id (04000) plus 0755, and 03777 below is set-group-id (02000), sticky
  // (01000) and 0777; only the last three digits may reach the disk.
  entries.push_back({"Other Name.app/Contents/MacOS/helper", AE_IFREG, 04755, "x"});
  entries.push_back({"Other Name.app/Contents/Resources/shared", AE_IFDIR, 03777});
  entries.push_back({"Other Name.app/Contents/Resources/link", AE_IFLNK, 0777, "", "../Info.plist"});
  // A hard link's target is a path within the archive, top folder included, unlike the symbolic
  // link above, whose target is relative to its own folder.
  entries.push_back({"Other Name.app/Contents/Resources/hard", AE_IFREG, 0644, "", "Other Name.app/Contents/Info.plist", true});
  makeBundle(bundle, "old");
  // Would survive if the new files were merged into the old bundle instead of replacing it.
  writeFile(bundle / "Contents/stale", "only in the old bundle");

  auto r = installPackage(tarGz(entries), bundle);
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_FALSE(fs::exists(bundle / "Contents/stale"));
  EXPECT_EQ(readFile(bundle / "Contents/Resources/link"), "<plist>new</plist>");
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/Resources/link"), "../Info.plist");
  EXPECT_EQ(fs::hard_link_count(bundle / "Contents/Info.plist"), 2u);

  struct stat st;
  ASSERT_EQ(stat((bundle / "Contents/MacOS/Quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  ASSERT_EQ(stat((bundle / "Contents/MacOS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000) << "folder times are restored after their contents";
  ASSERT_EQ(stat((bundle / "Contents/MacOS/helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user-id must not be applied";
  ASSERT_EQ(stat((bundle / "Contents/Resources/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "set-group-id and sticky must not be applied";
  // `touch` ran on the bundle after the folder times were restored.
  ASSERT_EQ(stat(bundle.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1'600'000'000);

  EXPECT_TRUE(listing(tmp).empty()) << "working folders are removed";
}

// The first path component is dropped even when it is Contents, so Contents/Info.plist becomes
// Info.plist, just as Other Name.app/Contents/Info.plist becomes Contents/Info.plist.
TEST_F(InstallTest, TopLevelContentsLosesThatLevel) {
  auto r = installPackage(tarGz({{"Contents/Info.plist", AE_IFREG, 0644, "plist"},
                                 {"Contents/MacOS/Quorvane", AE_IFREG, 0755, "exe"}}),
                          bundle.string() + "/");  // a trailing slash names the same bundle
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readFile(bundle / "Info.plist"), "plist");
  EXPECT_EQ(readFile(bundle / "MacOS/Quorvane"), "exe");
}

TEST_F(InstallTest, TemporaryFolderOnAnotherFileSystem) {
  struct stat a, b;
  ASSERT_EQ(stat("/dev/shm", &a), 0);
  ASSERT_EQ(stat(apps.c_str(), &b), 0);
  // A rename can't cross file systems, so this case needs two different device numbers.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  TempDir shmDir("/dev/shm");
  const fs::path& shm = shmDir.path;
  setenv("TMPDIR", shm.c_str(), 1);

  auto r = installPackage(tarGz(bundleEntries("Quorvane.app", "new")), bundle);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane.app"});
  EXPECT_TRUE(listing(shm).empty());
}

TEST_F(InstallTest, EscapingOrBrokenPackagesChangeNothing) {
  fs::path outside = dir.path / "outside";
  fs::create_directories(outside);
  writeFile(outside / "victim", "original");
  const std::string o = outside.string();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> package;
  } cases[] = {
      {"dot-dot entry", tarGz({{"app/Contents/x", AE_IFREG, 0644, "a"},
                               {"app/../../outside/victim", AE_IFREG, 0644, "owned"},
                               {"app/../../outside/new", AE_IFREG, 0644, "owned"}})},
      {"dot-dot in the first component", tarGz({{"../outside/new", AE_IFREG, 0644, "owned"}})},
      {"absolute path", tarGz({{o + "/new", AE_IFREG, 0644, "owned"}})},
      {"symlink then an entry through it",
       tarGz({{"app/Contents/", AE_IFDIR, 0755},
              {"app/Contents/esc", AE_IFLNK, 0777, "", o},
              {"app/Contents/esc/new", AE_IFREG, 0644, "owned"}})},
      {"relative symlink then a file through it",
       tarGz({{"app/esc", AE_IFLNK, 0777, "", "../../outside"},
              {"app/esc/victim", AE_IFREG, 0644, "owned"}})},
      {"hard link to an absolute path", tarGz({{"app/h", AE_IFREG, 0644, "", o + "/victim", true}})},
      {"hard link with dot-dot", tarGz({{"app/h", AE_IFREG, 0644, "", "app/../../outside/victim", true}})},
      {"hard link through a symlink",
       tarGz({{"app/esc", AE_IFLNK, 0777, "", o},
              {"app/h", AE_IFREG, 0644, "", "app/esc/victim", true}})},
      {"hard link to a symlink",
       tarGz({{"app/esc", AE_IFLNK, 0777, "", o + "/victim"},
              {"app/h", AE_IFREG, 0644, "", "app/esc", true}})},
      {"not gzip", tarGz(bundleEntries("app", "new"), false)},
      {"not an archive", bytes("definitely not a package")},
      {"empty", {}},
      {"truncated", [] { auto p = tarGz(bundleEntries("app", std::string(100000, 'n'))); p.resize(p.size() / 2); return p; }()},
  };
  // The cases share one bundle and one outside folder, so each must leave both as it found them.
  // An escaped entry could add a file or overwrite one, hence both the listing and the content.
  for (auto& c : cases) {
    auto r = installPackage(c.package, bundle);
    EXPECT_FALSE(r) << c.name;
    EXPECT_TRUE(oldBundleIntact()) << c.name;
    EXPECT_EQ(listing(outside), std::vector<std::string>{"victim"}) << c.name;
    EXPECT_EQ(readFile(outside / "victim"), "original") << c.name;
    EXPECT_TRUE(listing(tmp).empty()) << c.name;
  }
}

TEST_F(InstallTest, EntriesOverEarlierLinksReplaceTheLinkNotItsTarget) {
  fs::path outside = dir.path / "outside";
  writeFile(outside / "victim", "original");
  fs::permissions(outside, fs::perms(0755));
  // Two pairs with the same name: first a link that leads outside, then a file or folder in its
  // place. If the links were followed, victim would become "inside" and outside would get mode
  // 0700.
  auto r = installPackage(tarGz({{"app/", AE_IFDIR, 0755},
                                 {"app/file", AE_IFLNK, 0777, "", (outside / "victim").string()},
                                 {"app/file", AE_IFREG, 0644, "inside"},
                                 {"app/dir", AE_IFLNK, 0777, "", outside.string()},
                                 {"app/dir/", AE_IFDIR, 0700}}),
                          bundle);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readFile(bundle / "file"), "inside");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(bundle / "dir")));
  EXPECT_EQ(readFile(outside / "victim"), "original");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0755));
}

std::error_code denied() { return std::make_error_code(std::errc::permission_denied); }

TEST_F(InstallTest, FailedMoveIntoPlacePutsOldBundleBack) {
  InstallOptions opts;
  // Fails just the move of the new bundle into place. Putting the old one back has the same
  // destination, so the source name is tested too, and that move reaches the real rename.
  opts.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    if (to == bundle && from.filename().string().starts_with(".quorvane-update-"))
      return std::make_error_code(std::errc::io_error);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  opts.admin = [](const std::string&) -> std::expected<void, std::string> {
    ADD_FAILURE() << "no administrator path here";
    return {};
  };
  EXPECT_FALSE(installPackage(tarGz(bundleEntries("app", "new")), bundle, opts));
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());
}

TEST_F(InstallTest, OtherMoveAsideFailureLeavesBundle) {
  InstallOptions opts;
  // Each rename fails, the first being the move of the old bundle aside, so nothing has changed
  // when the install gives up.
  opts.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::cross_device_link);  // folder is writable
  };
  bool adminCalled = false;
  opts.admin = [&](const std::string&) -> std::expected<void, std::string> { adminCalled = true; return {}; };
  EXPECT_FALSE(installPackage(tarGz(bundleEntries("app", "new")), bundle, opts));
  // A cross-device error in a writable folder isn't a permission problem, so the administrator
  // must not be asked.
  EXPECT_FALSE(adminCalled);
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());
}

// Runs the administrator command for real, after letting `before` break
// something, as a fake of the password prompt.
updater::AdminRunner shellRunner(std::function<void()> before = {}) {
  return [before](const std::string& command) -> std::expected<void, std::string> {
    if (before) before();
    // q turns the whole command into one word, so the outer shell leaves its quoting and
    // metacharacters for the inner one to read.
    if (sh("/bin/sh -c " + q(command)) != 0) return std::unexpected("failed");
    return {};
  };
}

TEST_F(InstallTest, AdminCommandPutsOldBundleBackWhenMoveFails) {
  InstallOptions opts;
  opts.rename = [&](const fs::path& from, const fs::path&) {
    // Moving the bundle aside is reported as denied, which leads to the administrator command.
    // Other moves are reported as done without being done.
    return from == bundle ? denied() : std::error_code();
  };
  // The extracted bundle vanishes before the command runs, so its move fails.
  opts.admin = shellRunner([&] {
    // With the extracted bundle gone, the command can still move the old one aside but finds
    // nothing to put in its place.
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with(".quorvane-update-")) fs::remove_all(e.path());
  });
  auto r = installPackage(tarGz(bundleEntries("app", "new")), bundle, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), updater::kAdminMoveFailed);
  // The rename above moves nothing, so the command itself must have put the old bundle back.
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());
}

TEST(AdminCommand, PlatformArgvAndQuoting) {
  const std::string cmd = "mv -f 'a\"b\\c' 'd'";
#ifdef __APPLE__
  // AppleScript strings escape the double quote and the backslash, so a"b\c becomes a\"b\\c; the
  // shell's single quotes stay.
  EXPECT_EQ(updater::adminArgv(cmd),
            (std::vector<std::string>{"/usr/bin/osascript", "-e",
                                      "do shell script \"mv -f 'a\\\"b\\\\c' 'd'\" with administrator privileges"}));
#else
  EXPECT_EQ(updater::adminArgv(cmd), (std::vector<std::string>{"pkexec", "/bin/sh", "-c", cmd}));
#endif
  EXPECT_EQ(updater::appleScriptString("say \"hi\" \\ $x"), "\"say \\\"hi\\\" \\\\ $x\"");
  // The quote is closed, an escaped quote added, and a new one opened: 'it', \' and 's' join to
  // it's.
  EXPECT_EQ(updater::shellQuote("it's"), "'it'\\''s'");
}

// The permission-denied path for real: the install runs as an unprivileged
// user in a child process under a folder owned by root; its administrator
// runner asks this (root) process to run the command, as pkexec would.
class AdminPathTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Every shell metacharacter that matters, in both folder names.
  const std::string weird = "it's \"$(touch " + (dir.path / "pwned").string() + ")\" `id` \\ $HOME\nline*";
  // weird contains the path of pwned with its slashes, so this is a chain of nested folders with
  // the bundle in the innermost. Were the name expanded by a shell, touch would create pwned,
  // which the tests look for.
  fs::path apps = dir.path / ("Apps " + weird);
  fs::path bundle = apps / "Quorvane app.app";
  fs::path tmp = dir.path / ("tmp " + weird);

  void SetUp() override {
    makeBundle(bundle, "old");
    fs::create_directories(tmp);
    // Mode 0755 lets the unprivileged child pass through but not write here; tmp gets 0777 because
    // the child makes its working folders there.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(tmp, fs::perms::all);
  }

  // Returns the child's exit status: 0 installed, 1 failed with the
  // administrator message, 2 failed otherwise, 3 the runner was never asked.
  int installAsNobody(bool cancel) { return installAsNobody(cancel, tmp); }
  int installAsNobody(bool cancel, const fs::path& tmp) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    auto package = tarGz(bundleEntries("app", "new"));
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The groups and the group id go first, as they can't be changed freely once setuid has
      // given up root. Exit status 4 marks a failed switch, as when the tests don't run as root.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
      setenv("TMPDIR", tmp.c_str(), 1);
      bool asked = false;
      InstallOptions opts;
      // A request is a 4-byte length in native byte order and then the command; the answer is one
      // byte, 0 for success.
      opts.admin = [&](const std::string& command) -> std::expected<void, std::string> {
        asked = true;
        std::uint32_t n = command.size();
        char status = 1;
        if (write(fds[1], &n, 4) != 4 || write(fds[1], command.data(), n) != n ||
            read(fds[1], &status, 1) != 1 || status != 0)
          return std::unexpected("cancelled");
        return {};
      };
      auto r = installPackage(package, bundle, opts);
      // _exit skips destructors and exit handlers, so the child doesn't tear down the fixture it
      // shares with the parent. Tested first, so an install that succeeds without asking still
      // gives 3.
      if (!asked) _exit(3);
      _exit(r ? 0 : r.error() == updater::kAdminMoveFailed ? 1 : 2);
    }
    // With this copy of the child's end open, the read below would never see the end of the stream
    // after the child exits.
    close(fds[1]);
    std::uint32_t n;
    while (read(fds[0], &n, 4) == 4) {
      std::string command(n, '\0');
      if (read(fds[0], command.data(), n) != static_cast<ssize_t>(n)) break;
      char status = cancel ? 1 : static_cast<char>(shellRunner()(command) ? 0 : 1);
      if (write(fds[0], &status, 1) != 1) break;
    }
    // Closed before the wait: if the loop stopped early, a child still waiting for its answer sees
    // the end of the stream and can exit.
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(AdminPathTest, DeniedMoveGoesThroughAdministratorCommand) {
  ASSERT_EQ(installAsNobody(false), 0);
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(tmp).empty());
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

TEST_F(AdminPathTest, CancelledPromptLeavesOldBundle) {
  // 1 stands for the administrator message, so a refused prompt is reported in the same way as a
  // failed command.
  ASSERT_EQ(installAsNobody(true), 1);
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>old</plist>");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(tmp).empty());
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

TEST_F(AdminPathTest, TemporaryFolderOnAnotherFileSystem) {
  struct stat a, b;
  ASSERT_EQ(stat("/dev/shm", &a), 0);
  ASSERT_EQ(stat(apps.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  // The bundle's folder is not writable, so the working folders stay in the
  // temporary folder and the administrator command moves across.
  TempDir shmDir("/dev/shm");
  fs::permissions(shmDir.path, fs::perms(0755));
  fs::path shm = shmDir.path / ("tmp " + weird);
  fs::create_directories(shm);
  fs::permissions(shm, fs::perms::all);
  EXPECT_EQ(installAsNobody(false, shm), 0);
  EXPECT_EQ(readFile(bundle / "Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(shm).empty());
}

TEST(SystemAdminRunner, RunsOnTheDispatchedThreadAndReportsFailure) {
  std::thread::id ranOn;
  std::thread mainThread;
  auto runner = updater::systemAdminRunner([&](std::function<void()> job) {
    mainThread = std::thread([&ranOn, job] {
      ranOn = std::this_thread::get_id();
      job();
    });
  });
  // Fails whether or not pkexec may run here: the command itself exits 3.
  EXPECT_FALSE(runner("exit 3"));
  // Joining makes ranOn readable here without a race, and a thread that is still joinable would
  // end the program when destroyed.
  mainThread.join();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

}  // namespace
