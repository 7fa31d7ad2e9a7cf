/*
 * Exercises bounded channels, contexts that cut waits short, and tickers. select takes several
 * sources and returns the index of the one that is ready; fetching the value is a separate step.
 * Helper threads sleep briefly so that the main thread is normally blocked already, and they are
 * joined before the objects they capture by reference go away.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/channel.h"
#include "util/context.h"
#include "util/ticker.h"

using namespace std::chrono_literals;
using namespace quarnctl::util;

TEST(Channel, DropsWhenFullAndKeepsOrder) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.tryReceive(), 1);
  EXPECT_EQ(ch.tryReceive(), 2);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(Channel, SelectWakesOnSendFromAnotherThread) {
  Channel<int> ch(1);
  auto ctx = Context::background();
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    ch.trySend(7);
  });
  // Index 0 is the channel. The background context never ends, so only the producer's send can
  // wake this call.
  EXPECT_EQ(select({&ch, ctx.get()}), 0u);
  EXPECT_EQ(ch.tryReceive(), 7);
  producer.join();
}

TEST(Channel, ReceiveEndsWithTheContext) {
  Channel<int> ch(1);
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_EQ(ch.receive(*ctx), std::nullopt);
  canceller.join();
  // The empty result alone does not say why the wait ended; the context's error does.
  ASSERT_TRUE(ctx->err());
  EXPECT_EQ(ctx->err()->kind(), ErrorKind::Canceled);
}

TEST(Channel, SendWaitsForRoomWhileTheContextLasts) {
  Channel<int> ch(1);
  auto ctx = Context::withCancel(Context::background());
  ASSERT_TRUE(ch.send(1, *ctx));
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ch.tryReceive(), 1);
  });
  EXPECT_TRUE(ch.send(2, *ctx));  // blocks until the consumer made room
  consumer.join();
  EXPECT_EQ(ch.tryReceive(), 2);

  // Fills the single slot again, so the next send can end only through the cancellation. Value 4
  // must not be queued, which the two receives after the join confirm.
  ASSERT_TRUE(ch.send(3, *ctx));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_FALSE(ch.send(4, *ctx));  // full until the context ends
  canceller.join();
  EXPECT_EQ(ch.tryReceive(), 3);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);

  EXPECT_TRUE(ch.send(5, *ctx)) << "an ended context still queues while there is room";
}

TEST(Context, DeadlineIsToldApartFromCancellation) {
  auto parent = Context::withTimeout(Context::background(), 30ms);
  // The child has no deadline of its own. It ends with its parent after 30 ms and reports the
  // parent's reason, so select returns index 1.
  auto child = Context::withCancel(parent);
  Channel<int> never(1);
  EXPECT_EQ(select({&never, child.get()}), 1u);
  EXPECT_TRUE(child->deadlineExceeded());
  EXPECT_TRUE(parent->deadlineExceeded());

  // The reverse case: cancelled long before its 1 h timeout, the context passes Canceled down
  // through two levels.
  auto cancelled = Context::withTimeout(Context::background(), 1h);
  auto grandchild = Context::withCancel(Context::withCancel(cancelled));
  cancelled->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->kind(), ErrorKind::Canceled);
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, SleepEndsEarlyWhenCancelled) {
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  auto start = Clock::now();
  // False means the sleep was interrupted. The 5 s bound leaves slow machines ample slack while
  // still ruling out the full 10 s.
  EXPECT_FALSE(ctx->sleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  EXPECT_TRUE(Context::background()->sleepFor(1ms));
}

TEST(Ticker, HoldsAtMostOnePendingTick) {
  Ticker ticker(10ms);
  EXPECT_FALSE(ticker.tryReceive());
  // Unread ticks are dropped, not queued, so a slow reader gets one tick afterwards and no burst.
  std::this_thread::sleep_for(55ms);  // five periods pass unread
  EXPECT_TRUE(ticker.tryReceive());
  EXPECT_FALSE(ticker.tryReceive());
  auto ctx = Context::background();
  // select waits for the next tick without consuming it, which is why tryReceive still finds it.
  EXPECT_EQ(select({&ticker, ctx.get()}), 0u);
  EXPECT_TRUE(ticker.tryReceive());
}
