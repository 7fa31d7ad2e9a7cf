// A stream whose server sends faster than its reader parses is held back by
// the transport instead of piling up in memory.
#include "kube/stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "../support/endless_server.h"
#include "../support/eventually.h"
#include "kube/config.h"
#include "kube/transport.h"

namespace quarnctl::kube {
namespace {

using quarnctl::testing::eventually;

TEST(StreamBackPressure, AFullBufferPausesTheTransferUntilTheReaderTakes) {
  constexpr size_t kLimit = 256 * 1024;
  constexpr size_t kServed = 8 << 20;
  constexpr size_t kHead = 6;  // {"a":" before the endless text
  quarnctl::testing::EndlessServer endless(kServed);
  ConnectionOptions o;
  o.server = endless.url();
  auto config = loadConfig(o);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  auto transport = Transport::create(*config);
  ASSERT_TRUE(transport.has_value()) << transport.error().message();

  auto buffer = std::make_shared<StreamBuffer>(kLimit, (*transport)->waker());
  std::atomic<int> refused = 0;
  Request req;
  req.path = "/stream";
  req.timeout = util::Duration(-1);
  req.onData = [buffer](std::string_view chunk) { buffer->append(chunk); };
  req.full = [buffer, &refused] {
    bool full = buffer->full();
    if (full) ++refused;
    return full;
  };
  req.onComplete = [buffer] { buffer->finish(); };
  auto pending = (*transport)->start(util::Context::background(), std::move(req));

  // The reader takes nothing: once the buffer is full, the transport stops
  // handing over bytes, however often it looks again.
  ASSERT_TRUE(eventually([&] { return refused.load() >= 3; }));
  bool done = false;
  std::string data;
  buffer->take(data, done);
  const size_t held = data.size();
  EXPECT_FALSE(done);
  EXPECT_GE(held, kLimit);
  EXPECT_LT(held, kLimit + 64 * 1024);

  // Taking makes room and the stream goes on to its end, never holding much
  // more than the limit.
  size_t received = held;
  size_t largestTake = 0;
  while (!done) {
    util::select({buffer.get()});
    buffer->take(data, done);
    largestTake = std::max(largestTake, data.size());
    received += data.size();
  }
  auto response = pending.get();
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(received, kHead + kServed);
  EXPECT_LT(largestTake, kLimit + 64 * 1024);
}

}  // namespace
}  // namespace quarnctl::kube
