#include "tests/support/files.h"

#include <sodium.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
  const std::string options = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    error_ = "cannot mount a tmpfs here: " + std::string(std::strerror(errno));
}

SmallDisk::~SmallDisk() {
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> readLines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(readFile(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void writeFile(const fs::path& p, std::string_view text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void writeExecutable(const fs::path& p, std::string_view text) {
  writeFile(p, text);
  fs::permissions(p, fs::perms(0755));
}

Tally tally(const fs::path& dir) {
  Tally t;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++t.files, t.bytes += e.file_size();
  return t;
}

std::string base64(std::string_view raw) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace testsupport
