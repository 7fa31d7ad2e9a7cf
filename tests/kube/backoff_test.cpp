#include "kube/backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarnctl::kube {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DelaysGrowFivefoldWithUpToTenPercentJitter) {
  for (int n = 0; n < 4; ++n) {
    util::Duration expected = 10ms * static_cast<int>(std::pow(5, n));
    for (int i = 0; i < 50; ++i) {
      util::Duration d = backoffDelay(10ms, n);
      EXPECT_GE(d, expected);
      EXPECT_LE(d, expected + expected / 10);
    }
  }
}

TEST(Backoff, RetriesOnlyWhatItShouldAndReturnsTheLastError) {
  auto ctx = util::Context::background();
  int calls = 0;
  auto alwaysFail = [&]() -> util::Status {
    ++calls;
    return util::fail("attempt " + std::to_string(calls), util::ErrorKind::Conflict);
  };
  auto s = retryWithBackoff(
      ctx, 1ms, 4, [](const util::Error& e) { return util::isConflict(e); }, alwaysFail);
  EXPECT_EQ(calls, 4);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "attempt 4");

  calls = 0;
  s = retryWithBackoff(
      ctx, 1ms, 4, [](const util::Error& e) { return util::isNotFound(e); }, alwaysFail);
  EXPECT_EQ(calls, 1);

  calls = 0;
  s = retryWithBackoff(
      ctx, 1ms, 4, [](const util::Error&) { return true; },
      [&]() -> util::Status {
        if (++calls < 3) return util::fail("not yet");
        return {};
      });
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(calls, 3);
}

TEST(Backoff, AnEndedContextStopsTheWaiting) {
  auto ctx = util::Context::withCancel(util::Context::background());
  ctx->cancel();
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  auto s = retryWithBackoff(
      ctx, 1h, 4, [](const util::Error&) { return true; },
      [&]() -> util::Status {
        ++calls;
        return util::fail("down");
      });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

}  // namespace
}  // namespace quarnctl::kube
