// Watch caches: per resource type (and optional namespace) a thread that
// keeps a copy of the objects current the way client-go's reflector does.
//
// Start-up asks the server for as little work as it can: a watch that streams
// the initial state as events ("watch-list", ended by a bookmark annotated
// k8s.io/initial-events-end) where the server offers it, else one list at
// resourceVersion 0, which the API server answers from its watch cache, and
// then a watch from the list's version. When the cache has fallen behind
// (410 Gone, a resource version the server does not know yet, a watch the
// server refuses) it relists with a consistent read in pages and reports the
// differences. Broken streams, 429 and 5xx are retried with back-off; one
// log line tells of each streak of failures. Callbacks run on the cache's own
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kube/gvr.h"
#include "kube/limits.h"
#include "util/context.h"

namespace quarnctl::kube {

class Client;

// An object's compact JSON text without metadata.managedFields: immutable,
// so that the cache and whoever keeps the object share one buffer.
using ObjectText = std::shared_ptr<const std::string>;

// An object handed to a handler: the text the cache holds of it (never null),
// which a consumer keeps instead of a copy, and the object decoded. The cache
// keeps texts only, so an earlier state (the old side of an update) is
// decoded from its text when a handler first asks for it: a handler that
// reads only the new state does not pay for parsing the old one.
class CachedObject {
 public:
  // `key` and `decoded` (when given, the object of `text`) outlive this.
  CachedObject(ObjectText text, std::string_view key, const nlohmann::json* decoded = nullptr);
  ~CachedObject();
  CachedObject(const CachedObject&) = delete;
  CachedObject& operator=(const CachedObject&) = delete;

  const nlohmann::json& object() const;
  const ObjectText& text() const { return text_; }
  // Where the cache keeps it: "namespace/name", or "name".
  std::string_view key() const { return key_; }

 private:
  ObjectText text_;
  std::string_view key_;
  mutable const nlohmann::json* decoded_;
  mutable std::unique_ptr<nlohmann::json> parsed_;
};

// A deletion. When the cache missed the deletion itself (it was noticed on a
// relist), finalStateUnknown is true and the object is the last state the
// cache knew: handle it as the deletion of that object all the same.
struct DeletedObject {
  const CachedObject& state;
  bool finalStateUnknown = false;

  std::string_view key() const { return state.key(); }
  const nlohmann::json& object() const { return state.object(); }
  const ObjectText& text() const { return state.text(); }
};

struct WatchHandlers {
  std::function<void(const CachedObject& object)> onAdd;
  std::function<void(const CachedObject& oldObject, const CachedObject& newObject)> onUpdate;
  std::function<void(const DeletedObject& deleted)> onDelete;
};

struct WatchCacheOptions {
  std::chrono::milliseconds resyncPeriod{60'000};  // 0: no resync
  // Page size of lists; the API server's watch cache ignores it.
  int pageSize = 500;
  // Start with a watch-list stream; false: with a list at resourceVersion 0.
  bool watchList = true;
  // A watch-list stream silent this long before the end of its initial
  // events comes from a server without watch-list (which ignores the
  // parameters): the cache lists instead.
  std::chrono::milliseconds watchListSilence{2000};
  // Server-side watch timeout drawn uniformly in [min, max].
  std::chrono::seconds minWatchTimeout{300};
  std::chrono::seconds maxWatchTimeout{600};
  // A watch still open this long after its timeout is taken for a hung
  // server and restarted.
  std::chrono::seconds watchTimeoutMargin{30};
  // Back-off between failed attempts in a row: none before the first retry,
  // then doubling from initial to max.
  std::chrono::milliseconds initialBackoff{800};
  std::chrono::milliseconds maxBackoff{30'000};
  // Longest event line a watch stream may send.
  size_t maxEventBytes = kMaxWatchEventBytes;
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
  // Waits until the initial state is in (true) or ctx ended first / the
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
