/*
 * Creates uniquely named folders with mkdtemp and removes them when their owner goes out of scope.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace testsupport {

std::filesystem::path makeTempDir(const std::string& stem, const std::filesystem::path& base) {
  const auto folder = base.empty() ? std::filesystem::temp_directory_path() : base;
  std::string pattern = (folder / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
