// The update task's parts without a window: the question it asks and the
// stack of the thread it runs on.
#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

#include "framework/os/thread.h"
#include "shell/update_task.h"

TEST(UpdateQuestion, NamesTheVersionAndOffersUpdateOrLater) {
  const auto q = quorvane::updateQuestion("0.3.0");
  EXPECT_EQ(q.message,
            "Quorvane 0.3.0 is available.\n\nWould you like to update now? The app will restart to apply it.");
  EXPECT_EQ(q.title, "Update available");
  EXPECT_EQ(q.kind, framework::Question::Kind::Info);
  EXPECT_EQ(q.okLabel, "Update");
  EXPECT_EQ(q.cancelLabel, "Later");
  EXPECT_EQ(quorvane::updateQuestion("1.0.0-rc.1").message.substr(0, 33), "Quorvane 1.0.0-rc.1 is available.");
}

// The update task's thread gets the stack it asks for, not the system's
// default for secondary threads (512 KiB on macOS).
TEST(UpdateThread, RunsOnAThreadWithTheStackItAsksFor) {
  std::size_t stack = 0;
  std::thread::id ranOn;
  ASSERT_TRUE(framework::os::runOnThread(quorvane::kUpdateStackBytes, [&] {
    ranOn = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_GE(stack, quorvane::kUpdateStackBytes);
  EXPECT_LT(stack, 2 * quorvane::kUpdateStackBytes);
}
