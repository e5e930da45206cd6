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

  // Queues task. A worker thread is started whenever queued tasks outnumber
  // idle workers (up to the limit), so a task never waits behind a blocking
  // one while another worker may start. Workers are detached: the process
  // ends without joining them.
  void spawn(std::function<void()> task);

  // Workers waiting for a task.
  std::size_t idleWorkers();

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
