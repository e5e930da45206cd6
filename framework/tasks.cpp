#include "framework/tasks.h"

#include <thread>

namespace framework {

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // An idle worker that was woken but has not yet taken its task still
  // counts as idle, so the queue's length is what tells.
  if (queue_.size() > idle_ && workers_ < maxWorkers_) {
    ++workers_;
    std::thread([this] { work(); }).detach();
  }
  ready_.notify_one();
}

std::size_t TaskRuntime::idleWorkers() {
  std::lock_guard lock(mutex_);
  return idle_;
}

void TaskRuntime::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A detached task has nobody to report to.
    }
    lock.lock();
  }
}

TaskRuntime& taskRuntime() {
  // Never destroyed: detached workers may still use it while the process ends.
  static auto* runtime = new TaskRuntime(2);
  return *runtime;
}

}  // namespace framework
