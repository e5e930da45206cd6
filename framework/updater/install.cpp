#include "framework/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "framework/base/expected.h"
#include "framework/os/bundle.h"
#include "framework/os/bundle_info.h"
#include "framework/os/spawn.h"
#include "framework/base/names.h"
#include "framework/os/fd.h"
#include "framework/updater/leftovers.h"
#include "framework/updater/platform.h"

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
  os::SpawnOptions options;
  options.program = args.front();
  options.args = args;
  auto status = os::spawnAndWait(options);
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

namespace {

// One line per entry of an unpacked tree, in the form the administrator
// command prints for its copy: "d MODE ./path", "f MODE ./path",
// "SHA256  ./path" and "l ./path TARGET", modes in octal.
struct TreeNode {
  char kind;  // 'd', 'f', 'l'
  unsigned mode = 0;
  std::string text;  // a file's SHA-256 in hex, a link's target
};

std::expected<ReadArchive, std::string> openPackage(std::span<const std::uint8_t> package) {
  ReadArchive in(archive_read_new(), archive_read_free);
  if (!in) return std::unexpected("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return archiveError(in.get(), "package");
  return in;
}

std::string sha256Hex(crypto_hash_sha256_state& state) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, hash);
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

}  // namespace

std::expected<std::string, std::string> packageDigest(std::span<const std::uint8_t> package) {
  if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");
  std::map<std::string, TreeNode> tree{{".", {'d', 0755, {}}}};
  // What unpack() does to the path of an entry: anything beneath it goes.
  auto replace = [&](const std::string& key, TreeNode node) {
    auto it = tree.lower_bound(key);
    while (it != tree.end() && (it->first == key || it->first.starts_with(key + "/"))) it = tree.erase(it);
    tree.emplace(key, std::move(node));
  };
  auto refuse = [](std::string_view name) {
    return std::unexpected("the package cannot be checked for the administrator step: " + std::string(name));
  };

  ReadArchive in = TRY(openPackage(package));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(in.get(), "package");
    const char* pathname = archive_entry_pathname(entry);
    if (!pathname) return std::unexpected("package entry without a name");
    const std::string name = pathname;
    // The listing is one entry per line.
    if (name.find('\n') != std::string::npos) return refuse(name);
    const fs::path rel = TRY(strippedPath(name));
    const auto type = archive_entry_filetype(entry);
    const unsigned mode = archive_entry_perm(entry) & 0755;
    if (rel.empty()) {
      if (type == AE_IFDIR) tree["."].mode = mode;
      continue;
    }
    std::string key = ".";
    for (auto it = rel.begin(), last = std::prev(rel.end()); it != last; ++it) {
      key += "/" + it->string();
      auto at = tree.find(key);
      if (at == tree.end()) tree.emplace(key, TreeNode{'d', 0755, {}});
      else if (at->second.kind != 'd') return refuse(name);
    }
    key += "/" + rel.filename().string();

    if (const char* link = archive_entry_hardlink(entry)) {
      const fs::path target = TRY(strippedPath(link));
      auto at = tree.find("./" + target.generic_string());
      if (at == tree.end() || at->second.kind != 'f') return refuse(name);
      replace(key, at->second);
    } else if (type == AE_IFDIR) {
      auto at = tree.find(key);
      if (at != tree.end() && at->second.kind == 'd') at->second.mode = mode;
      else replace(key, {'d', mode, {}});
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || std::string_view(target).find('\n') != std::string_view::npos) return refuse(name);
      replace(key, {'l', 0, target});
    } else if (type == AE_IFREG) {
      crypto_hash_sha256_state state;
      crypto_hash_sha256_init(&state);
      const void* buf;
      size_t got;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &buf, &got, &offset)) == ARCHIVE_OK)
        crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(buf), got);
      if (r != ARCHIVE_EOF) return archiveError(in.get(), "package");
      replace(key, {'f', mode, sha256Hex(state)});
    } else {
      return refuse(name);
    }
  }

  std::vector<std::string> lines;
  for (const auto& [path, node] : tree) {
    if (node.kind == 'd') lines.push_back("d " + octal(node.mode) + " " + path);
    if (node.kind == 'f') {
      lines.push_back("f " + octal(node.mode) + " " + path);
      lines.push_back(node.text + "  " + path);
    }
    if (node.kind == 'l') lines.push_back("l " + path + " " + node.text);
  }
  std::sort(lines.begin(), lines.end());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (auto& line : lines) {
    line += '\n';
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(line.data()), line.size());
  }
  return sha256Hex(state);
}

