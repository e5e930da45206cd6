#include "framework/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <iterator>
#include <memory>
#include <optional>

#include "framework/base/expected.h"
#include "framework/os/bundle.h"
#include "framework/os/bundle_info.h"
#include "framework/os/spawn.h"
#include "framework/base/names.h"
#include "framework/os/fd.h"
#include "framework/updater/leftovers.h"

namespace framework::updater {
namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::unexpected<std::string> archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return std::unexpected(std::string(what) + (msg ? ": " + std::string(msg) : std::string()));
}

// An entry's path inside the extraction folder: without its first component,
// "." components dropped. Absolute paths and ".." are refused outright.
std::expected<fs::path, std::string> strippedPath(std::string_view name) {
  if (name.starts_with('/')) return std::unexpected("absolute path in package: " + std::string(name));
  fs::path out;
  bool first = true;
  while (!name.empty()) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("\"..\" in package path");
    if (first) { first = false; continue; }
    out /= std::string(part);
  }
  return out;
}

// True when a component from `root` down to `rel` (the last one only when
// `includeLast`) is a symbolic link already on disk.
bool throughSymlink(const fs::path& root, const fs::path& rel, bool includeLast) {
  fs::path at = root;
  auto end = rel.end();
  if (!includeLast && rel.begin() != end) --end;
  for (auto it = rel.begin(); it != end; ++it) {
    at /= *it;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return false;  // nothing further exists yet
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Whether a symbolic link at `rel` (inside the extraction folder) whose text
// is `target` names something inside that folder, read lexically.
bool linkStaysInside(const fs::path& rel, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::ptrdiff_t depth = std::distance(rel.begin(), rel.end()) - 1;  // the link's folder
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

// The exit status of args[0] (looked up on PATH) run to its end; -1 when it
// could not start or did not exit on its own.
int runAndWait(const std::vector<std::string>& args) {
  auto status = os::spawnAndWait({.program = args.front(), .args = args});
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::error_code renamePlaces(const Place& from, const Place& to) {
  if (::renameat(from.dir, from.name.c_str(), to.dir, to.name.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

// Renames only work within one file system; when the system temporary folder
// lies elsewhere (tmpfs on Linux) the working folders go beside the bundle,
// falling back to the temporary folder when that cannot be written.
struct WorkBase {
  int fd;
  fs::path path;
};
std::vector<WorkBase> workBases(int bundleDir, const fs::path& bundleParent, os::Fd& tmpDir) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) tmpDir = os::Fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tmpDir.get() < 0) return {{bundleDir, bundleParent}};
  struct stat a, b;
  if (::fstat(tmpDir.get(), &a) == 0 && ::fstat(bundleDir, &b) == 0 && a.st_dev != b.st_dev)
    return {{bundleDir, bundleParent}, {tmpDir.get(), tmp}};
  return {{tmpDir.get(), tmp}};
}

std::expected<WorkFolder, std::string> makeWorkFolderIn(const std::vector<WorkBase>& bases, std::string_view kind) {
  std::expected<WorkFolder, std::string> made = std::unexpected("no working folder");
  for (auto& base : bases)
    if ((made = WorkFolder::make(base.fd, base.path, kind))) break;
  return made;
}

// The working folders of one install, removed when it ends (the set-aside
// one kept when it holds the only copy of the bundle). Each stays locked
// until it is gone.
struct InstallFolders {
  std::optional<WorkFolder> aside, update;
  bool keepAside = false;
  ~InstallFolders() {
    if (update) (void)removeTree(update->base(), update->name());
    if (aside && !keepAside) {
      // The set-aside bundle before the record of its origin, so that a kill
      // midway never leaves part of a bundle that a clean-up cannot place.
      (void)removeTree(aside->fd(), std::string(kAsideBundle));
      (void)removeTree(aside->base(), aside->name());
    }
  }
};

}  // namespace

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string appleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> adminArgv(const std::string& command) {
#ifdef __APPLE__
  return {"/usr/bin/osascript", "-e",
          "do shell script " + appleScriptString(command) + " with administrator privileges"};
#else
  return {"pkexec", "/bin/sh", "-c", command};
#endif
}

AdminRunner systemAdminRunner(MainThreadDispatch dispatch) {
  return [dispatch](const std::string& command) -> std::expected<void, std::string> {
    auto job = [argv = adminArgv(command)] { return runAndWait(argv); };
    int status;
    if (dispatch) {
      std::promise<int> done;
      auto result = done.get_future();
      dispatch([&] { done.set_value(job()); });
      status = result.get();
    } else {
      status = job();
    }
    if (status != 0) return std::unexpected("administrator command failed");
    return {};
  };
}

std::string adminMoveCommand(const fs::path& bundle, const fs::path& extracted, unsigned owner, unsigned group) {
  const auto b = shellQuote(bundle.string());
  const auto e = shellQuote(extracted.string());
  const auto stage = shellQuote((bundle.parent_path() / (workPrefix("stage") + "XXXXXX")).string());
  const auto absent = "[ ! -e " + b + " ] && [ ! -L " + b + " ]";
  // The copy lands in a folder only the administrator can reach, so the
  // user who extracted the package holds nothing of what ends up installed.
  // Links are left alone: chown -h changes the link, find skips them.
  return "s=$(mktemp -d " + stage + ") || exit 1\n"
         "cp -pR " + e + " \"$s/new\" && chown -R -h " + std::to_string(owner) + ":" + std::to_string(group) +
         " \"$s/new\" && find \"$s/new\" ! -type l -exec chmod go-w {} + || { rm -rf \"$s\"; exit 1; }\n"
         "mv -f " + b + " \"$s/old\" || { rm -rf \"$s\"; exit 1; }\n"
         "if " + absent + " && mv -f \"$s/new\" " + b + "; then rm -rf \"$s\"; exit 0; fi\n"
         "if " + absent + " && mv -f \"$s/old\" " + b + "; then rm -rf \"$s\"; fi\n"
         "exit 1\n";
}

std::error_code exchangePaths(const Place& a, const Place& b) {
#if defined(__APPLE__)
  if (::renameatx_np(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_SWAP) == 0) return {};
  return {errno, std::generic_category()};
#elif defined(__linux__)
  if (::renameat2(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_EXCHANGE) == 0) return {};
  return {errno, std::generic_category()};
#else
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::expected<void, std::string> extractPackage(std::span<const std::uint8_t> package,
                                                const fs::path& into) {
  std::error_code ec;
  // libarchive's symlink guard walks the whole target path, so the folder
  // itself must be free of links (macOS: /var -> /private/var).
  fs::path root = fs::canonical(into, ec);
  if (ec) return std::unexpected("extraction folder: " + ec.message());

  ReadArchive in(archive_read_new(), archive_read_free);
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return std::unexpected("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Targets are absolute (the folder joined with the entry's path), so the
  // absolute-path rule is applied to entry names before joining instead.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return archiveError(in.get(), "package");

  std::optional<timespec> rootTime;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(in.get(), "package");
    if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
      return std::unexpected("package is not gzip-compressed");

    const char* name = archive_entry_pathname(entry);
    if (!name) return std::unexpected("package entry without a name");
    const fs::path rel = TRY(strippedPath(name));
    if (rel.empty()) {
      // The top folder itself: its mode and time go to the extraction folder.
      if (archive_entry_filetype(entry) != AE_IFDIR) continue;
      if (archive_entry_mtime_is_set(entry))
        rootTime = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    } else if (throughSymlink(root, rel, false)) {
      return std::unexpected("package path through a symbolic link: " + std::string(name));
    }

    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (!hardlink && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
      return std::unexpected("package entry of a kind that a bundle does not hold: " + std::string(name));
    if (!hardlink && type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(rel, target))
        return std::unexpected("symbolic link out of the package: " + std::string(name));
    }

    if (const char* link = hardlink) {
      const fs::path linkRel = TRY(strippedPath(link));
      // macOS link() follows a final symbolic link, so that is refused too.
      if (linkRel.empty() || throughSymlink(root, linkRel, true))
        return std::unexpected("hard link outside the package: " + std::string(link));
      archive_entry_set_hardlink(entry, (root / linkRel).c_str());
    }

    archive_entry_set_pathname(entry, (root / rel).c_str());
    // No set-id, sticky, or group and other write bits.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return archiveError(out.get(), "unpacking " + std::string(name));
    if (archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          return archiveError(out.get(), "unpacking " + std::string(name));
      if (r != ARCHIVE_EOF) return archiveError(in.get(), "package");
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return archiveError(out.get(), "unpacking " + std::string(name));
  }
  // Closing applies the deferred folder modes and times.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archiveError(out.get(), "unpacking");
  // Folders that no entry named were made under the process's file-creation
  // mask, which may allow group or other writes.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022) != 0 &&
        ::chmod(it->path().c_str(), st.st_mode & 0755) != 0)
      return std::unexpected("unpacking: " + std::generic_category().message(errno));
  }
  if (ec) return std::unexpected("unpacking: " + ec.message());
  // libarchive leaves the time of a folder that already existed alone.
  if (rootTime) {
    const timespec times[2] = {{0, UTIME_OMIT}, *rootTime};
    if (::utimensat(AT_FDCWD, root.c_str(), times, 0) != 0)
      return std::unexpected("unpacking: " + std::generic_category().message(errno));
  }
  return {};
}

std::expected<void, std::string> checkNewBundle(const fs::path& bundle, const SemVer& version) {
  const auto info = TRY(withContext(os::readBundleInfo(bundle), "the package holds no readable bundle: "));
  if (!info.shortVersion) return std::unexpected("the package's Info.plist names no CFBundleShortVersionString");
  auto held = SemVer::parse(*info.shortVersion);
  if (!held || *held != version)
    return std::unexpected("the package holds version " + *info.shortVersion + ", not " + version.text());
  const std::string name = info.executable.value_or("");
  if (!os::isPlainFileName(name))
    return std::unexpected("the package's Info.plist names no usable CFBundleExecutable");
  struct stat st;
  if (::lstat((bundle / "Contents/MacOS" / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return std::unexpected("the package's executable " + name + " is not an executable file in Contents/MacOS");
  return {};
}

std::expected<void, std::string> installPackage(std::span<const std::uint8_t> package,
                                                const fs::path& bundlePath, const SemVer& version,
                                                const InstallOptions& options) {
  PathOperation rename = options.rename ? options.rename : renamePlaces;
  PathOperation exchange = options.exchange ? options.exchange : PathOperation(
      [](const Place& a, const Place& b) { return exchangePaths(a, b); });
  auto reached = [&](std::string_view step) {
    if (options.reached) options.reached(step);
  };
  fs::path bundle = fs::absolute(bundlePath).lexically_normal();
  if (bundle.filename().empty()) bundle = bundle.parent_path();  // a trailing "/"
  if (bundle == bundle.root_path()) return std::unexpected("no bundle path: " + bundlePath.string());
  const fs::path parent = bundle.parent_path();
  // Every step works in the bundle's folder as opened here, wherever it is
  // moved or whatever takes its path meanwhile.
  os::Fd parentDir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentDir.get() < 0) return std::unexpected("no installed bundle folder at " + bundle.string());
  const Place installedPlace{parentDir.get(), bundle.filename().string(), bundle};

  // What an earlier install left (a killed one may have left the bundle set aside).
  (void)clearLeftovers(parentDir.get(), bundle);
  struct stat installed;
  if (::fstatat(parentDir.get(), installedPlace.name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(installed.st_mode))
    return std::unexpected("no installed bundle folder at " + bundle.string());

  os::Fd tmpDir;
  const auto bases = workBases(parentDir.get(), parent, tmpDir);
  InstallFolders work;
  const WorkFolder& aside = *(work.aside = TRY(makeWorkFolderIn(bases, "aside")));
  {
    // Where the bundle came from, so that a later clean-up can put it back.
    os::Fd origin(::openat(aside.fd(), std::string(kAsideOrigin).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string text = bundle.string();
    if (origin.get() < 0 || ::write(origin.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return std::unexpected("could not write in the working folder " + aside.path().string());
  }
  const WorkFolder& extracted = *(work.update = TRY(makeWorkFolderIn(bases, "update")));

  TRY(extractPackage(package, extracted.path()));
  reached("extracted");
  // Nothing at the installed path changes unless this is the announced release.
  TRY(checkNewBundle(extracted.path(), version));
  reached("checked");

  // One step where the system has it: the installed path never stands empty,
  // and the old bundle leaves with the extraction folder.
  const Place newBundle{extracted.base(), extracted.name(), extracted.path()};
  std::error_code ec = exchange(newBundle, installedPlace);
  if (ec == std::errc::not_supported || ec == std::errc::function_not_supported ||
      ec == std::errc::invalid_argument) {
    const Place oldBundle{aside.fd(), std::string(kAsideBundle), aside.path() / kAsideBundle};
    ec = rename(installedPlace, oldBundle);
    if (!ec) {
      reached("set aside");
      if (auto moved = rename(newBundle, installedPlace)) {
        // Never leave the installed path empty: the old bundle goes back.
        if (auto back = rename(oldBundle, installedPlace)) {
          work.keepAside = true;  // the only copy left
          return std::unexpected("could not move the new app into place (" + moved.message() +
                                 ") nor the old one back (" + back.message() + "); it is at " +
                                 oldBundle.path.string());
        }
        return std::unexpected("could not move the new app into place: " + moved.message());
      }
    }
  }
  if (!ec) {
    reached("swapped");
  } else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
             // Working folders on another file system because the bundle's
             // folder is not writable: a rename there would be denied too.
             (ec == std::errc::cross_device_link && ::faccessat(parentDir.get(), ".", W_OK, 0) != 0)) {
    auto admin = options.admin ? options.admin : systemAdminRunner();
    if (!admin(adminMoveCommand(bundle, extracted.path(), installed.st_uid, installed.st_gid)))
      return std::unexpected(std::string(kAdminMoveFailed));
    reached("swapped");
  } else {
    return std::unexpected("could not move the installed app aside: " + ec.message());
  }

  // Finder and Launch Services notice a bundle by its new time.
  (void)::utimensat(parentDir.get(), installedPlace.name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  reached("touched");
  return {};
}

}  // namespace framework::updater
