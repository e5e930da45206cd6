#include "framework/updater/install.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "framework/os/bundle_info.h"

#include "tests/framework/updater/support.h"

using namespace pkgtest;
using framework::updater::InstallOptions;
using framework::updater::installPackage;

namespace {

const framework::SemVer kNew = *framework::SemVer::parse("0.3.0");

// The native header with its processor or class changed: an ELF for
// another machine (aarch64 on x86-64, x86-64 on aarch64).
std::string otherProcessor() {
  std::string h = nativeHeader();
#ifndef __APPLE__
  const bool arm = static_cast<unsigned char>(h[18]) == 183;
  h[18] = static_cast<char>(arm ? 62 : 183);
  h[19] = 0;
#else
  h[4] = h[4] == 0x07 ? 0x0c : 0x07;
#endif
  return h + "\nnew\n";
}
std::string otherWordSize() {
  std::string h = nativeHeader();
#ifndef __APPLE__
  h[4] = h[4] == 2 ? 1 : 2;  // ELFCLASS32 <-> ELFCLASS64
#else
  h[0] = '\xce';  // MH_MAGIC: 32-bit
#endif
  return h + "\nnew\n";
}
// A program of the other system: a Mach-O on Linux, an ELF on macOS.
std::string otherSystem() {
#ifndef __APPLE__
  std::string h("\xcf\xfa\xed\xfe\x07\0\0\x01\x03\0\0\0\x02\0\0\0", 16);
#else
  std::string h("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3e\0", 20);
#endif
  return h + std::string(16, '\0') + "\nnew\n";
}
// A universal Mach-O with an x86-64 and an arm64 slice.
std::string universalMacho() {
  auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto thin = [](char cpu) {
    return std::string("\xcf\xfa\xed\xfe", 4) + std::string{cpu, 0, 0, 1} +
           std::string("\x03\0\0\0\x02\0\0\0", 8) + std::string(16, '\0');
  };
  std::string fat = be(0xcafebabe) + be(2);
  fat += be(0x01000007) + be(3) + be(4096) + be(32) + be(12);
  fat += be(0x0100000c) + be(0) + be(8192) + be(32) + be(14);
  fat.resize(4096, '\0');
  fat += thin(0x07);
  fat.resize(8192, '\0');
  return fat + thin(0x0c);
}

class InstallTest : public BundleFolder {
 protected:
  ino_t oldInode = 0;