std::string adminMoveCommand(const fs::path& bundle, const fs::path& extracted, std::string_view digest,
                             unsigned owner, unsigned group) {
  // The folder as the system resolves it: the command checks that it works
  // in that very folder, then names everything relative to it.
  std::error_code ec;
  fs::path parent = fs::canonical(bundle.parent_path(), ec);
  if (ec) parent = bundle.parent_path();
  const auto p = shellQuote(parent.string());
  const auto n = shellQuote("../" + bundle.filename().string());
  const auto e = shellQuote(extracted.string());
  const auto stage = shellQuote("./" + workPrefix("stage") + "XXXXXX");
  const auto absent = "[ ! -e " + n + " ] && [ ! -L " + n + " ]";
  const auto [stat, mode, name, sha] = platform::listingTools();
  // Each entry of the copy as packageDigest() lists it.
  const std::string listing =
      "find . -type d -exec " + stat + " 'd " + mode + " " + name + "' {} +; "
      "find . -type f -exec " + stat + " 'f " + mode + " " + name + "' {} +; "
      "find . -type f -exec " + sha + " {} +; "
      "find . -type l -exec sh -c 'for l do printf \"l %s %s\\n\" \"$l\" \"$(readlink \"$l\")\"; done' sh {} +; "
      "find . ! -type d ! -type f ! -type l -print";
  // The user who unpacked the package may change what they own until the
  // moment root copies it: so root copies into a folder only it can reach,
  // then installs the copy only if it is, entry for entry, the tree the
  // verified package unpacks to. The renames stay in that folder and its
  // parent, whatever later becomes of their paths. Links are left alone:
  // chown -h changes the link, find skips them.
  return "cd -P " + p + " && [ \"$(pwd -P)\" = " + p + " ] || exit 1\n"
         "s=$(mktemp -d " + stage + ") && cd -P \"$s\" || exit 1\n"
         "gone() { cd -P .. && rm -rf \"$s\"; }\n"
         "cp -pR " + e + " new && [ -d new ] && [ ! -L new ] && chown -R -h " + std::to_string(owner) + ":" +
         std::to_string(group) + " new && find new ! -type l -exec chmod go-w,ug-s {} + || { gone; exit 1; }\n"
         "nl='\n'\n"
         "[ -z \"$(find new -name \"*$nl*\" -print -o -type l -lname \"*$nl*\" -print)\" ] || { gone; exit 1; }\n"
         "d=$(cd new && { " + listing + "; } | LC_ALL=C sort | " + sha + ") && [ \"${d%% *}\" = " +
         shellQuote(digest) + " ] || { gone; exit 1; }\n"
         "mv -f " + n + " old || { gone; exit 1; }\n"
         "if " + absent + " && mv -f new " + n + "; then gone; exit 0; fi\n"
         "if " + absent + " && mv -f old " + n + "; then gone; fi\n"
         "exit 1\n";
}

namespace {

// Room left free beyond what a package needs, so that an update never fills
// the disk the system and the app still write to.
constexpr std::uint64_t kSpareBytes = 16 << 20;
constexpr std::uint64_t kSpareInodes = 64;

struct Footprint {
  std::uint64_t entries = 0;
  std::uint64_t blocks = 0;  // of the staging file system
};

// What the package takes once unpacked, from its headers alone, so that a
// package too big for the limits or for the disk fails before anything is
// written.
std::expected<Footprint, std::string> footprint(std::span<const std::uint8_t> package, std::uint64_t block) {
  ReadArchive in = TRY(openPackage(package));
  Footprint f;
  std::uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(in.get(), "package");
    if (++f.entries > kMaxPackageEntries)
      return std::unexpected("the package holds more than " + std::to_string(kMaxPackageEntries) + " entries");
    const std::uint64_t size = std::max<la_int64_t>(archive_entry_size(entry), 0);
    if (size > maxUnpackedBytes() - bytes)
      return std::unexpected("the package unpacks to more than " + std::to_string(maxUnpackedBytes()) + " bytes");
    bytes += size;
    f.blocks += size == 0 ? 1 : (size + block - 1) / block;
  }
  return f;
}

