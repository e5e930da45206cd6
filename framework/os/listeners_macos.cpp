// macOS: no system-wide socket table to read; libproc lists each process's
// descriptors instead. Processes of other users cannot be looked into, so a
// listener there goes unseen.
// platform gap: written, not compiled here (macOS).
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "framework/base/expected.h"
#include "framework/os/error.h"
#include "framework/os/listeners_platform.h"

namespace framework::os::detail {

namespace {

std::expected<std::vector<pid_t>, std::string> pidList(int type, std::uint32_t arg) {
  int bytes = proc_listpids(type, arg, nullptr, 0);
  if (bytes < 0) return std::unexpected("proc_listpids: " + systemError(errno));
  // Room for processes started meanwhile.
  std::vector<pid_t> pids(std::size_t(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(type, arg, pids.data(), int(pids.size() * sizeof(pid_t)));
  if (bytes < 0) return std::unexpected("proc_listpids: " + systemError(errno));
  pids.resize(std::size_t(bytes) / sizeof(pid_t));
  std::erase(pids, 0);
  return pids;
}

bool acceptsLoopback(const in_sockinfo& in) {
  if (in.insi_vflag & INI_IPV4) {
    const std::uint32_t a = ntohl(in.insi_laddr.ina_46.i46a_addr4.s_addr);
    return a == INADDR_LOOPBACK || a == INADDR_ANY;
  }
  if (in.insi_vflag & INI_IPV6) {
    const in6_addr& a = in.insi_laddr.ina_6;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::uint32_t v4;
      std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
      v4 = ntohl(v4);
      return v4 == INADDR_LOOPBACK || v4 == INADDR_ANY;
    }
  }
  return false;
}

// The listening sockets on port among a process's descriptors, named by
// their protocol control block; nothing for a process that cannot be
// looked into or has ended.
std::vector<std::uint64_t> listenersOf(pid_t pid, std::uint16_t port) {
  int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return {};
  std::vector<proc_fdinfo> fds(std::size_t(bytes) / sizeof(proc_fdinfo) + 16);
  bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), int(fds.size() * sizeof(proc_fdinfo)));
  if (bytes <= 0) return {};
  fds.resize(std::size_t(bytes) / sizeof(proc_fdinfo));
  std::vector<std::uint64_t> found;
  for (const auto& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
    if (info.psi.soi_kind != SOCKINFO_TCP) continue;
    const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
    if (tcp.tcpsi_state != TSI_S_LISTEN) continue;
    if (ntohs(std::uint16_t(tcp.tcpsi_ini.insi_lport)) == port && acceptsLoopback(tcp.tcpsi_ini))
      found.push_back(info.psi.soi_pcb);
  }
  return found;
}

}  // namespace

std::expected<std::vector<Listener>, std::string> loopbackListeners(std::uint16_t port) {
  std::map<std::uint64_t, std::vector<pid_t>> holders;
  for (pid_t pid : TRY(pidList(PROC_ALL_PIDS, 0)))
    for (std::uint64_t socket : listenersOf(pid, port)) holders[socket].push_back(pid);
  std::vector<Listener> listeners;
  for (auto& [socket, owners] : holders) listeners.push_back({socket, std::move(owners)});
  return listeners;
}

std::expected<std::set<pid_t>, std::string> processTree(pid_t root) {
  std::set<pid_t> tree = {root};
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : TRY(pidList(PROC_PPID_ONLY, std::uint32_t(p))))
      if (tree.insert(c).second) todo.push_back(c);
  }
  return tree;
}

}  // namespace framework::os::detail
