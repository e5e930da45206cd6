// Reading and writing whole files in tests, and the Base64 text form that
// keys and signatures take in settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);
// Its lines, without their line feeds.
std::vector<std::string> readLines(const std::filesystem::path& p);

// Makes the parent folders, then writes `text` (mode 0755 for
// writeExecutable).
void writeFile(const std::filesystem::path& p, std::string_view text);
void writeExecutable(const std::filesystem::path& p, std::string_view text);

// How many regular files are under a folder, and their bytes together.
struct Tally {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  bool operator==(const Tally&) const = default;
};
Tally tally(const std::filesystem::path& dir);

// A tmpfs of `size` (as mount takes it: "512k", "48m") on `at` while the
// value lives: a full disk made on purpose. Mounting needs root, so a test
// asks mounted() and skips with error() otherwise.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

// Standard Base64 with padding.
std::string base64(std::string_view raw);

}  // namespace testsupport
