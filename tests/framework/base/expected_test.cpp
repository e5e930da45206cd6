// TRY and withContext: the value (a move-only one moved out) or the first
// error, with the context put before errors only.
#include "framework/base/expected.h"

#include <gtest/gtest.h>

#include <memory>

namespace framework {
namespace {

std::expected<std::unique_ptr<int>, std::string> make(bool ok, int v) {
  if (!ok) return std::unexpected("no value");
  return std::make_unique<int>(v);
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected("check failed");
  return {};
}

// Adds two values, leaving at the first error; `reached` counts the steps
// that ran.
std::expected<int, std::string> sum(bool first, bool second, bool checked, int& reached) {
  auto a = TRY(make(first, 2));  // a move-only value is moved out
  ++reached;
  TRY(check(checked));
  ++reached;
  auto b = TRY(withContext(make(second, 3), "second: "));
  ++reached;
  return *a + *b;
}

TEST(Expected, TryYieldsTheValueOrLeavesWithTheFirstError) {
  struct Row {
    bool first, second, checked;
    std::expected<int, std::string> result;
    int reached;
  };
  const Row rows[] = {
      {true, true, true, 5, 3},
      {false, true, true, std::unexpected("no value"), 0},
      {true, true, false, std::unexpected("check failed"), 1},
      {true, false, true, std::unexpected("second: no value"), 2},
  };
  for (const auto& row : rows) {
    int reached = 0;
    EXPECT_EQ(sum(row.first, row.second, row.checked, reached), row.result);
    EXPECT_EQ(reached, row.reached);
  }
}

TEST(Expected, WithContextLeavesAValueAlone) {
  EXPECT_EQ(withContext(std::expected<int, std::string>(7), "x: "), 7);
  EXPECT_EQ(withContext(check(false), "reading: ").error(), "reading: check failed");
  EXPECT_TRUE(withContext(check(true), "reading: "));
}

}  // namespace
}  // namespace framework
