#include "kube/watch_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cluster_fixture.h"
#include "util/logger.h"

namespace quarnctl::kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::configMap;
using testing::kConfigMaps;

// Everything the callbacks reported, and the state it adds up to.
struct Recorder {
  struct Event {
    std::string type;  // add, update, resync, delete, delete-unknown
    std::string key;
    std::string data;  // data.k of the (new or last) state
  };
  std::mutex mutex;
  std::vector<Event> events;
  std::map<std::string, std::string> state;  // key -> data.k, as a consumer would keep it

  static std::string keyOf(const json& o) {
    return o["metadata"].value("namespace", "") + "/" + o["metadata"].value("name", "");
  }
  static std::string dataOf(const json& o) {
    return o.contains("data") && o["data"].contains("k") ? o["data"]["k"].get<std::string>() : "";
  }

  // The text handed with an object is that object's state, not an older one.
  static void expectTextOf(const json& object, const ObjectText& text) {
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text), object);
  }

  WatchHandlers handlers() {
    return {
        [this](const CachedObject& added) {
          const json& o = added.object();
          expectTextOf(o, added.text());
          std::lock_guard lock(mutex);
          EXPECT_FALSE(o["metadata"].contains("managedFields"));
          events.push_back({"add", keyOf(o), dataOf(o)});
          EXPECT_FALSE(state.contains(keyOf(o))) << "duplicate add of " << keyOf(o);
          state[keyOf(o)] = dataOf(o);
        },
        [this](const CachedObject& oldCached, const CachedObject& newCached) {
          const json &oldObj = oldCached.object(), &newObj = newCached.object();
          expectTextOf(oldObj, oldCached.text());
          expectTextOf(newObj, newCached.text());
          std::lock_guard lock(mutex);
          bool same = oldObj == newObj;
          events.push_back({same ? "resync" : "update", keyOf(newObj), dataOf(newObj)});
          EXPECT_TRUE(state.contains(keyOf(newObj))) << "update before add of " << keyOf(newObj);
          state[keyOf(newObj)] = dataOf(newObj);
        },
        [this](const DeletedObject& d) {
          expectTextOf(d.object(), d.text());
          std::lock_guard lock(mutex);
          // The marker carries the last known state: usable as a deletion.
          EXPECT_EQ(keyOf(d.object()), d.key());
          events.push_back({d.finalStateUnknown ? "delete-unknown" : "delete", keyOf(d.object()), dataOf(d.object())});
          state.erase(keyOf(d.object()));
        },
    };
  }

  size_t count(const std::string& type, const std::string& key = "") {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& e : events) n += e.type == type && (key.empty() || e.key == key);
    return n;
  }
  std::map<std::string, std::string> snapshot() {
    std::lock_guard lock(mutex);
    return state;
  }
};

// Polls until the condition holds; generous so that a loaded machine passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class WatchCacheTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(
        cluster->create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "w"}}}}).has_value());
    options.initialBackoff = 50ms;
    options.maxBackoff = 400ms;
    options.resyncPeriod = 0ms;
  }

  // A cache over config maps of namespace "w", started and synced.
  std::unique_ptr<WatchCache> startCache(Recorder& recorder) {
    auto cache = std::make_unique<WatchCache>(client(), kConfigMaps, "w", options);
    cache->addHandlers(recorder.handlers());
    cache->start(runCtx);
    EXPECT_TRUE(cache->waitForSync(util::Context::withTimeout(ctx, 30s)));
    return cache;
  }

  void put(const std::string& name, const std::string& value) {
    json cm = configMap("w", name);
    cm["data"]["k"] = value;
    if (cluster->get("v1", "ConfigMap", "w", name)) {
      ASSERT_TRUE(cluster->patch("v1", "ConfigMap", "w", name, json{{"data", {{"k", value}}}}).has_value());
    } else {
      ASSERT_TRUE(cluster->create(cm).has_value());
    }
  }

  std::map<std::string, std::string> clusterState() {
    std::map<std::string, std::string> out;
    auto list = client()->listAll(ctx, kConfigMaps, "w");
    if (!list) return {{"list failed", list.error().message()}};
    for (const auto& o : list->items) out[Recorder::keyOf(o)] = Recorder::dataOf(o);
    return out;
  }

  void TearDown() override { runCtx->cancel(); }

  WatchCacheOptions options;
  util::ContextPtr runCtx = util::Context::withCancel(ctx);
};

