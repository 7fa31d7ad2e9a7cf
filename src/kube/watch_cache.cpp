#include "kube/watch_cache.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/credentials.h"
#include "kube/errors.h"
#include "kube/stream_buffer.h"
#include "kube/transport.h"
#include "util/deadline.h"
#include "util/json_fields.h"
#include "util/logger.h"
#include "util/neutralise.h"
#include "util/ticker.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::Clock;
using util::fail;

namespace {

// A flag that waiters can select on.
class Flag : public util::Waitable {
 public:
  void set() {
    value_ = true;
    notifyWaiters();
  }
  bool ready() const override { return value_.load(); }

 private:
  std::atomic<bool> value_{false};
};

std::string objectKey(const json& obj) {
  std::string ns = util::stringAt(obj, {"metadata", "namespace"});
  std::string name = util::stringAt(obj, {"metadata", "name"});
  return ns.empty() ? name : ns + "/" + name;
}

enum class WatchEnd { Closed, Gone, Failed, Stopped };

}  // namespace

struct WatchCache::Impl {
  std::shared_ptr<Client> client;
  GroupVersionResource gvr;
  std::string ns;
  WatchCacheOptions options;
  std::vector<WatchHandlers> handlers;

  // An object as the cache keeps it: its JSON text without
  // metadata.managedFields, plus what the diffing needs.
  struct Entry {
    std::string uid;
    std::string resourceVersion;
    std::string text;
  };
  mutable std::mutex mutex;  // guards `store` against readers; the cache thread is the only writer
  std::map<std::string, Entry> store;
  std::string lastResourceVersion;

  util::ContextPtr ctx;
  std::thread thread;
  Flag synced;
  Flag stopped;
  std::unique_ptr<util::Ticker> resync;
  std::mt19937 rng{std::random_device{}()};

  Impl(std::shared_ptr<Client> c, GroupVersionResource g, std::string n, WatchCacheOptions o)
      : client(std::move(c)), gvr(std::move(g)), ns(std::move(n)), options(o) {}

  // --- callbacks -----------------------------------------------------------

  void emitAdd(const json& obj) {
    for (auto& h : handlers) {
      if (h.onAdd) h.onAdd(obj);
    }
  }
  void emitUpdate(const json& oldObj, const json& newObj) {
    for (auto& h : handlers) {
      if (h.onUpdate) h.onUpdate(oldObj, newObj);
    }
  }
  void emitDelete(const json& obj, bool unknown, const std::string& key) {
    DeletedObject d{obj, unknown, key};
    for (auto& h : handlers) {
      if (h.onDelete) h.onDelete(d);
    }
  }

  // --- store ---------------------------------------------------------------

