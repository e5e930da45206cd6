// The updater's calls that differ per system, defined once in <name>_linux.cpp
// and once in <name>_macos.cpp (CMakeLists.txt chooses); private to the updater.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace framework::updater::platform {

// http: a response body's block was allocated or moved to `data`, `capacity`
// bytes long.
void bodyAllocated(char* data, std::size_t capacity);
// http: the body is about to be written up to `end`; `backed` bytes from the
// start are already backed by memory. Returns how many are now.
std::size_t bodyGrowing(char* data, std::size_t capacity, std::size_t backed, std::size_t end);

// install: the tools the administrator's command lists a tree with.
struct ListingTools {
  std::string stat;  // "stat" and its format option
  std::string mode;  // its format for the permission bits in octal
  std::string name;  // and for the name
  std::string sha;   // a command printing the SHA-256 of files or its input
};
ListingTools listingTools();

// install: whether the open file is a program this system and processor run.
bool nativeProgram(int fd);

// leftovers: a rename that never replaces; nothing when the file system has
// no such rename, so the caller falls back.
std::optional<std::error_code> renameExclusive(int fromDir, const std::string& from, int toDir,
                                               const std::string& to);

// The executable-format readers nativeProgram uses, the same everywhere
// (install.cpp).

// The first `n` bytes of `fd` from `offset`; fewer where it ends.
std::vector<std::uint8_t> readAt(int fd, std::uint64_t offset, std::size_t n);
// An ELF executable or position-independent executable of `elfClass`
// (1: 32-bit, 2: 64-bit), `byteOrder` (1: little, 2: big endian) and
// processor `machine`.
bool elfFor(int fd, unsigned elfClass, unsigned byteOrder, unsigned machine);
// A Mach-O executable for `cpuType`, alone or as one slice of a universal
// ("fat") file.
bool machoFor(int fd, std::uint32_t cpuType);

}  // namespace framework::updater::platform
