// What the listener check reads from each system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

namespace framework::os::detail {

struct Listener {
  std::uint64_t id = 0;        // the socket, as the system names it
  std::vector<pid_t> holders;  // the processes with a descriptor of it
};

// The listening TCP sockets that take connections to 127.0.0.1:port (bound
// to it, to any address, or to their IPv4-mapped forms), each with the
// processes this process may look into that hold it.
std::expected<std::vector<Listener>, std::string> loopbackListeners(std::uint16_t port);

// root and every process below it.
std::expected<std::set<pid_t>, std::string> processTree(pid_t root);

}  // namespace framework::os::detail
