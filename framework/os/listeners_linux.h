// Linux: the kernel's socket tables, read by the listener check.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace framework::os {

// The inodes of the listening sockets in a /proc/net/tcp or /proc/net/tcp6
// table that take connections to 127.0.0.1:port (bound to 127.0.0.1, to any
// address, or to their IPv4-mapped forms).
std::vector<std::uint64_t> listeningInodes(std::string_view table, std::uint16_t port);

}  // namespace framework::os