TEST_F(WatchCacheTest, StartsThenDeliversChangesAndResyncs) {
  for (int i = 0; i < 1100; ++i) put(fmt::format("cm-{:04}", i), "0");
  options.resyncPeriod = 500ms;
  Recorder r;
  auto cache = startCache(r);
  EXPECT_EQ(r.count("add"), 1100u);
  EXPECT_EQ(cache->size(), 1100u);

  put("cm-0001", "1");
  put("new", "n");
  ASSERT_TRUE(cluster->remove("v1", "ConfigMap", "w", "cm-0002").has_value());
  ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }));
  EXPECT_EQ(r.count("update", "w/cm-0001"), 1u);
  EXPECT_EQ(r.count("delete", "w/cm-0002"), 1u);
  // Resync: one update per cached object with old and new the same.
  ASSERT_TRUE(eventually([&] { return r.count("resync", "w/new") >= 1; }));
  EXPECT_EQ(r.count("delete-unknown"), 0u);

  auto watches = cluster->requests();
  bool bookmarks = false;
  for (const auto& req : watches) {
    if (req.query.find("watch=1") != std::string::npos) {
      bookmarks = req.query.find("allowWatchBookmarks=true") != std::string::npos;
      auto t = req.query.find("timeoutSeconds=");
      ASSERT_NE(t, std::string::npos);
      int seconds = std::stoi(req.query.substr(t + 15));
      EXPECT_GE(seconds, 300);
      EXPECT_LE(seconds, 600);
    }
  }
  EXPECT_TRUE(bookmarks);
}

TEST_F(WatchCacheTest, SurvivesClosedWatchesRestartsAndServerErrors) {
  put("a", "0");
  Recorder r;
  auto cache = startCache(r);
  using Fault = std::function<void()>;
  std::vector<std::pair<std::string, Fault>> faults = {
      {"watch closed by the server", [&] { cluster->closeWatches(); }},
      {"server restart", [&] { ASSERT_TRUE(cluster->restart().has_value()); }},
      {"500 burst",
       [&] {
         cluster->failRequests(5, 500, "/configmaps");
         cluster->closeWatches();
       }},
      {"429 burst",
       [&] {
         cluster->failRequests(3, 429, "/configmaps");
         cluster->closeWatches();
       }},
      {"slow stream",
       [&] {
         cluster->setTrickle(true);
         cluster->closeWatches();
       }},
  };
  int round = 0;
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    ++round;
    fault();
    put("a", std::to_string(round));
    put(fmt::format("b{}", round), "x");
    ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); })) << name;
  }
  cluster->setTrickle(false);
  // Nothing lost, nothing delivered twice: one add per object, one update per change of a.
  EXPECT_EQ(r.count("add", "w/a"), 1u);
  EXPECT_EQ(r.count("update", "w/a"), faults.size());
  for (int i = 1; i <= round; ++i) EXPECT_EQ(r.count("add", fmt::format("w/b{}", i)), 1u);
  EXPECT_EQ(r.count("delete-unknown"), 0u);
}

TEST_F(WatchCacheTest, RelistAfterGoneReportsTheDifferencesWithLastStates) {
  for (const char* n : {"keep", "change", "remove"}) put(n, "0");
  for (bool goneAsResponse : {false, true}) {
    SCOPED_TRACE(goneAsResponse ? "410 response" : "410 error event");
    Recorder r;
    auto cache = startCache(r);
    cluster->setGoneAsResponse(goneAsResponse);
    // Changes made while no watch is open, whose history then expires.
    cluster->stop();
    put("change", goneAsResponse ? "2" : "1");
    ASSERT_TRUE(cluster->remove("v1", "ConfigMap", "w", "remove").has_value());
    put("added", "a");
    cluster->expireResourceVersions();
    ASSERT_TRUE(cluster->restart().has_value());
    ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }));
    // The missed deletion comes as a marker carrying the object's last state.
    EXPECT_EQ(r.count("delete-unknown", "w/remove"), 1u);
    {
      std::lock_guard lock(r.mutex);
      for (const auto& e : r.events) {
        if (e.type == "delete-unknown") {
          EXPECT_EQ(e.data, goneAsResponse ? "a" : "0");
        }
      }
    }
    EXPECT_EQ(r.count("update", "w/change"), 1u);
    EXPECT_EQ(r.count("update", "w/keep"), 0u);
    EXPECT_EQ(r.count("add", "w/added"), 1u);
    runCtx->cancel();
    cache->join();
    runCtx = util::Context::withCancel(ctx);
    // Set up the second round: "remove" exists again, "added" goes.
    ASSERT_TRUE(cluster->remove("v1", "ConfigMap", "w", "added").has_value());
    put("remove", "a");
  }
}

