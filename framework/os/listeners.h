// Whose are the listening sockets that take connections to a loopback port:
// the shell's check that the runtime server, and no other program, holds
// the port before it is handed the launch token.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace framework::os {

enum class Holder { Nobody, Server, Other };

// Nobody: no listening socket takes connections to 127.0.0.1:port. Server:
// each one is held by root or a process below it. Other: some socket is
// held by none of them (also one whose holder this process may not look
// into). Fails when the system's process or socket tables cannot be read.
std::expected<Holder, std::string> listenerHolder(std::uint16_t port, pid_t root);

}  // namespace framework::os