  void SetUp() override {
    BundleFolder::SetUp();
    oldInode = inodeOf(bundle);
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
  if (sameFileSystem("/dev/shm", apps)) GTEST_SKIP() << "/dev/shm is not a separate file system here";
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
      // Not a program this machine can start.
      {"executable empty", altered([](auto& e) { e[3].content.clear(); })},
      {"executable all zeros, as a full disk leaves it", altered([](auto& e) { e[3].content.assign(4096, '\0'); })},
      {"executable a shell script", altered([](auto& e) { e[3].content = "#!/bin/sh\necho new\n"; })},
      {"executable for another processor", altered([](auto& e) { e[3].content = otherProcessor(); })},
      {"executable of the other word size", altered([](auto& e) { e[3].content = otherWordSize(); })},
      {"executable for the other system", altered([](auto& e) { e[3].content = otherSystem(); })},
#ifndef __APPLE__
      {"executable a universal Mach-O", altered([](auto& e) { e[3].content = universalMacho(); })},
#endif
      // libarchive cannot put a file where a folder with contents stands.
      {"file over a folder with contents",
       with({{"app/Contents/full/", AE_IFDIR, 0755}, {"app/Contents/full/x", AE_IFREG, 0644, "x"},
             {"app/Contents/full", AE_IFREG, 0644, "over"}})},
      {"folder through a file",
       with({{"app/Contents/plain", AE_IFREG, 0644, "x"}, {"app/Contents/plain/x", AE_IFREG, 0644, "x"}})},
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

// The error names the entry that failed, as the package spells it (the
// entry's own text is replaced before the write).
TEST_F(InstallTest, UnpackErrorNamesTheEntry) {
  auto entries = bundleEntries("app", "new");
  entries.push_back({"app/Contents/full-folder/", AE_IFDIR, 0755});
  entries.push_back({"app/Contents/full-folder/x", AE_IFREG, 0644, "x"});
  entries.push_back({"app/Contents/full-folder", AE_IFREG, 0644, "over"});
  auto r = installPackage(tarGz(entries), bundle, kNew);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("unpacking app/Contents/full-folder: ")) << r.error();
  EXPECT_TRUE(oldBundleIntact());
}

// A gzip member holding `data` as it is, made by gzip(1).
std::vector<std::uint8_t> gzipMember(const fs::path& dir, const std::string& data) {
  writeFile(dir / "member", data);
  if (sh("gzip -n -f " + q(dir / "member")) != 0) throw std::runtime_error("gzip failed");
  auto out = bytes(readFile(dir / "member.gz"));
  fs::remove(dir / "member.gz");
  return out;
}

// A ustar header for a regular file of `size` bytes, the size in the
// base-256 form that sizes of 8 GiB and more take.
std::string ustarHeader(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 8, "0000644");
  h.replace(108, 8, "0000000");
  h.replace(116, 8, "0000000");
  h[124] = '\x80';
  for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>(size >> (8 * i));
  h.replace(136, 12, "14000000000");
  h.replace(148, 8, "        ");
  h[156] = '0';
  h.replace(257, 8, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  h.replace(148, 7, std::string(text, 6) + '\0');
  return h;
}

// A whole bundle plus one file of `gib` GiB of zeros: the tar stream as
// gzip members, most of them one and the same MiB of zeros, so the package
// stays a few MB.
std::vector<std::uint8_t> packageUnpackingTo(const fs::path& dir, std::uint64_t gib) {
  auto bundle = tarGz(bundleEntries("app", "new"), false);
  std::string head(bundle.begin(), bundle.end());
  head.resize(head.size() - 1024);  // without its end-of-archive blocks
  head += ustarHeader("app/Contents/Resources/huge", gib << 30);
  auto package = gzipMember(dir, head);
  const auto mib = gzipMember(dir, std::string(1 << 20, '\0'));
  for (std::uint64_t i = 0; i < gib << 10; ++i) package.insert(package.end(), mib.begin(), mib.end());
  const auto end = gzipMember(dir, std::string(1024, '\0'));  // the end-of-archive blocks
  package.insert(package.end(), end.begin(), end.end());
  return package;
}

// Refused by the first look at the headers, before anything is written.
TEST_F(InstallTest, PackagesOverTheUnpackLimitsWriteNothing) {
  ASSERT_EQ(framework::updater::maxUnpackedBytes(), 4ull << 30);
  const auto huge = packageUnpackingTo(dir.path(), 8);
  EXPECT_LT(huge.size(), 16u << 20);
  auto r = installPackage(huge, bundle, kNew);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package unpacks to more than 4294967296 bytes");
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());

