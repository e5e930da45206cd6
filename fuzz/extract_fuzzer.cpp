// libFuzzer target: unpacking an update package into a temporary folder.
// Nothing may land outside that folder, and nothing inside may be a device,
// a fifo, a set-id file, writable by group or others, or a link that leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "framework/updater/install.h"

namespace fs = std::filesystem;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// <base>/sentinel stays; <base>/into receives the package; nothing else may
// appear under <base>.
struct Scratch {
  fs::path base;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "quorvane-extract-fuzz-XXXXXX").string();
    require(::mkdtemp(t.data()) != nullptr);
    base = t;
  }
  ~Scratch() { fs::remove_all(base); }
};

void checkInside(const fs::path& base, const fs::path& into) {
  std::size_t outside = 0;
  for (auto& e : fs::directory_iterator(base)) {
    if (e.path() != into && e.path().filename() != "sentinel") ++outside;
  }
  require(outside == 0);
  struct stat st;
  require(::lstat((base / "sentinel").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4);

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(into, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    require(::lstat(it->path().c_str(), &st) == 0);
    require(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    if (!S_ISLNK(st.st_mode)) require((st.st_mode & 07022) == 0);
    if (S_ISLNK(st.st_mode)) {
      // A link resolves, lexically, to a place inside `into`.
      fs::path target = fs::read_symlink(it->path());
      require(!target.is_absolute());
      fs::path resolved = (it->path().parent_path() / target).lexically_normal();
      auto rel = resolved.lexically_relative(into);
      require(!rel.empty() && *rel.begin() != "..");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const fs::path into = scratch.base / "into";
  fs::remove_all(into);
  fs::create_directory(into);
  if (!fs::exists(scratch.base / "sentinel")) {
    FILE* f = std::fopen((scratch.base / "sentinel").c_str(), "w");
    require(f && std::fputs("keep", f) >= 0 && std::fclose(f) == 0);
  }
  const bool unpacked = framework::updater::extractPackage(std::span(data, size), into).has_value();
  checkInside(scratch.base, into);
  // A failed unpack leaves nothing behind.
  require(unpacked || fs::is_empty(into));
  return 0;
}
