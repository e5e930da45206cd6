#include "framework/startup.h"

#include <cstdio>
#include <cstdlib>

#include "framework/os/thread.h"

namespace framework {

void fatal(std::string_view message, std::string_view error) {
  std::string line(message);
  if (!error.empty()) {
    if (!line.empty() && line.back() != ' ') line += ": ";
    line += error;
  }
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

Context buildContext(const std::function<std::expected<Context, std::string>()>& make) {
  std::expected<Context, std::string> built = std::unexpected(std::string());
  auto ran = os::runOnThread(kContextStackSize, [&] { built = make(); });
  if (!ran) fatal("unable to create thread with 8MiB stack", ran.error());
  if (!built) fatal("the generated context failed during creation", built.error());
  return std::move(*built);
}

}  // namespace framework
