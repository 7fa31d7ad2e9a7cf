// The emulator's object storage: every object as compact JSON text under one
// global resourceVersion counter (like etcd), watchers fed from a bounded
// history of events. Every change, whether it comes from an HTTP request, a
// test or a controller simulator, goes through here so that resourceVersion,
// generation and watch events stay consistent.
//
// Errors carry their HTTP status in util::Error::code(); statusReason() in
// status.h names the API reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testcluster/label_selector.h"
#include "testcluster/types.h"
#include "util/error.h"

namespace quarnctl::testcluster {

// One stored version of an object. `body` is the compact JSON text without
// the top-level "apiVersion" field, beginning with '{'; withApiVersion()
// puts the served version back, so that one storage serves several versions.
struct StoredObject {
  std::string body;
  std::string ns;
  std::string name;
  std::map<std::string, std::string> labels;
  uint64_t resourceVersion = 0;

  std::string withApiVersion(std::string_view apiVersion) const;
  // The same, appended to `out` (lists are built without temporaries).
  void appendTo(std::string& out, std::string_view apiVersion) const;
};
using ObjectPtr = std::shared_ptr<const StoredObject>;

enum class EventType { Added, Modified, Deleted, Bookmark, Error };
std::string_view eventTypeName(EventType type);

struct WatchEvent {
  EventType type = EventType::Added;
  ObjectPtr object;    // Added/Modified/Deleted: the object (for Deleted its last state)
  ObjectPtr previous;  // Modified: the state before, so that selectors see objects leave
  uint64_t resourceVersion = 0;
  std::string errorStatus;  // Error: the Status object as JSON text
  // Bookmark: the end of the initial events of a watch-list stream.
  bool initialEventsEnd = false;
};
using EventPtr = std::shared_ptr<const WatchEvent>;

// Which objects a list or watch covers.
struct Selection {
  std::string ns;  // empty: all namespaces
  LabelSelector labels;
  std::string fieldName;       // fieldSelector metadata.name=
  std::string fieldNamespace;  // fieldSelector metadata.namespace=

  bool matches(const StoredObject& obj) const;
};

struct ListOptions : Selection {
  int64_t limit = 0;  // 0: everything
  std::string continueToken;
};

struct ListResult {
  std::vector<ObjectPtr> items;
  uint64_t resourceVersion = 0;
  std::string continueToken;        // empty on the last page
  int64_t remainingItemCount = -1;  // -1: not known / last page
};

struct WatchOptions : Selection {
  // Empty or "0": first an ADDED event for every current object, then changes.
  // A number: the changes after that version, from the bounded history.
  std::string resourceVersion;
  // Watch-list: every current object as ADDED, then a bookmark marking the
  // end of the initial events, then changes (resourceVersion is ignored).
  bool sendInitialEvents = false;
};

// One open watch. The store pushes matching events into its queue; the reader
// (an HTTP stream or an in-process consumer) takes them with next().
class Watcher {
 public:
  Watcher(std::string storageKey, WatchOptions options);
  // The next event; nullopt when the deadline passed or the watch was closed
  // (see closed()).
  std::optional<EventPtr> next(std::chrono::steady_clock::time_point deadline);
  bool closed() const;
  void close();

  const std::string& storageKey() const { return storageKey_; }
  const WatchOptions& options() const { return options_; }

 private:
  friend class Store;
  // Called with the store lock held; turns a change into what this watcher
  // sees (a MODIFIED object leaving its selector is DELETED for it).
  void offer(const EventPtr& event, size_t maxQueued);
  void push(EventPtr event, size_t maxQueued);

