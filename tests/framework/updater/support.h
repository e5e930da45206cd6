// Shared helpers for the package tests: real minisign keys and signatures,
// gzip tar archives built entry by entry, killed installs and folders on
// other file systems.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace pkgtest {
namespace fs = std::filesystem;

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::base64;

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Runs a shell line; returns its exit status.
inline int sh(const std::string& line) {
  int s = std::system(line.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

inline std::string q(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A minisign key pair made with the minisign program, without a password.
struct MinisignKey {
  fs::path pub, sec;
  MinisignKey(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    if (sh("minisign -G -W -f -p " + q(pub) + " -s " + q(sec) + " >/dev/null") != 0)
      throw std::runtime_error("minisign -G failed");
  }
  // Base64 of the public-key file, the form of the `pubkey` setting.
  std::string pubkeyText() const { return base64(readFile(pub)); }
  // The .minisig text for `file`; `legacy` signs the file itself.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted = "") const {
    std::string cmd = "minisign -S -s " + q(sec) + " -m " + q(file) + (legacy ? " -l" : "");
    if (!trusted.empty()) cmd += " -t " + q(trusted);
    if (sh(cmd + " >/dev/null") != 0) throw std::runtime_error("minisign -S failed");
    return readFile(file.string() + ".minisig");
  }
};

struct Entry {
  // Spelled out so that the tables may name only the first fields.
  Entry(std::string path, unsigned type = AE_IFREG, int mode = 0644, std::string content = {}, std::string link = {},
        bool hard = false, std::int64_t mtime = 1'600'000'000)
      : path(std::move(path)), type(type), mode(mode), content(std::move(content)), link(std::move(link)),
        hard(hard), mtime(mtime) {}
  std::string path;
  unsigned type = AE_IFREG;
  int mode = 0644;
  std::string content;
  std::string link;  // symbolic link target, or hard link target when hard
  bool hard = false;
  std::int64_t mtime = 1'600'000'000;
};

// A gzip-compressed pax archive of `entries`, in order; `gzip` false leaves
// it uncompressed.
inline std::vector<std::uint8_t> tarGz(const std::vector<Entry>& entries, bool gzip = true) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto append = [](archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
    auto* v = static_cast<std::vector<std::uint8_t>*>(to);
    v->insert(v->end(), static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_mtime(ae, e.mtime, 0);
    archive_entry_set_perm(ae, e.mode);
    if (e.hard) {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_hardlink(ae, e.link.c_str());
    } else {
      archive_entry_set_filetype(ae, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
      if (e.type == AE_IFREG) archive_entry_set_size(ae, e.content.size());
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!e.hard && e.type == AE_IFREG && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// An XML Info.plist naming `executable` and `version`.
inline std::string infoPlist(const std::string& version, const std::string& executable = "Quorvane") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + executable + "</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
         "</dict>\n</plist>\n";
}

// The header of a program for this system and processor: this test
// program's own ELF header on Linux, a Mach-O header on macOS.
inline std::string nativeHeader() {
#ifdef __APPLE__
#if defined(__aarch64__)
  const char cpu[4] = {0x0c, 0, 0, 0x01};
#else
  const char cpu[4] = {0x07, 0, 0, 0x01};
#endif
  std::string h("\xcf\xfa\xed\xfe", 4);
  h.append(cpu, 4);
  h.append("\x03\0\0\0\x02\0\0\0", 8);  // subtype, MH_EXECUTE
  h.append(16, '\0');
  return h;
#else
  return readFile("/proc/self/exe").substr(0, 64);
#endif
}

// The executable of a bundle whose files all say `marker`: a native header,
// then the marker.
inline std::string executable(const std::string& marker) {
  static const std::string header = nativeHeader();
  return header + "\n" + marker + "\n";
}

// A small bundle of release `version` under `top`: executable, plist and a
// resource file.
inline std::vector<Entry> bundleEntries(const std::string& top, const std::string& marker,
                                        const std::string& version = "0.3.0") {
  return {{top + "/", AE_IFDIR, 0755},
          {top + "/Contents/", AE_IFDIR, 0755},
          {top + "/Contents/MacOS/", AE_IFDIR, 0755},
          {top + "/Contents/MacOS/Quorvane", AE_IFREG, 0755, executable(marker)},
          {top + "/Contents/Info.plist", AE_IFREG, 0644, infoPlist(version)},
          {top + "/Contents/Resources/resources/runtime/server.mjs", AE_IFREG, 0644, marker}};
}

// An installed bundle of release `version` on disk whose files all say `marker`.
inline void makeBundle(const fs::path& bundle, const std::string& marker, const std::string& version = "0.2.5") {
  writeFile(bundle / "Contents/MacOS/Quorvane", executable(marker));
  fs::permissions(bundle / "Contents/MacOS/Quorvane", fs::perms(0755));
  writeFile(bundle / "Contents/Info.plist", infoPlist(version));
  writeFile(bundle / "Contents/Resources/resources/runtime/server.mjs", marker);
}

// The marker of the bundle at `bundle` when it is whole and consistent: the
// executable, the resource and the plist's version agree; "" otherwise.
inline std::string wholeBundle(const fs::path& bundle, const std::string& version) {
  std::string exe = readFile(bundle / "Contents/MacOS/Quorvane");
  std::string res = readFile(bundle / "Contents/Resources/resources/runtime/server.mjs");
  if (exe.empty() || exe != executable(res) || readFile(bundle / "Contents/Info.plist") != infoPlist(version)) return "";
  return res;
}

// Which file stands at a path (0 for none): a refused install keeps it.
inline ino_t inodeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A bundle installed at Applications/Quorvane.app, and a temporary folder
// of the test's own as the system one, so leftovers of the working folders
// can be seen.
class BundleFolder : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path tmp = dir.path() / "tmp";
  fs::path apps = dir.path() / "Applications";
  fs::path bundle = apps / "Quorvane.app";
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
};

inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir))
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The wait status of the child `pid`; killed first, after
// `killAfterMicroseconds`, unless that is negative.
inline int waitKilled(pid_t pid, int killAfterMicroseconds) {
  if (killAfterMicroseconds >= 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Whether two paths lie on one file system.
inline bool sameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) throw std::runtime_error("cannot stat " + a.string());
  return sa.st_dev == sb.st_dev;
}

// `folder` with what it holds moved onto a small file system of its own
// while this lives; `disk` says whether it could be mounted.
struct FolderOnSmallDisk {
  FolderOnSmallDisk(const fs::path& folder, const fs::path& scratch, const std::string& size)
      : saved(moveAside(folder, scratch / "saved")), disk(folder, size) {
    if (disk.mounted()) fs::copy(saved, folder, fs::copy_options::recursive);
  }
  fs::path saved;
  testsupport::SmallDisk disk;

 private:
  static fs::path moveAside(const fs::path& folder, const fs::path& to) {
    fs::rename(folder, to);
    fs::create_directories(folder);
    return to;
  }
};

}  // namespace pkgtest
