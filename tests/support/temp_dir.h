// Temporary folders for tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace testsupport {

// A fresh folder under base (default: the system temp dir), its real path
// with links resolved, left for the caller to remove.
std::filesystem::path makeTempDir(const std::string& stem, const std::filesystem::path& base = {});

// A fresh folder removed with everything in it at the end of its scope.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "quorvane-test") : path_(makeTempDir(stem)) {}
  // A fresh folder inside base, for a test that needs a given file system.
  static TempDir in(const std::filesystem::path& base, const std::string& stem = "quorvane-test") {
    return TempDir(Made{makeTempDir(stem, base)});
  }
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  struct Made {
    std::filesystem::path path;
  };
  explicit TempDir(Made made) : path_(std::move(made.path)) {}
  std::filesystem::path path_;
};

}  // namespace testsupport