  const std::string storageKey_;
  const WatchOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EventPtr> queue_;
  bool closed_ = false;
};
using WatcherPtr = std::shared_ptr<Watcher>;

// Which part of an object a write may change. The API's main resource leaves
// `status` alone for types with a status subresource, the status subresource
// changes only `status`; tests and controller simulators change everything.
enum class WriteScope { Whole, MainResource, StatusSubresource };

class Store {
 public:
  struct Options {
    size_t historySize = 10'000;       // watch events kept for resuming watches
    size_t maxQueuedEvents = 200'000;  // a watcher further behind is closed
  };
  Store();
  explicit Store(Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  uint64_t resourceVersion() const;

  // Creates an object of `type`; `obj` must carry metadata.name (or
  // generateName) and, for a namespaced type, metadata.namespace (or `ns`).
  // Sets generation 1 and resourceVersion, and uid and creationTimestamp
  // unless given (fixtures pin them to link owner references).
  util::Result<nlohmann::json> create(const ResourceType& type, nlohmann::json obj, std::string_view ns = "");
  // Replaces an existing object (update/PUT). A non-empty
  // metadata.resourceVersion must match the stored one (else 409 Conflict).
  util::Result<nlohmann::json> replace(const ResourceType& type, nlohmann::json obj,
                                       WriteScope scope = WriteScope::Whole);
  // Creates the object or replaces it regardless of its resourceVersion.
  util::Result<nlohmann::json> apply(const ResourceType& type, nlohmann::json obj);
  // RFC 7386 merge patch: null deletes. A metadata.resourceVersion in the
  // patch must match (else 409 Conflict).
  util::Result<nlohmann::json> mergePatch(const ResourceType& type, std::string_view ns, std::string_view name,
                                          const nlohmann::json& patch, WriteScope scope = WriteScope::Whole);
  // Read-modify-write under the store lock: `mutate` edits the object and
  // returns false to leave it unchanged. For controller simulators.
  util::Result<nlohmann::json> update(const ResourceType& type, std::string_view ns, std::string_view name,
                                      const std::function<bool(nlohmann::json&)>& mutate);
  // The general read-modify-write: `change` edits the current state (an error
  // aborts); identity fields are kept, `scope` limits what may change, a stale
  // metadata.resourceVersion is a 409 Conflict. Unchanged objects are not
  // written.
  util::Result<nlohmann::json> modify(const ResourceType& type, std::string_view ns, std::string_view name,
                                      const std::function<util::Status(nlohmann::json&)>& change,
                                      WriteScope scope = WriteScope::Whole);
  // Deletes and returns the last state.
  util::Result<nlohmann::json> remove(const ResourceType& type, std::string_view ns, std::string_view name);

  std::optional<nlohmann::json> get(const ResourceType& type, std::string_view ns, std::string_view name) const;
  ObjectPtr getRaw(const ResourceType& type, std::string_view ns, std::string_view name) const;
  // Ordered by namespace, then name. 410 for a continue token older than the
  // last expiry.
  util::Result<ListResult> list(const ResourceType& type, const ListOptions& options) const;
  size_t count(const ResourceType& type) const;

  // Opens a watch; 410 (ErrorKind::Gone) when resourceVersion is older than
  // the history kept.
  util::Result<WatcherPtr> watch(const ResourceType& type, WatchOptions options);
  // Queues a BOOKMARK with the current resourceVersion for this watcher.
  void bookmark(const WatcherPtr& watcher);

  // Faults: end every open watch; make every resourceVersion seen so far too
  // old for watches and continue tokens.
  void closeWatches();
  void expireResourceVersions();

  // Every object and the version counter, like an etcd backup; restoring
  // it ends every watch, and versions handed out since are then in the
  // server's future.
  struct Snapshot {
    uint64_t resourceVersion = 0;
    std::map<std::string, std::map<std::string, ObjectPtr>> objects;  // by storage key, then key
  };
  Snapshot snapshot() const;
  void restore(const Snapshot& snapshot);

 private:
  struct Bucket;
  struct State;
  util::Result<nlohmann::json> write(const ResourceType& type, nlohmann::json obj, ObjectPtr previous,
                                     EventType eventType);
  void publish(const std::string& storageKey, EventPtr event);
  Bucket& bucket(const ResourceType& type);
  const Bucket* findBucket(const ResourceType& type) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace quarnctl::testcluster