TEST_F(WatchCacheTest, CancellationEndsEverythingPromptly) {
  put("a", "0");
  cluster->setTrickle(true);
  WatchCacheSet set(client(), "w", options);
  set.cacheFor(kConfigMaps);
  set.cacheFor(testing::kKustomizations);
  set.start(runCtx);
  auto synced = set.waitForSync(util::Context::withTimeout(ctx, 30s));
  EXPECT_TRUE(synced.at(kConfigMaps));
  EXPECT_TRUE(synced.at(testing::kKustomizations));
  auto start = std::chrono::steady_clock::now();
  runCtx->cancel();
  set.cacheFor(kConfigMaps).join();
  set.cacheFor(testing::kKustomizations).join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(WatchCacheTest, WaitForSyncReportsResourcesThatNeverListed) {
  testcluster::ResourceType secretish;
  secretish.group = "example.com";
  secretish.version = "v1";
  secretish.resource = "vaults";
  secretish.kind = "Vault";
  secretish.forbiddenVerbs = {"list", "watch"};
  cluster->addType(secretish);
  GroupVersionResource vaults{"example.com", "v1", "vaults"};
  WatchCacheSet set(client(), "", options);
  set.cacheFor(kConfigMaps);
  set.cacheFor(vaults);
  set.start(runCtx);
  auto synced = set.waitForSync(util::Context::withTimeout(ctx, 2s));
  EXPECT_TRUE(synced.at(kConfigMaps));
  EXPECT_FALSE(synced.at(vaults));
}

// Start-up: the request log shows which read path served each request.
std::vector<testcluster::RequestRecord> configMapRequests(testcluster::Cluster& cluster) {
  std::vector<testcluster::RequestRecord> out;
  for (auto& r : cluster.requests()) {
    if (r.path.find("/configmaps") != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> servedPaths(const std::vector<testcluster::RequestRecord>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.served);
  return out;
}

TEST_F(WatchCacheTest, StartsFromTheServersCacheWhateverItOffers) {
  for (int i = 0; i < 1100; ++i) put(fmt::format("cm-{:04}", i), "0");
  using testcluster::WatchListSupport;
  struct Case {
    const char* name;
    bool watchList;  // the cache's option
    WatchListSupport server;
    bool serverCache;  // rv=0 lists served whole
    std::vector<std::string> served;
  } cases[] = {
      {"watch-list offered", true, WatchListSupport::Supported, true, {"watch-list"}},
      {"watch-list ignored: silence, then a list",
       true,
       WatchListSupport::Ignored,
       true,
       {"watch", "watch-cache", "watch"}},
      {"watch-list refused", true, WatchListSupport::Refused, true, {"", "watch-cache", "watch"}},
      {"list at version 0", false, WatchListSupport::Supported, true, {"watch-cache", "watch"}},
      {"a server that pages anyway", false, WatchListSupport::Supported, false, {"etcd", "etcd", "etcd", "watch"}},
  };
  options.watchListSilence = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testcluster::ReadPaths paths;
    paths.watchList = c.server;
    paths.watchCache = c.serverCache;
    cluster->setReadPaths(paths);
    options.watchList = c.watchList;
    cluster->clearRequests();
    Recorder r;
    auto cache = startCache(r);
    EXPECT_EQ(r.count("add"), 1100u);
    EXPECT_EQ(r.count("delete-unknown"), 0u);
    // The watch that follows is open once a change reaches the cache.
    put("cm-0000", c.name);
    ASSERT_TRUE(eventually([&] { return r.count("update", "w/cm-0000") == 1; }));
    EXPECT_EQ(servedPaths(configMapRequests(*cluster)), c.served);
    EXPECT_EQ(r.snapshot(), clusterState());
    runCtx->cancel();
    cache->join();
    runCtx = util::Context::withCancel(ctx);
  }
}

TEST_F(WatchCacheTest, AWatchListBrokenBeforeItsEndIsRestartedWithoutDuplicatesOrLosses) {
  for (int i = 0; i < 300; ++i) put(fmt::format("cm-{:03}", i), "0");
  // The first stream is cut after 100 of its initial events.
  cluster->faults().cutInitialEvents(1, 100);
  Recorder r;
  auto cache = startCache(r);
  EXPECT_EQ(r.count("add"), 300u);
  EXPECT_EQ(cache->size(), 300u);
  EXPECT_EQ(r.count("delete-unknown"), 0u);
  size_t watchLists = 0;
  for (const auto& req : configMapRequests(*cluster)) watchLists += req.served == "watch-list";
  EXPECT_EQ(watchLists, 2u);
}

TEST_F(WatchCacheTest, ASlowConsumerOfAWatchListIsNotTakenForASilentServer) {
  for (int i = 0; i < 4; ++i) put(fmt::format("cm-{}", i), "0");
  // Each initial event takes longer to handle than the silence that marks a
  // server without watch-list; the server itself never fell silent.
  options.watchListSilence = 200ms;
  cluster->clearRequests();
  Recorder r;
  WatchCache cache(client(), kConfigMaps, "w", options);
  cache.addHandlers({[](const CachedObject&) { std::this_thread::sleep_for(250ms); }, {}, {}});
  cache.addHandlers(r.handlers());
  cache.start(runCtx);
  ASSERT_TRUE(cache.waitForSync(util::Context::withTimeout(ctx, 30s)));
  EXPECT_EQ(r.count("add"), 4u);
  // Once a change arrives, whatever followed the initial events is in the log.
  put("cm-0", "1");
  ASSERT_TRUE(eventually([&] { return r.count("update", "w/cm-0") == 1; }));
  EXPECT_EQ(servedPaths(configMapRequests(*cluster)), std::vector<std::string>{"watch-list"});
}

TEST_F(WatchCacheTest, ASlowAnswerToAWatchListIsNotTakenForASilentServer) {
  put("cm-0", "0");
  // The server takes longer to answer than the silence that marks a server
  // without watch-list (as connecting, TLS or a credential plugin can).
  options.watchListSilence = 200ms;
  cluster->setLatency(600ms, "configmaps");
  cluster->clearRequests();
  Recorder r;
  auto cache = startCache(r);
  ASSERT_TRUE(cache->waitForSync(util::Context::withTimeout(ctx, 30s)));
  EXPECT_EQ(servedPaths(configMapRequests(*cluster)), std::vector<std::string>{"watch-list"});
}

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    util::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { util::setLogSink(nullptr); }
  size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

size_t countRequests(testcluster::Cluster& cluster, std::string_view served) {
  size_t n = 0;
  for (const auto& r : configMapRequests(cluster)) n += r.served == served;
  return n;
}

TEST_F(WatchCacheTest, MalformedObjectsAndEventsAreRefusedOneByOne) {
  LogCapture logs;
  put("good", "0");
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  cluster->faults().injectListItems("/configmaps",
                                    {
                                        R"({"metadata":{"name":"bad-ns","namespace":["x"]}})",
                                        R"({"metadata":"str"})",
                                        R"({"metadata":{"name":"deep","namespace":"w"},"data":)" + deep + "}",
                                    });
  options.watchList = false;  // the injected items come with the list
  options.maxEventBytes = 512 << 10;
  Recorder r;
  auto cache = startCache(r);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(logs.count("Failed to decode a listed object of /v1, Resource=configmaps"), 3u) << logs.all();

  cluster->faults().injectWatchLines(
      "/configmaps", {
                         R"({"type":1,"object":{}})",
                         R"({"type":"ADDED","object":{"metadata":"str"}})",
                         R"({"type":"ADDED","object":{"metadata":{"name":"n","namespace":5}}})",
                         R"({"type":"ADDED","object":{"metadata":{"name":"deep"},"data":)" + deep + "}}",
                         "not json",
                     });
  cluster->closeWatches();
  ASSERT_TRUE(eventually([&] { return logs.count("Failed to decode a watch event") >= 5; })) << logs.all();
  // An event line over the limit ends the stream; the cache relists. (A
  // watch the cache is opening again may take the line before it is closed.)
  cluster->clearRequests();
  cluster->faults().injectWatchLines(
      "/configmaps",
      {R"({"type":"ADDED","object":{"metadata":{"name":"huge"},"data":{"k":")" + std::string(1 << 20, 'x') + "\"}}}"});
  cluster->closeWatches();
  ASSERT_TRUE(eventually([&] { return countRequests(*cluster, "etcd") >= 1; }));
  put("good", "1");
  ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }));
  EXPECT_EQ(r.count("add"), 1u);
}

