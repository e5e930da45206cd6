#include "framework/os/listeners.h"

#include <algorithm>

#include "framework/base/expected.h"
#include "framework/os/listeners_platform.h"

namespace framework::os {

std::expected<Holder, std::string> listenerHolder(std::uint16_t port, pid_t root) {
  const auto listeners = TRY(detail::loopbackListeners(port));
  if (listeners.empty()) return Holder::Nobody;
  const auto tree = TRY(detail::processTree(root));
  const bool ours = std::ranges::all_of(listeners, [&](const detail::Listener& listener) {
    return std::ranges::any_of(listener.holders, [&](pid_t pid) { return tree.contains(pid); });
  });
  return ours ? Holder::Server : Holder::Other;
}

}  // namespace framework::os