// Free space and inodes of the file system under `root` for `package`.
std::expected<void, std::string> roomFor(std::span<const std::uint8_t> package, const fs::path& root) {
  struct statvfs vfs;
  if (::statvfs(root.c_str(), &vfs) != 0)
    return std::unexpected("free space of " + root.string() + ": " + std::generic_category().message(errno));
  const std::uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const Footprint f = TRY(footprint(package, block ? block : 512));
  const std::uint64_t need = f.blocks * block + kSpareBytes, free = std::uint64_t(vfs.f_bavail) * block;
  if (need > free)
    return std::unexpected("not enough free space to unpack the update in " + root.string() + ": " +
                           std::to_string(need >> 20) + " MiB needed, " + std::to_string(free >> 20) +
                           " MiB free");
  // Some file systems (btrfs) report no inode count at all.
  if (vfs.f_files != 0 && f.entries + kSpareInodes > vfs.f_favail)
    return std::unexpected("not enough free inodes to unpack the update in " + root.string());
  return {};
}

// Makes the folders on the way to `rel` that do not exist yet, 0755 whatever
// the process's file-creation mask, so the unpacked tree is the same for
// every user.
std::expected<void, std::string> makeParents(const fs::path& root, const fs::path& rel, const std::string& name) {
  fs::path at = root;
  for (auto it = rel.begin(), last = std::prev(rel.end()); it != last; ++it) {
    at /= *it;
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected("package path through a file: " + name);
    } else if (::mkdir(at.c_str(), 0755) != 0 || ::chmod(at.c_str(), 0755) != 0) {
      return std::unexpected("unpacking " + name + ": " + std::generic_category().message(errno));
    }
  }
  return {};
}

std::expected<void, std::string> unpack(std::span<const std::uint8_t> package, const fs::path& root) {
  ReadArchive in = TRY(openPackage(package));
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  if (!out) return std::unexpected("out of memory");
  // Targets are absolute (the folder joined with the entry's path), so the
  // absolute-path rule is applied to entry names before joining instead.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // A package without a top-folder entry still installs a bundle that every
  // user may open.
  if (::chmod(root.c_str(), 0755) != 0)
    return std::unexpected("unpacking: " + std::generic_category().message(errno));

  std::optional<timespec> rootTime;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(in.get(), "package");
    if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
      return std::unexpected("package is not gzip-compressed");

    // Copied: the entry's own texts are replaced below.
    const char* pathname = archive_entry_pathname(entry);
    if (!pathname) return std::unexpected("package entry without a name");
    const std::string name = pathname;
    const fs::path rel = TRY(strippedPath(name));
    if (rel.empty()) {
      // The top folder itself: its mode and time go to the extraction folder.
      if (archive_entry_filetype(entry) != AE_IFDIR) continue;
      if (archive_entry_mtime_is_set(entry))
        rootTime = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    } else if (throughSymlink(root, rel, false)) {
      return std::unexpected("package path through a symbolic link: " + name);
    }

    const std::optional<std::string> hardlink =
        archive_entry_hardlink(entry) ? std::optional<std::string>(archive_entry_hardlink(entry)) : std::nullopt;
    const auto type = archive_entry_filetype(entry);
    if (!hardlink && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
      return std::unexpected("package entry of a kind that a bundle does not hold: " + name);
    if (!hardlink && type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(rel, target))
        return std::unexpected("symbolic link out of the package: " + name);
    }

    if (hardlink) {
      const fs::path linkRel = TRY(strippedPath(*hardlink));
      // macOS link() follows a final symbolic link, so that is refused too.
      if (linkRel.empty() || throughSymlink(root, linkRel, true))
        return std::unexpected("hard link outside the package: " + *hardlink);
      archive_entry_set_hardlink(entry, (root / linkRel).c_str());
    }
    if (!rel.empty()) TRY(makeParents(root, rel, name));

    archive_entry_set_pathname(entry, (root / rel).c_str());
    // No set-id, sticky, or group and other write bits.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

    // libarchive reports a failed write(2) as a warning and then pads the
    // file to its size with zeros: anything short of OK fails the unpack.
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return archiveError(out.get(), "unpacking " + name);
    const la_int64_t size = archive_entry_size(entry);
    if (size > 0) {
      const void* buf;
      size_t got;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &buf, &got, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out.get(), buf, got, offset) != ARCHIVE_OK)
          return archiveError(out.get(), "unpacking " + name);
      if (r != ARCHIVE_EOF) return archiveError(in.get(), "package");
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return archiveError(out.get(), "unpacking " + name);
    if (!hardlink && type == AE_IFREG) {
      struct stat st;
      if (::lstat((root / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size)
        return std::unexpected("unpacking " + name + ": the file on disk is not " + std::to_string(size) +
                               " bytes long");
    }
  }
  // Closing applies the deferred folder modes and times.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archiveError(out.get(), "unpacking");
  // Whoever made a folder, it must not let group or others write.
  std::error_code ec;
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

}  // namespace

