// A small worker-thread runtime for detached tasks. Its workers are
// detached, so a runtime must live until the process ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace framework {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 2) : maxWorkers_(workers) {}
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues task; a worker thread is started on demand. Workers are
  // detached: the process ends without joining them.
  void spawn(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t maxWorkers_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

// The process-wide runtime that AppHandle::spawn uses.
TaskRuntime& taskRuntime();

}  // namespace framework