// Small enough to arrive in one piece with the line's end: the limit holds
// for whole lines as for unfinished ones.
TEST_F(WatchCacheTest, AWholeEventLineOverTheLimitIsRefused) {
  LogCapture logs;
  put("good", "0");
  options.watchList = false;
  options.maxEventBytes = 256;
  Recorder r;
  auto cache = startCache(r);
  // The watch is open and has delivered an event before the line is queued
  // for the next one: closing it then is not a failure, so the refused line
  // starts the streak of failures, the one that is logged.
  put("good", "1");
  ASSERT_TRUE(eventually([&] { return r.count("update", "w/good") == 1; }));
  cluster->clearRequests();
  cluster->faults().injectWatchLines(
      "/configmaps",
      {R"({"type":"ADDED","object":{"metadata":{"name":"huge"},"data":{"k":")" + std::string(300, 'x') + "\"}}}"});
  cluster->closeWatches();
  ASSERT_TRUE(eventually([&] { return countRequests(*cluster, "etcd") >= 1; })) << logs.all();
  EXPECT_EQ(logs.count("larger than the limit of 256 bytes"), 1u) << logs.all();
  put("good", "2");
  ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }));
  EXPECT_EQ(r.count("add"), 1u);
}

TEST_F(WatchCacheTest, RelistsWhenTheServersVersionWentBackwards) {
  put("a", "0");
  put("b", "0");
  auto backup = cluster->store().snapshot();
  Recorder r;
  auto cache = startCache(r);
  put("a", "1");
  ASSERT_TRUE(cluster->remove("v1", "ConfigMap", "w", "b").has_value());
  put("c", "0");
  ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }));
  cluster->clearRequests();
  // As after a restore of etcd: every version the cache knows is in the
  // server's future, and a watch from it is answered "Too large resource version".
  cluster->store().restore(backup);
  ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }));
  EXPECT_EQ(r.snapshot(), (std::map<std::string, std::string>{{"w/a", "0"}, {"w/b", "0"}}));
  EXPECT_EQ(r.count("delete-unknown", "w/c"), 1u);
  EXPECT_GE(countRequests(*cluster, "etcd"), 1u);  // a consistent read
}