  auto entries = bundleEntries("app", "new");
  for (int i = 0; i < 200'000; ++i) entries.push_back({"app/Contents/Resources/" + std::to_string(i), AE_IFREG, 0644});
  r = installPackage(tarGz(entries), bundle, kNew);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package holds more than 100000 entries");
  EXPECT_TRUE(oldBundleIntact());
  EXPECT_TRUE(listing(tmp).empty());
}

// Whoever installs, under whatever file-creation mask: the bundle and the
// folders no entry names are 0755, so every user can start the app.
TEST_F(InstallTest, FoldersWithoutEntriesGetTheUsualMode) {
  auto entries = bundleEntries("app", "new");
  entries.erase(entries.begin(), entries.begin() + 3);  // app/, Contents/, MacOS/
  const mode_t mask = ::umask(077);
  auto r = installPackage(tarGz(entries), bundle, kNew);
  ::umask(mask);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(wholeBundle(bundle, "0.3.0"), "new");
  for (const char* folder : {"", "Contents", "Contents/MacOS", "Contents/Resources/resources/runtime"})
    EXPECT_EQ(fs::status(bundle / folder).permissions(), fs::perms(0755)) << folder;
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
    return waitKilled(pid, afterMicroseconds);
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
  // `prompt` runs while the password prompt would wait, before the command.
  int installAsNobody(bool cancel) { return installAsNobody(cancel, tmp); }
  int installAsNobody(bool cancel, const fs::path& tmp,
                      const std::vector<std::uint8_t>& package = tarGz(bundleEntries("app", "new")),
                      const std::function<void()>& prompt = {}) {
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
      if (prompt) prompt();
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

// Runs `job` as the user who installs (nobody); false when it failed.
bool asNobody(const std::function<void()>& job) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
    try {
      job();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// While the prompt waits, the user's own processes may change the unpacked
// files they own: the administrator installs only what was verified.
TEST_F(AdminPathTest, FilesChangedDuringThePromptAreNotInstalled) {
  auto staged = [&] {
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with(".weft-update-")) return e.path();
    throw std::runtime_error("no unpacked bundle");
  };
  const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
      {"executable rewritten",
       [](const fs::path& app) { writeFile(app / "Contents/MacOS/Quorvane", executable("planted")); }},
      {"executable appended to", [](const fs::path& app) {
         std::ofstream(app / "Contents/MacOS/Quorvane", std::ios::app) << "planted";
       }},
      {"executable a link", [](const fs::path& app) {
         fs::remove(app / "Contents/MacOS/Quorvane");
         fs::create_symlink("/bin/sh", app / "Contents/MacOS/Quorvane");
       }},
      {"file added", [](const fs::path& app) { writeFile(app / "Contents/MacOS/helper", "planted"); }},
      {"mode changed", [](const fs::path& app) { fs::permissions(app / "Contents/Info.plist", fs::perms(0755)); }},
      {"folder replaced", [](const fs::path& app) {
         fs::rename(app / "Contents/Resources", app / "Contents/Old");
         fs::copy(app / "Contents/Old", app / "Contents/Resources", fs::copy_options::recursive);
         writeFile(app / "Contents/Resources/resources/runtime/server.mjs", "planted");
       }},
  };
  for (auto& [what, change] : changes) {
    bool changed = false;
    EXPECT_EQ(installAsNobody(false, tmp, tarGz(bundleEntries("app", "new")),
                              [&] { changed = asNobody([&] { change(staged()); }); }),
              1)
        << what;
    EXPECT_TRUE(changed) << what;
    EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old") << what;
    EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"}) << what;
    EXPECT_TRUE(listing(tmp).empty()) << what;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

// The bundle's folder swapped for a link to another folder with a bundle of
// the same name while the prompt waits: the command works only in the
// folder it was made for, so the other bundle stays as it is.
TEST_F(AdminPathTest, FolderSwappedDuringThePromptChangesNothingElsewhere) {
  const fs::path moved = dir.path() / "moved", other = dir.path() / "other";
  makeBundle(other / "Quorvane app.app", "other");
  EXPECT_EQ(installAsNobody(false, tmp, tarGz(bundleEntries("app", "new")), [&] {
              fs::rename(apps, moved);
              fs::create_directory_symlink(other, apps);
            }),
            1);
  EXPECT_EQ(wholeBundle(other / "Quorvane app.app", "0.2.5"), "other");
  EXPECT_EQ(listing(other), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_EQ(wholeBundle(moved / "Quorvane app.app", "0.2.5"), "old");
  EXPECT_EQ(listing(moved), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(tmp).empty());
}

TEST_F(AdminPathTest, CancelledPromptLeavesOldBundle) {
  ASSERT_EQ(installAsNobody(true), 1);
  EXPECT_EQ(wholeBundle(bundle, "0.2.5"), "old");
  EXPECT_EQ(listing(apps), std::vector<std::string>{"Quorvane app.app"});
  EXPECT_TRUE(listing(tmp).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST_F(AdminPathTest, TemporaryFolderOnAnotherFileSystem) {
  if (sameFileSystem("/dev/shm", apps)) GTEST_SKIP() << "/dev/shm is not a separate file system here";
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
  const FolderOnSmallDisk small(apps, dir.path(), "512k");
  if (!small.disk.mounted()) GTEST_SKIP() << small.disk.error();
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
