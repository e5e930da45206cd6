#include "framework/updater/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "framework/base/names.h"
#include "framework/updater/platform.h"

namespace framework::updater {
namespace fs = std::filesystem;

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string randomPart() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

bool isFolderAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readSmallFile(int dir, std::string_view name) {
  os::Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) return std::nullopt;
  }
  return text;
}

// One working folder found stale, and locked by this clean-up while it works.
struct Stale {
  std::string kind;
  int base;
  fs::path basePath;
  std::string name;
  os::Fd fd;
};

}  // namespace

std::string workPrefix(std::string_view kind) {
  return "." + std::string(kFrameworkName) + "-" + std::string(kind) + "-";
}

std::expected<WorkFolder, std::string> WorkFolder::make(int baseDir, const fs::path& basePath,
                                                        std::string_view kind) {
  WorkFolder w;
  w.base_ = os::Fd(::fcntl(baseDir, F_DUPFD_CLOEXEC, 0));
  w.basePath_ = basePath;
  auto failed = [&] {
    return std::unexpected("could not create a working folder in " + basePath.string() + ": " +
                           lastError().message());
  };
  if (w.base() < 0) return failed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = workPrefix(kind) + randomPart();
    if (::mkdirat(w.base(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failed();
    }
    // A clean-up that took the folder first (it was not locked yet) removes
    // it; another name is tried. Where the file system has no locks the
    // folder stays unlocked, and a clean-up, unable to tell, keeps it.
    os::Fd fd(::openat(w.base(), name.c_str(), kOpenFolder));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      auto error = failed();
      (void)::unlinkat(w.base(), name.c_str(), AT_REMOVEDIR);
      return error;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    w.name_ = std::move(name);
    w.fd_ = std::move(fd);
    return w;
  }
  return std::unexpected("could not create a working folder in " + basePath.string());
}

std::error_code removeTree(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code() : lastError();
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? std::error_code() : lastError();

  int fd = ::openat(dir, name.c_str(), kOpenFolder);
  if (fd < 0) return lastError();
  // A package may hold folders without write permission for their owner.
  if ((st.st_mode & 0700) != 0700) (void)::fchmod(fd, (st.st_mode & 07777) | 0700);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  // Names first: some file systems skip entries when the folder changes
  // while it is read.
  std::vector<std::string> children;
  while (dirent* e = ::readdir(d)) {
    std::string child = e->d_name;
    if (child != "." && child != "..") children.push_back(std::move(child));
  }
  std::error_code first;
  for (const auto& child : children)
    if (auto ec = removeTree(::dirfd(d), child); ec && !first) first = ec;
  ::closedir(d);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = lastError();
  return first;
}

std::error_code renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (auto done = platform::renameExclusive(fromDir, from, toDir, to)) return *done;
  // No such flag on this file system: a check, then a plain rename.
  struct stat st;
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::make_error_code(std::errc::file_exists);
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return {};
  return lastError();
}

std::expected<void, std::string> clearLeftovers(const fs::path& bundle) {
  const fs::path at = fs::absolute(bundle).lexically_normal();
  const fs::path path = at.filename().empty() ? at.parent_path() : at;
  os::Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected("cannot open " + path.parent_path().string() + ": " + lastError().message());
  return clearLeftovers(dir.get(), path);
}

std::expected<void, std::string> clearLeftovers(int bundleDir, const fs::path& bundle) {
  const std::string bundleName = bundle.filename().string();

  // Working folders lie beside the bundle or in the temporary folder.
  struct Base {
    int fd;
    fs::path path;
  };
  std::vector<Base> bases{{bundleDir, bundle.parent_path()}};
  os::Fd tmpDir;
  std::error_code ec;
  if (fs::path tmp = fs::temp_directory_path(ec); !ec) {
    tmpDir = os::Fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat a, b;
    if (tmpDir.get() >= 0 && ::fstat(tmpDir.get(), &a) == 0 && ::fstat(bundleDir, &b) == 0 &&
        (a.st_dev != b.st_dev || a.st_ino != b.st_ino))
      bases.push_back({tmpDir.get(), tmp});
  }

  // Locked folders belong to an install still running; the others are
  // locked here so that two clean-ups never work on the same one.
  const std::string kinds[] = {"update", "aside", "stage"};
  bool live = false;
  std::vector<Stale> stale;
  for (const auto& base : bases) {
    int listFd = ::openat(base.fd, ".", kOpenFolder);
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!d) {
      if (listFd >= 0) ::close(listFd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const std::string* kind = nullptr;
      for (const auto& k : kinds)
        if (name.starts_with(workPrefix(k))) kind = &k;
      if (!kind) continue;
      struct stat st;
      if (::fstatat(base.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Another user's install is not ours to judge.
      if (st.st_uid != ::geteuid()) continue;
      os::Fd fd(::openat(base.fd, name.c_str(), kOpenFolder));
      if (fd.get() < 0) continue;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        live = true;
        continue;
      }
      stale.push_back({*kind, base.fd, base.path, name, std::move(fd)});
    }
    ::closedir(d);
  }

  auto bundleMissing = [&] {
    struct stat st;
    return ::fstatat(bundleDir, bundleName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  };
  // The folder a stale set-aside folder's bundle came from, where it holds one.
  auto asideOrigin = [&](const Stale& s) -> std::optional<std::string> {
    if (s.kind != "aside" || !isFolderAt(s.fd.get(), std::string(kAsideBundle))) return std::nullopt;
    return readSmallFile(s.fd.get(), kAsideOrigin).value_or("");
  };

  // An install killed between its two renames left the installed path
  // empty and the bundle set aside: it goes back before anything is removed.
  // The administrator's staging folder holds it as "old" (only when no
  // install runs, since that folder carries no lock of its own).
  if (bundleMissing()) {
    for (const auto& s : stale) {
      if (asideOrigin(s) == bundle.string() &&
          !renameNoReplace(s.fd.get(), std::string(kAsideBundle), bundleDir, bundleName))
        break;
      if (!live && s.kind == "stage" && s.base == bundleDir && isFolderAt(s.fd.get(), "old") &&
          !renameNoReplace(s.fd.get(), "old", bundleDir, bundleName))
        break;
    }
  }

  std::optional<std::string> failure;
  for (const auto& s : stale) {
    if (s.kind == "stage" && live) continue;
    if (auto origin = asideOrigin(s)) {
      // Never remove the only copy of a bundle: it stays while its own path
      // is empty (or, written by an older install, names no path at all).
      struct stat st;
      const bool replaced = !origin->empty() && ::lstat(origin->c_str(), &st) == 0;
      if (!replaced) {
        failure = "the bundle set aside in " + (s.basePath / s.name).string() + " was not moved back";
        continue;
      }
    }
    if (s.kind == "stage" && bundleMissing() && isFolderAt(s.fd.get(), "old")) {
      failure = "the bundle in " + (s.basePath / s.name).string() + " was not moved back";
      continue;
    }
    // The bundle before its record, as the install does.
    if (s.kind == "aside") (void)removeTree(s.fd.get(), std::string(kAsideBundle));
    if (auto rm = removeTree(s.base, s.name))
      failure = "could not remove " + (s.basePath / s.name).string() + ": " + rm.message();
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace framework::updater