  // Stores an added or changed object and reports it.
  void upsert(json& obj) {
    if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) md->erase("managedFields");
    std::string key = objectKey(obj);
    Entry e{util::stringAt(obj, {"metadata", "uid"}), util::stringAt(obj, {"metadata", "resourceVersion"}), obj.dump()};
    auto it = store.find(key);
    if (it == store.end()) {
      {
        std::lock_guard lock(mutex);
        store.emplace(key, std::move(e));
      }
      emitAdd(obj);
      return;
    }
    if (it->second.resourceVersion == e.resourceVersion && it->second.uid == e.uid) return;  // already known
    json old = json::parse(it->second.text);
    if (it->second.uid != e.uid) {
      // Deleted and created again while we were not looking.
      {
        std::lock_guard lock(mutex);
        it->second = std::move(e);
      }
      emitDelete(old, true, key);
      emitAdd(obj);
      return;
    }
    {
      std::lock_guard lock(mutex);
      it->second = std::move(e);
    }
    emitUpdate(old, obj);
  }

  void erase(json& obj) {
    std::string key = objectKey(obj);
    if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) md->erase("managedFields");
    {
      std::lock_guard lock(mutex);
      store.erase(key);
    }
    emitDelete(obj, false, key);
  }

  void resyncAll() {
    // Only this thread changes the store, so iterating without the lock is safe.
    for (const auto& [key, entry] : store) {
      if (ctx->done()) return;
      json obj = json::parse(entry.text);
      emitUpdate(obj, obj);
    }
  }

  void maybeResync() {
    if (resync && resync->tryReceive()) resyncAll();
  }

  // Waits for d (false when the context ended), resyncing meanwhile.
  bool sleep(Clock::duration d) {
    util::Deadline until(Clock::now() + d);
    for (;;) {
      if (ctx->done()) return false;
      if (until.ready()) return true;
      if (resync) {
        util::select({&until, ctx.get(), resync.get()});
      } else {
        util::select({&until, ctx.get()});
      }
      maybeResync();
    }
  }

  // --- list ----------------------------------------------------------------

  // Lists everything in pages and reconciles the store with it: adds and
  // updates as pages arrive, deletions (last known state, final state
  // unknown) once the whole list is in.
  util::Status relist() {
    ListOptions opts;
    opts.limit = options.pageSize;
    std::set<std::string> seen;
    std::string listVersion;
    bool first = true;
    for (;;) {
      auto page = client->list(ctx, gvr, ns, opts);
      if (!page) {
        if (!first && util::isGone(page.error())) {
          // The continue token expired: read the whole list at once.
          opts.limit = 0;
          opts.continueToken.clear();
          first = true;
          continue;
        }
        return fail(page.error());
      }
      if (first) listVersion = page->resourceVersion;
      first = false;
      for (auto& item : page->items) {
        seen.insert(objectKey(item));
        upsert(item);
      }
      page->items.clear();
      if (page->continueToken.empty()) break;
      opts.continueToken = page->continueToken;
    }
    std::vector<std::string> gone;
    for (const auto& [key, entry] : store) {
      if (!seen.contains(key)) gone.push_back(key);
    }
    for (const auto& key : gone) {
      auto it = store.find(key);
      json last = json::parse(it->second.text);
      {
        std::lock_guard lock(mutex);
        store.erase(it);
      }
      emitDelete(last, true, key);
    }
    lastResourceVersion = listVersion;
    return {};
  }

  // --- watch ---------------------------------------------------------------

  std::string watchPath() {
    auto lo = options.minWatchTimeout.count(), hi = std::max(options.maxWatchTimeout.count(), lo);
    long long seconds = std::uniform_int_distribution<long long>(lo, hi)(rng);
    return fmt::format("{}?allowWatchBookmarks=true&resourceVersion={}&timeoutSeconds={}&watch=1",
                       resourcePath(gvr, ns), lastResourceVersion, seconds);
  }

  // One line of the stream; returns Gone/Failed when the server reports an
  // error event.
  std::optional<WatchEnd> handleLine(std::string_view line, util::Error& error) {
    if (line.empty()) return std::nullopt;
    auto event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
      error = util::Error("invalid watch event from the server");
      return WatchEnd::Failed;
    }
    std::string type = util::stringAt(event, {"type"});
    json& obj = event["object"];
    if (type == "ERROR") {
      error = errorFromStatusJSON(obj.dump(), 500);
      return util::isGone(error) ? WatchEnd::Gone : WatchEnd::Failed;
    }
    if (!obj.is_object()) return std::nullopt;
    std::string rv = util::stringAt(obj, {"metadata", "resourceVersion"});
    if (type == "ADDED" || type == "MODIFIED") {
      upsert(obj);
    } else if (type == "DELETED") {
      erase(obj);
    }
    // BOOKMARK only moves the version on.
    if (!rv.empty()) lastResourceVersion = rv;
    return std::nullopt;
  }

  WatchEnd watchOnce(util::Error& error) {
    auto buffer = std::make_shared<StreamBuffer>();
    Request req;
    req.path = watchPath();
    // The server ends the watch by timeoutSeconds; the client bound only
    // guards against a peer that vanished without closing the connection.
    req.timeout = options.maxWatchTimeout + std::chrono::seconds(60);
    req.onData = [buffer](std::string_view chunk) { buffer->append(chunk); };
    req.onComplete = [buffer] { buffer->finish(); };
    req.retryUnauthorized = false;
    // A context of its own so that an error event can end the stream early.
    auto stream = util::Context::withCancel(ctx);
    auto pending = client->transport().start(stream, std::move(req));
    std::string partial;
    for (;;) {
      if (resync) {
        util::select({buffer.get(), ctx.get(), resync.get()});
      } else {
        util::select({buffer.get(), ctx.get()});
      }
      bool done = false;
      std::string data = buffer->take(done);
      partial += data;
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (auto end = handleLine(std::string_view(partial).substr(start, nl - start), error)) {
          stream->cancel();
          (void)pending.get();
          return *end;
        }
      }
      partial.erase(0, start);
      if (done) break;
      maybeResync();
    }
    auto r = pending.get();
    if (!r) {
      if (ctx->done()) return WatchEnd::Stopped;
      error = r.error();
      return WatchEnd::Failed;
    }
    if (r->status < 200 || r->status > 299) {
      error = errorFromResponse(*r);
      if (util::isGone(error)) return WatchEnd::Gone;
      if (util::isKind(error, util::ErrorKind::Unauthorized))
        client->config().credentials()->invalidate(client->config());
      return WatchEnd::Failed;
    }
    if (!partial.empty()) {
      if (auto end = handleLine(partial, error)) return *end;
    }
    return WatchEnd::Closed;
  }

  // --- main loop -------------------------------------------------------------

  void run() {
    using namespace std::chrono;
    auto backoff = duration_cast<Clock::duration>(options.initialBackoff);
    auto grow = [&] {
      backoff = std::min<Clock::duration>(backoff * 2, duration_cast<Clock::duration>(options.maxBackoff));
    };
    bool needList = true;
    while (!ctx->done()) {
      auto attemptStart = Clock::now();
      if (needList) {
        auto s = relist();
        if (!s) {
          if (ctx->done()) break;
          util::logSafe("Failed to list {}: {}", gvr.toString(), s.error().message());
          if (!sleep(backoff)) break;
          grow();
          continue;
        }
        needList = false;
        if (!synced.ready()) synced.set();
      }
      maybeResync();
      util::Error error;
      WatchEnd end = watchOnce(error);
      if (Clock::now() - attemptStart >= options.healthyAfter) {
        backoff = duration_cast<Clock::duration>(options.initialBackoff);
      }
      switch (end) {
        case WatchEnd::Stopped: break;
        case WatchEnd::Closed: continue;  // the server's timeout: watch again from the last version
        case WatchEnd::Gone:
          needList = true;  // our version is too old: relist and report the differences
          continue;
        case WatchEnd::Failed:
          if (ctx->done()) break;
          if (!sleep(backoff)) break;
          grow();
          continue;
      }
    }
    stopped.set();
  }
};

