// The framework's pure parts: task runtime, the big-stack context thread and
// the fatal path.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "framework/startup.h"
#include "framework/tasks.h"
#include "framework/os/thread.h"

namespace {

using namespace framework;
namespace fs = std::filesystem;
using std::nullopt;

TEST(Tasks, DetachedTasksRunOffTheCallingThreadConcurrently) {
  // Like the process-wide runtime, it lives as long as its detached workers.
  auto& runtime = *new TaskRuntime(2);
  const auto caller = std::this_thread::get_id();
  // The tasks share their state, not this frame: a worker still unlocking
  // the mutex after the last count_down would write into whatever the
  // returning test left on the stack (the exit code's own arrays).
  struct Shared {
    std::latch bothRunning{2}, done{5};
    std::mutex m;
    std::set<std::thread::id> threads;
    void ran() {
      {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
      }
      done.count_down();
    }
  };
  auto shared = std::make_shared<Shared>();
  // Two tasks that only finish together prove two workers.
  for (int i = 0; i < 2; ++i)
    runtime.spawn([shared] {
      shared->bothRunning.arrive_and_wait();
      shared->ran();
    });
  for (int i = 0; i < 3; ++i)
    runtime.spawn([shared, i] {
      if (i == 0) throw std::runtime_error("a failing task does not stop the runtime");
      shared->ran();
    });
  runtime.spawn([shared] { shared->done.count_down(); });
  shared->done.wait();
  std::lock_guard lock(shared->m);
  EXPECT_FALSE(shared->threads.contains(caller));
  EXPECT_EQ(shared->threads.size(), 2u);
}

bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One idle worker, then a task that blocks until the next one has run: the
// second task must get a worker of its own. The window in which the idle
// worker has been woken but not yet taken its task is short, so the case
// runs several rounds.
TEST(Tasks, ATaskNeverQueuesBehindABlockingOneWhileAWorkerMayStart) {
  for (int round = 0; round < 20; ++round) {
    auto& runtime = *new TaskRuntime(2);
    auto warmedUp = std::make_shared<std::latch>(1);
    runtime.spawn([warmedUp] { warmedUp->count_down(); });
    warmedUp->wait();
    ASSERT_TRUE(eventually([&] { return runtime.idleWorkers() == 1; }));

    auto secondRan = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = secondRan->get_future().share();
    runtime.spawn([released] { released.wait(); });
    runtime.spawn([secondRan] { secondRan->set_value(); });
    ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "round " << round << ": the second task waited behind the blocking one";
  }
}

TEST(Startup, ContextThreadHasAnEightMebibyteStack) {
  std::size_t size = 0;
  std::thread::id id;
  auto ran = os::runOnThread(kContextStackSize, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    id = std::this_thread::get_id();
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_GE(size, 8u * 1024 * 1024);
  EXPECT_NE(id, std::this_thread::get_id());

  Context built = buildContext([] {
    Context c;
    c.config.identifier = "marrowfen.quorvane";
    return std::expected<Context, std::string>(std::move(c));
  });
  EXPECT_EQ(built.config.identifier, "marrowfen.quorvane");
}

TEST(StartupDeathTest, FatalStopsWriteOneLineAndExit101) {
  EXPECT_EXIT(fatal("resource dir not found"), ::testing::ExitedWithCode(101), "^resource dir not found\n$");
  EXPECT_EXIT(fatal("failed to spawn desktop-runtime server", "Permission denied (os error 13)"),
              ::testing::ExitedWithCode(101),
              "^failed to spawn desktop-runtime server: Permission denied \\(os error 13\\)\n$");
  EXPECT_EXIT(fatal("Failed to setup app: ", "no window"), ::testing::ExitedWithCode(101),
              "^Failed to setup app: no window\n$");
  EXPECT_EXIT(buildContext([] { return std::expected<Context, std::string>(std::unexpected("bad version")); }),
              ::testing::ExitedWithCode(101), "^the generated context failed during creation: bad version\n$");
  EXPECT_EXIT(
      {
        // A stack no system can give.
        auto ran = os::runOnThread(std::size_t(1) << 62, [] {});
        if (!ran) fatal("unable to create thread with 8MiB stack", ran.error());
      },
      ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: ");
}

}  // namespace
