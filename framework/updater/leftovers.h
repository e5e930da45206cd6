// The working folders of an install, and clearing away what an install that
// was killed midway left of them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/os/fd.h"

namespace framework::updater {

// ".weft-<kind>-": the name prefix of the updater's working folders of one
// kind ("update", "aside", "stage"), so that one left behind is recognisable.
std::string workPrefix(std::string_view kind);

// What a set-aside folder holds: the installed bundle while it is set aside,
// and the path it was taken from, written before anything is moved in.
inline constexpr std::string_view kAsideBundle = "current_app";
inline constexpr std::string_view kAsideOrigin = "origin";

// A new, empty working folder (mode 0700) under an open folder, held by this
// process while the object lives: an exclusive flock on the folder itself
// tells a clean-up in any process that an install still uses it, and the
// system drops the lock however the process ends.
class WorkFolder {
 public:
  static std::expected<WorkFolder, std::string> make(int baseDir, const std::filesystem::path& basePath,
                                                     std::string_view kind);

  int base() const { return base_.get(); }  // the folder it lies in, as opened
  int fd() const { return fd_.get(); }      // the working folder itself
  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return basePath_ / name_; }

 private:
  os::Fd base_;
  std::filesystem::path basePath_;
  std::string name_;
  os::Fd fd_;
};

// Removes `name` in the open folder `dir` with all it holds, never following
// a symbolic link out of it. Nothing there is success.
std::error_code removeTree(int dir, const std::string& name);

// Renames within or across open folders, never over something that exists.
std::error_code renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Clears what killed installs of `bundle` left beside it and in the
// temporary folder: working folders of this user that no live process
// holds are removed; where nothing stands at `bundle` and a stale set-aside
// folder holds the bundle taken from there, that bundle is moved back first.
// Fails when the bundle's folder cannot be opened or a leftover stays.
std::expected<void, std::string> clearLeftovers(const std::filesystem::path& bundle);
// The same, with the bundle's folder already open.
std::expected<void, std::string> clearLeftovers(int bundleDir, const std::filesystem::path& bundle);

}  // namespace framework::updater