WatchCache::WatchCache(std::shared_ptr<Client> client, GroupVersionResource gvr, std::string ns,
                       WatchCacheOptions options)
    : impl_(std::make_unique<Impl>(std::move(client), std::move(gvr), std::move(ns), options)) {}

WatchCache::~WatchCache() {
  if (impl_->ctx) impl_->ctx->cancel();
  join();
}

void WatchCache::addHandlers(WatchHandlers handlers) { impl_->handlers.push_back(std::move(handlers)); }

void WatchCache::start(const util::ContextPtr& ctx) {
  if (impl_->thread.joinable()) return;
  // A child context of our own, so that destroying the cache stops it.
  impl_->ctx = util::Context::withCancel(ctx);
  if (impl_->options.resyncPeriod.count() > 0) {
    impl_->resync = std::make_unique<util::Ticker>(impl_->options.resyncPeriod);
  }
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    pthread_setname_np(pthread_self(), "quarnctl-watch");
    impl->run();
  });
}

bool WatchCache::waitForSync(const util::ContextPtr& ctx) {
  while (!impl_->synced.ready()) {
    if (impl_->stopped.ready() || ctx->done()) return impl_->synced.ready();
    util::select({&impl_->synced, &impl_->stopped, ctx.get()});
  }
  return true;
}

bool WatchCache::hasSynced() const { return impl_->synced.ready(); }

const GroupVersionResource& WatchCache::resource() const { return impl_->gvr; }

std::vector<json> WatchCache::list() const {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(impl_->mutex);
    texts.reserve(impl_->store.size());
    for (const auto& [key, e] : impl_->store) texts.push_back(e.text);
  }
  std::vector<json> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(json::parse(t));
  return out;
}

size_t WatchCache::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->store.size();
}

void WatchCache::join() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

WatchCacheSet::WatchCacheSet(std::shared_ptr<Client> client, std::string ns, WatchCacheOptions options)
    : client_(std::move(client)), namespace_(std::move(ns)), options_(options) {}

WatchCacheSet::~WatchCacheSet() = default;

WatchCache& WatchCacheSet::cacheFor(const GroupVersionResource& gvr) {
  auto& slot = caches_[gvr];
  if (!slot) slot = std::make_unique<WatchCache>(client_, gvr, namespace_, options_);
  return *slot;
}

void WatchCacheSet::start(const util::ContextPtr& ctx) {
  for (auto& [gvr, cache] : caches_) cache->start(ctx);
}

std::map<GroupVersionResource, bool> WatchCacheSet::waitForSync(const util::ContextPtr& ctx) {
  std::map<GroupVersionResource, bool> out;
  for (auto& [gvr, cache] : caches_) out[gvr] = cache->waitForSync(ctx);
  return out;
}

}  // namespace quarnctl::kube
