// Watch caches: per resource type (and optional namespace) a thread that
// lists the objects in pages, watches from the list's resourceVersion with
// bookmarks, relists on "410 Gone" emitting the differences, reconnects with
// back-off after broken streams, 429 and 5xx, and resyncs periodically.
// Callbacks run on the cache's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/gvr.h"
#include "util/context.h"

namespace quarnctl::kube {

class Client;

// A deletion. When the cache missed the deletion itself (it was noticed on a
// relist), finalStateUnknown is true and `object` is the last state the
// cache knew: handle it as the deletion of that object all the same.
struct DeletedObject {
  const nlohmann::json& object;
  bool finalStateUnknown = false;
  std::string key;  // "namespace/name" or "name"
};

struct WatchHandlers {
  std::function<void(const nlohmann::json& object)> onAdd;
  std::function<void(const nlohmann::json& oldObject, const nlohmann::json& newObject)> onUpdate;
  std::function<void(const DeletedObject& deleted)> onDelete;
};

struct WatchCacheOptions {
  std::chrono::milliseconds resyncPeriod{60'000};  // 0: no resync
  int pageSize = 500;
  // Server-side watch timeout drawn uniformly in [min, max].
  std::chrono::seconds minWatchTimeout{300};
  std::chrono::seconds maxWatchTimeout{600};
  // Reconnect back-off: doubles from initial to max, reset after `healthy`.
  std::chrono::milliseconds initialBackoff{800};
  std::chrono::milliseconds maxBackoff{30'000};
  std::chrono::milliseconds healthyAfter{120'000};
};

class WatchCache {
 public:
  WatchCache(std::shared_ptr<Client> client, GroupVersionResource gvr, std::string ns, WatchCacheOptions options);
  ~WatchCache();
  WatchCache(const WatchCache&) = delete;
  WatchCache& operator=(const WatchCache&) = delete;

  // Register before start(); handlers added later are not called.
  void addHandlers(WatchHandlers handlers);
  // Starts the cache's thread; it ends when ctx ends.
  void start(const util::ContextPtr& ctx);
  // Waits until the first listing finished (true) or ctx ended first / the
  // cache stopped (false).
  bool waitForSync(const util::ContextPtr& ctx);
  bool hasSynced() const;

  const GroupVersionResource& resource() const;
  // Snapshot of the cached objects (decoded now).
  std::vector<nlohmann::json> list() const;
  size_t size() const;
  // Waits for the cache's thread to end (after ctx ended).
  void join();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The caches of several resource types over one client.
class WatchCacheSet {
 public:
  WatchCacheSet(std::shared_ptr<Client> client, std::string ns, WatchCacheOptions options = {});
  ~WatchCacheSet();

  // The cache of a resource type, made on first use.
  WatchCache& cacheFor(const GroupVersionResource& gvr);
  void start(const util::ContextPtr& ctx);
  // One flag per resource: true when its first listing finished.
  std::map<GroupVersionResource, bool> waitForSync(const util::ContextPtr& ctx);

 private:
  std::shared_ptr<Client> client_;
  std::string namespace_;
  WatchCacheOptions options_;
  std::map<GroupVersionResource, std::unique_ptr<WatchCache>> caches_;
};

}  // namespace quarnctl::kube
