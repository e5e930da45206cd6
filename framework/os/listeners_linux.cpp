// Linux: the listening sockets from the kernel's tables in /proc/net, their
// holders from every process's descriptors in /proc/<pid>/fd.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "framework/base/expected.h"
#include "framework/os/error.h"
#include "framework/os/fd.h"
#include "framework/os/listeners_linux.h"
#include "framework/os/listeners_platform.h"

namespace framework::os {

namespace fs = std::filesystem;

std::vector<std::uint64_t> listeningInodes(std::string_view table, std::uint16_t port) {
  // Addresses as the kernel prints them: 32-bit words in host order, hex.
  static const std::set<std::string> accepting = {
      "0100007F", "00000000",                                             // 127.0.0.1, 0.0.0.0
      "00000000000000000000000000000000",                                 // ::
      "0000000000000000FFFF00000100007F", "0000000000000000FFFF000000000000",  // ::ffff:127.0.0.1, ::ffff:0.0.0.0
  };
  char wanted[5];
  std::snprintf(wanted, sizeof wanted, "%04X", unsigned(port));
  std::vector<std::uint64_t> inodes;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    std::string address = local.substr(0, colon);
    std::transform(address.begin(), address.end(), address.begin(), ::toupper);
    if (local.substr(colon + 1) == wanted && accepting.contains(address)) inodes.push_back(inode);
  }
  return inodes;
}

namespace detail {

namespace {

// A table of /proc/net; an empty one when it is missing and may be
// (tcp6 without IPv6).
std::expected<std::string, std::string> readTable(const char* path, bool mayBeMissing) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (mayBeMissing && errno == ENOENT) return std::string();
    return std::unexpected(std::string(path) + ": " + systemError(errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n > 0)
      text.append(buf, std::size_t(n));
    else if (errno != EINTR)
      return std::unexpected(std::string(path) + ": " + systemError(errno));
  }
}

// The processes, by the numbered folders of /proc.
std::expected<std::vector<pid_t>, std::string> allProcesses() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  if (ec) return std::unexpected("/proc: " + systemError(ec.value()));
  return pids;
}

}  // namespace

std::expected<std::vector<Listener>, std::string> loopbackListeners(std::uint16_t port) {
  std::map<std::uint64_t, std::vector<pid_t>> holders;
  for (const auto& [table, mayBeMissing] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}})
    for (auto inode : listeningInodes(TRY(readTable(table, mayBeMissing)), port)) holders[inode];
  if (holders.empty()) return {};
  const auto pids = TRY(allProcesses());
  // A process that has ended or is not this user's to look into holds nothing here.
  for (pid_t pid : pids) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code linkEc;
      const std::string target = fs::read_symlink(it->path(), linkEc).string();
      if (linkEc || !target.starts_with("socket:[")) continue;
      if (auto found = holders.find(std::strtoull(target.c_str() + 8, nullptr, 10)); found != holders.end())
        found->second.push_back(pid);
    }
  }
  std::vector<Listener> listeners;
  for (auto& [inode, owners] : holders) listeners.push_back({inode, std::move(owners)});
  return listeners;
}

std::expected<std::set<pid_t>, std::string> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : TRY(allProcesses())) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ppid ...", where comm may hold anything.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, pid);
  }
  std::set<pid_t> tree = {root};
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  return tree;
}

}  // namespace detail

}  // namespace framework::os
