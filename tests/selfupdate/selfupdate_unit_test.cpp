#include <gtest/gtest.h>

#include "update_task.h"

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
