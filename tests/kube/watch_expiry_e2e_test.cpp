// A watch whose resource version the server has compacted away ends with
// "410 Gone" (as an ERROR event or as the HTTP answer). Real API servers do
// this routinely: the cache relists and goes on without reporting a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster_fixture.h"
#include "kube/watch_cache.h"
#include "support/eventually.h"
#include "util/logger.h"

namespace quarnctl::kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarnctl::testing::eventually;
using testing::configMap;
using testing::kConfigMaps;

class WatchExpiryTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(
        cluster->create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "w"}}}}).has_value());
    util::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    });
  }
  void TearDown() override { util::setLogSink(nullptr); }

  std::mutex mutex;
  std::vector<std::string> logged;
};

TEST_F(WatchExpiryTest, AnExpiredWatchRelistsWithoutALogLine) {
  ASSERT_TRUE(cluster->create(configMap("w", "a")).has_value());
  for (bool goneAsResponse : {false, true}) {
    SCOPED_TRACE(goneAsResponse ? "410 response" : "410 error event");
    cluster->setGoneAsResponse(goneAsResponse);
    WatchCacheOptions options;
    options.resyncPeriod = 0ms;
    options.initialBackoff = 50ms;
    WatchCache cache(client(), kConfigMaps, "w", options);
    auto run = util::Context::withCancel(ctx);
    cache.start(run);
    ASSERT_TRUE(cache.waitForSync(util::Context::withTimeout(ctx, 30s)));

    // The history the watch would resume from is compacted away.
    cluster->clearRequests();
    cluster->expireResourceVersions();
    cluster->closeWatches();
    // The cache reads the whole state again and watches on from there.
    auto relisted = [&] {
      bool listed = false;
      for (const auto& r : cluster->requests()) {
        if (r.path.ends_with("/configmaps") && r.served == "etcd") listed = true;
        if (listed && r.served == "watch") return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually(relisted));
    EXPECT_EQ(cache.size(), 1u);
    run->cancel();
    cache.join();
  }
  std::lock_guard lock(mutex);
  for (const auto& line : logged) EXPECT_EQ(line.find("Failed to"), std::string::npos) << line;
}

}  // namespace
}  // namespace quarnctl::kube
