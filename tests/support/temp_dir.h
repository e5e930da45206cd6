// Temporary folders for tests.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder under the system temp dir (its real path, links resolved),
// left for the caller to remove.
std::filesystem::path makeTempDir(const std::string& stem);

// A fresh folder removed with everything in it at the end of its scope.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "quorvane-test") : path_(makeTempDir(stem)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
