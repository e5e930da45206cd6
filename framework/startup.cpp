#include "startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {
void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> runOnThread(std::size_t stackSize, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

Context buildContext(const std::function<std::expected<Context, std::string>()>& make) {
  std::expected<Context, std::string> built = std::unexpected(std::string());
  auto ran = runOnThread(contextStackSize, [&] { built = make(); });
  if (!ran) fatal("unable to create thread with 8MiB stack", ran.error());
  if (!built) fatal("the generated context failed during creation", built.error());
  return std::move(*built);
}

}  // namespace framework