TEST_F(WatchCacheTest, RelistsBackOffWhileEveryWatchFailsAndEachStreakIsLoggedOnce) {
  put("a", "0");
  LogCapture logs;
  Recorder r;
  auto cache = startCache(r);
  cluster->clearRequests();
  testcluster::FailureRule gone;
  gone.count = 1'000'000;
  gone.status = 410;
  gone.pathContains = "/configmaps";
  gone.queryContains = "watch=1";
  cluster->failRequests(gone);
  cluster->closeWatches();
  // Every watch fails and is followed by a relist. The first expiry after a
  // healthy watch is routine and relists at once; from the next one a
  // back-off of 50 ms doubling to 400 ms spaces the relists at least that
  // much (the closed watch may count as the streak's first failure, which
  // only widens them); relisting at once would make hundreds a second.
  auto relistTimes = [&] {
    std::vector<std::chrono::system_clock::time_point> times;
    for (const auto& req : configMapRequests(*cluster)) {
      if (req.served == "etcd") times.push_back(req.time);
    }
    return times;
  };
  ASSERT_TRUE(eventually([&] { return relistTimes().size() >= 6; }));
  auto times = relistTimes();
  std::chrono::milliseconds backoff = options.initialBackoff;
  for (size_t i = 2; i < 6; ++i, backoff *= 2) {
    EXPECT_GE(times[i] - times[i - 1], backoff) << "between relists " << i << " and " << i + 1;
  }
  EXPECT_EQ(logs.count("Failed to watch /v1, Resource=configmaps"), 1u) << logs.all();
  cluster->faults().clearFailures();
  put("a", "1");
  ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }));
}

TEST_F(WatchCacheTest, AWatchSilentPastItsTimeoutIsRestarted) {
  options.minWatchTimeout = options.maxWatchTimeout = 1s;
  options.watchTimeoutMargin = 1s;
  put("a", "0");
  Recorder r;
  auto cache = startCache(r);
  cluster->faults().setStallWatches(true);
  cluster->closeWatches();
  ASSERT_TRUE(eventually([&] { return countRequests(*cluster, "watch") >= 1; }));
  cluster->clearRequests();
  put("a", "1");  // the hung watch never tells
  cluster->faults().setStallWatches(false);
  // Restarted after 1 s of timeout and 1 s of margin; a client that waited
  // for its transport's own bound would still hang here.
  ASSERT_TRUE(eventually([&] { return r.snapshot() == clusterState(); }, 10s));
}

}  // namespace
}  // namespace quarnctl::kube