std::uint64_t maxUnpackedBytes() { return UPDATER_MAX_UNPACKED; }

std::expected<void, std::string> extractPackage(std::span<const std::uint8_t> package,
                                                const fs::path& into) {
  std::error_code ec;
  // libarchive's symlink guard walks the whole target path, so the folder
  // itself must be free of links (macOS: /var -> /private/var).
  fs::path root = fs::canonical(into, ec);
  if (ec) return std::unexpected("extraction folder: " + ec.message());
  TRY(roomFor(package, root));
  auto unpacked = unpack(package, root);
  if (!unpacked) {
    // Nothing of a failed unpack stays.
    std::vector<fs::path> made;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      made.push_back(it->path());
    for (auto& p : made) fs::remove_all(p, ec);
  }
  return unpacked;
}

namespace {

std::uint32_t little32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint32_t big32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint64_t big64(const std::uint8_t* p) { return std::uint64_t(big32(p)) << 32 | big32(p + 4); }

}  // namespace

// The executable formats are read the same everywhere; which one this
// system runs, platform::nativeProgram says.
namespace platform {

std::vector<std::uint8_t> readAt(int fd, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

bool elfFor(int fd, unsigned elfClass, unsigned byteOrder, unsigned machine) {
  const auto h = readAt(fd, 0, 20);
  if (h.size() < 20 || std::memcmp(h.data(), "\x7f" "ELF", 4) != 0 || h[4] != elfClass || h[5] != byteOrder)
    return false;
  auto half = [&](std::size_t at) { return byteOrder == 1 ? h[at] | h[at + 1] << 8 : h[at] << 8 | h[at + 1]; };
  const unsigned type = half(16);
  return (type == 2 || type == 3) && unsigned(half(18)) == machine;  // ET_EXEC, ET_DYN
}

// Mach-O headers are in the processor's order, little endian on every Mac
// processor; fat headers are big endian.
bool machoFor(int fd, std::uint32_t cpuType) {
  auto thinAt = [&](std::uint64_t offset) {
    const auto h = readAt(fd, offset, 16);
    return h.size() == 16 && (little32(h.data()) == 0xfeedfacf || little32(h.data()) == 0xfeedface) &&
           little32(h.data() + 4) == cpuType && little32(h.data() + 12) == 2;  // MH_EXECUTE
  };
  const auto h = readAt(fd, 0, 8);
  if (h.size() < 8) return false;
  const std::uint32_t magic = big32(h.data());
  if (magic != 0xcafebabe && magic != 0xcafebabf) return thinAt(0);
  const bool wide = magic == 0xcafebabf;
  const std::size_t each = wide ? 32 : 20;
  const std::uint32_t count = big32(h.data() + 4);
  if (count == 0 || count > 32) return false;  // Java class files share the magic
  const auto arches = readAt(fd, 8, count * each);
  if (arches.size() != count * each) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* a = arches.data() + i * each;
    if (big32(a) != cpuType) continue;
    const std::uint64_t offset = wide ? big64(a + 8) : big32(a + 8);
    if (thinAt(offset)) return true;
  }
  return false;
}

}  // namespace platform

namespace {

// Whether this machine can start `file`: a native executable of this system
// and processor (a package for another machine must not replace a working
// app).
bool runsHere(const fs::path& file) {
  const os::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.get() >= 0 && platform::nativeProgram(fd.get());
}

}  // namespace

std::expected<void, std::string> checkNewBundle(const fs::path& bundle, const SemVer& version) {
  const auto info = TRY(withContext(os::readBundleInfo(bundle), "the package holds no readable bundle: "));
  if (!info.shortVersion) return std::unexpected("the package's Info.plist names no CFBundleShortVersionString");
  auto held = SemVer::parse(*info.shortVersion);
  if (!held || *held != version)
    return std::unexpected("the package holds version " + *info.shortVersion + ", not " + version.text());
  const std::string name = info.executable.value_or("");
  if (!os::isPlainFileName(name))
    return std::unexpected("the package's Info.plist names no usable CFBundleExecutable");
  const fs::path executable = bundle / "Contents/MacOS" / name;
  struct stat st;
  if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return std::unexpected("the package's executable " + name + " is not an executable file in Contents/MacOS");
  if (!runsHere(executable))
    return std::unexpected("the package's executable " + name + " is not a program for this system and processor");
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
    // What root may install, from the verified bytes rather than the disk.
    const std::string digest = TRY(packageDigest(package));
    if (!admin(adminMoveCommand(bundle, extracted.path(), digest, installed.st_uid, installed.st_gid)))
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
