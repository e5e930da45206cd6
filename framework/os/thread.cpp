#include "framework/os/thread.h"

#include <pthread.h>

#include <cstring>

namespace framework::os {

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

}  // namespace framework::os
