#include "kube/watch_cache.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/credentials.h"
#include "kube/errors.h"
#include "kube/list_decoder.h"
#include "kube/object_scan.h"
#include "kube/stream_buffer.h"
#include "kube/transport.h"
#include "kube/watch_line.h"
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

// A watch's read buffers larger than this are given back once the stream
// goes quiet.
constexpr size_t kQuietCapacity = size_t(64) << 10;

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

// An API server whose watch cache is behind the requested version answers
// 504 with this text (client-go's isTooLargeResourceVersionError): the
// version went backwards, e.g. after etcd was restored, so the cache must
// relist rather than wait for it.
bool isTooLargeResourceVersion(const util::Error& error) {
  return error.message().find("Too large resource version") != std::string::npos;
}

// How a watch stream ended, and what the cache does next.
enum class WatchEnd {
  Stopped,      // the context ended
  Closed,       // the server ended the stream: watch again from the last version
  Retry,        // a broken stream, 429, 5xx or a hung server: back off, watch again
  Relist,       // the cache fell behind or the server refuses the watch: relist
  NoWatchList,  // the server ignores or refuses watch-list: list instead
};

}  // namespace

struct WatchCache::Impl {
  std::shared_ptr<Client> client;
  GroupVersionResource gvr;
  std::string ns;
  WatchCacheOptions options;
  std::vector<WatchHandlers> handlers;

  // An object as the cache keeps it: its text (shared with the handlers'
  // consumers), plus what the diffing needs.
  struct Entry {
    std::string uid;
    std::string resourceVersion;
    ObjectText text;
    std::uint64_t snapshot = 0;  // the last complete state that held it
  };
  mutable std::mutex mutex;  // guards `store` against readers; the cache thread is the only writer
  std::unordered_map<std::string, Entry> store;
  std::string lastResourceVersion;
  // While a complete state comes in (a list, the initial events of a
  // watch-list), its number marks the entries it holds: stored objects left
  // unmarked at its end were deleted meanwhile.
  std::uint64_t snapshot = 0;

  util::ContextPtr ctx;
  std::thread thread;
  Flag synced;
  Flag stopped;
  Flag never;  // stands in for an absent source in select()
  std::unique_ptr<util::Ticker> resync;
  std::mt19937 rng{std::random_device{}()};

  Impl(std::shared_ptr<Client> c, GroupVersionResource g, std::string n, WatchCacheOptions o)
      : client(std::move(c)), gvr(std::move(g)), ns(std::move(n)), options(o) {}

  // --- callbacks -----------------------------------------------------------

  void emitAdd(const CachedObject& obj) {
    for (auto& h : handlers) {
      if (h.onAdd) h.onAdd(obj);
    }
  }
  void emitUpdate(const CachedObject& oldObj, const CachedObject& newObj) {
    for (auto& h : handlers) {
      if (h.onUpdate) h.onUpdate(oldObj, newObj);
    }
  }
  void emitDelete(const CachedObject& obj, bool unknown) {
    DeletedObject d{obj, unknown};
    for (auto& h : handlers) {
      if (h.onDelete) h.onDelete(d);
    }
  }

  void refuse(std::string_view what, std::string_view reason) {
    util::logSafe("Failed to decode {} of {}: {}", what, gvr.toString(), reason);
  }

  // --- store ---------------------------------------------------------------

  // Stores an added or changed object and reports it; `text` is kept only
  // for a state not known yet.
  void upsert(Identity id, std::string&& text) {
    auto it = store.find(id.key);
    if (it != store.end() && it->second.resourceVersion == id.resourceVersion && it->second.uid == id.uid) {
      it->second.snapshot = snapshot;
      return;  // already known
    }
    CachedObject added(std::make_shared<const std::string>(std::move(text)), id.key);
    Entry e{std::move(id.uid), std::move(id.resourceVersion), added.text(), snapshot};
    if (it == store.end()) {
      {
        std::lock_guard lock(mutex);
        store.emplace(id.key, std::move(e));
      }
      emitAdd(added);
      return;
    }
    CachedObject old(it->second.text, it->first);
    bool recreated = it->second.uid != e.uid;  // deleted and created again while we were not looking
    {
      std::lock_guard lock(mutex);
      it->second = std::move(e);
    }
    if (recreated) {
      emitDelete(old, true);
      emitAdd(added);
      return;
    }
    emitUpdate(old, added);
  }

  void erase(const Identity& id, ObjectText text) {
    {
      std::lock_guard lock(mutex);
      store.erase(id.key);
    }
    emitDelete(CachedObject(std::move(text), id.key), false);
  }

  // Stores one object of a list, or refuses it with a log line. An item
  // that lacks its type is held back until the list has named it.
  util::Result<ListItemUse> storeListed(const ListItem& item) {
    auto scanned = scanObjectText(item.text, kMaxJsonDepth, true);
    if (!scanned) return fail("invalid JSON in a list item from the server");
    if (!scanned->hasTypeFields) {
      if (!item.typeKnown) return ListItemUse::HoldBack;
      scanned->text = withListType(scanned->text, item.apiVersion, item.kind);
    }
    if (!scanned->identity) {
      refuse("a listed object", scanned->identity.error().message());
      return ListItemUse::Taken;
    }
    upsert(std::move(*scanned->identity), std::move(scanned->text));
    return ListItemUse::Taken;
  }

  // A complete state comes in (again, when a list restarts). One that
  // never completes needs no undoing: the next one has a number of its own.
  void beginSnapshot() { ++snapshot; }

  // The state is complete: what it lacked was deleted while the cache was
  // not looking, and goes with its last known state, in key order.
  void endSnapshot() {
    std::vector<std::string> gone;
    for (const auto& [key, entry] : store) {
      if (entry.snapshot != snapshot) gone.push_back(key);
    }
    std::sort(gone.begin(), gone.end());
    for (const auto& key : gone) {
      auto it = store.find(key);
      CachedObject last(it->second.text, key);
      {
        std::lock_guard lock(mutex);
        store.erase(it);
      }
      emitDelete(last, true);
    }
  }

  void markSynced() {
    if (!synced.ready()) synced.set();
  }

  void resyncAll() {
    // Only this thread changes the store, so iterating without the lock is safe.
    for (const auto& [key, entry] : store) {
      if (ctx->done()) return;
      CachedObject same(entry.text, key);
      emitUpdate(same, same);
    }
  }

  void maybeResync() {
    if (resync && resync->tryReceive()) resyncAll();
  }

  const util::Waitable* resyncSource() const {
    return resync ? static_cast<const util::Waitable*>(resync.get()) : &never;
  }

  // Waits for d (false when the context ended), resyncing meanwhile.
  bool sleep(Clock::duration d) {
    util::Deadline until(Clock::now() + d);
    for (;;) {
      if (ctx->done()) return false;
      if (until.ready()) return true;
      util::select({&until, ctx.get(), resyncSource()});
      maybeResync();
    }
  }

  // --- list ----------------------------------------------------------------

  // Lists everything and reconciles the store with it: adds and updates as
  // pages arrive, deletions (last known state, final state unknown) once the
  // whole list is in. Pages after the first follow the continue token
  // without a resource version, as the API requires.
  util::Status listAndReconcile(ListOptions opts) {
    beginSnapshot();
    std::string listVersion;
    bool first = true;
    // Each item is stored as it streams in: a page of parsed items is never
    // held (a list from the server's cache is one page however large).
    auto storeItem = [this](const ListItem& item) { return storeListed(item); };
    for (;;) {
      auto page = client->list(ctx, gvr, ns, opts, storeItem);
      if (!page) {
        if (!first && util::isGone(page.error())) {
          // The continue token expired: read the whole list at once.
          opts = ListOptions{};
          beginSnapshot();
          first = true;
          continue;
        }
        return fail(page.error());
      }
      if (first) listVersion = page->resourceVersion;
      first = false;
      for (const auto& rejected : page->rejectedItems) refuse("a listed object", rejected.message());
      if (page->continueToken.empty()) break;
      opts.continueToken = page->continueToken;
      opts.resourceVersion.clear();
    }
    endSnapshot();
    lastResourceVersion = listVersion;
    return {};
  }

  // The first list: served from the API server's watch cache, whole.
  util::Status listFromServerCache() {
    ListOptions opts;
    opts.limit = options.pageSize;
    opts.resourceVersion = "0";
    return listAndReconcile(opts);
  }

  // After the cache fell behind: a consistent read from etcd, in pages.
  util::Status listConsistently() {
    ListOptions opts;
    opts.limit = options.pageSize;
    return listAndReconcile(opts);
  }

  // --- watch ---------------------------------------------------------------

  std::chrono::seconds watchTimeout() {
    auto lo = options.minWatchTimeout.count(), hi = std::max(options.maxWatchTimeout.count(), lo);
    return std::chrono::seconds(std::uniform_int_distribution<long long>(lo, hi)(rng));
  }

  std::string watchPath(bool initialEvents, std::chrono::seconds timeout) {
    if (initialEvents) {
      return fmt::format(
          "{}?allowWatchBookmarks=true&resourceVersionMatch=NotOlderThan&sendInitialEvents=true&timeoutSeconds={}"
          "&watch=1",
          resourcePath(gvr, ns), timeout.count());
    }
    return fmt::format("{}?allowWatchBookmarks=true&resourceVersion={}&timeoutSeconds={}&watch=1",
                       resourcePath(gvr, ns), lastResourceVersion, timeout.count());
  }

  struct Attempt {
    bool initialEvents = false;  // a watch-list stream: the initial state comes first
    bool initialEventsEnded = false;
    bool healthy = false;  // the stream delivered an event or a bookmark
    util::Error error;
  };

  // What an error of the server means for the watch.
  WatchEnd classify(const util::Error& error, const Attempt& a) {
    int code = error.code();
    if (util::isGone(error) || isTooLargeResourceVersion(error)) return WatchEnd::Relist;
    if (util::isKind(error, util::ErrorKind::Unauthorized)) {
      client->config().credentials()->invalidate(client->config());
      return WatchEnd::Retry;
    }
    if (code == 429 || code >= 500 || code == 0) return WatchEnd::Retry;
    // Any other refusal: an old server refuses the watch-list parameters.
    return a.initialEvents && !a.initialEventsEnded ? WatchEnd::NoWatchList : WatchEnd::Relist;
  }

  // One line of the stream; a value ends the stream.
  std::optional<WatchEnd> handleLine(std::string_view line, Attempt& a) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    // Checked and read in one pass: no tree is built of the object, whose
    // text is all the cache keeps.
    auto scanned = scanLine(line);
    if (!scanned) {
      refuse("a watch event", scanned.error().message());
      return std::nullopt;
    }
    const std::string& type = scanned->type;
    if (type.empty() || type == "ERROR") {
      a.error = errorFromStatusJSON(scanned->objectText, 500);
      return classify(a.error, a);
    }
    if (type == "BOOKMARK") {
      a.healthy = true;
      const auto& rv = scanned->object.resourceVersion;
      if (!rv) {
        refuse("a bookmark", rv.error().message());
        return std::nullopt;
      }
      if (rv->has_value() && !(*rv)->empty()) lastResourceVersion = **rv;
      if (a.initialEvents && !a.initialEventsEnded && scanned->object.initialEventsEnd) {
        endSnapshot();
        a.initialEventsEnded = true;
        markSynced();
      }
      return std::nullopt;
    }
    auto& id = scanned->object.identity;
    if (!id) {
      refuse("a watch event", id.error().message());
      return std::nullopt;
    }
    a.healthy = true;
    std::string rv = id->resourceVersion;
    if (type == "ADDED" || type == "MODIFIED") {
      upsert(std::move(*id), std::move(scanned->object.text));
    } else if (type == "DELETED") {
      erase(*id, std::make_shared<const std::string>(std::move(scanned->object.text)));
    } else {
      refuse("a watch event", fmt::format("unknown event type \"{}\"", type));
      return std::nullopt;
    }
    if (!rv.empty()) lastResourceVersion = rv;
    return std::nullopt;
  }

  WatchEnd watchOnce(Attempt& a) {
    auto buffer = std::make_shared<StreamBuffer>(StreamBuffer::kDefaultLimit, client->transport().waker());
    auto timeout = watchTimeout();
    // The server ends the watch by timeoutSeconds; past it and a margin the
    // server is taken for hung.
    auto hungAt = Clock::now() + timeout + options.watchTimeoutMargin;
    util::Deadline hung(hungAt);
    Request req;
    req.path = watchPath(a.initialEvents, timeout);
    req.timeout = timeout + options.watchTimeoutMargin + std::chrono::seconds(5);
    req.onData = [buffer](std::string_view chunk) { buffer->append(chunk); };
    req.full = [buffer] { return buffer->full(); };
    req.onHeaders = [buffer] { buffer->respond(); };
    req.onComplete = [buffer] { buffer->finish(); };
    req.retryUnauthorized = false;
    // A context of its own so that the stream can be ended early.
    auto stream = util::Context::withCancel(ctx);
    auto pending = client->transport().start(stream, std::move(req));
    auto finish = [&](WatchEnd end) {
      stream->cancel();
      (void)pending.get();
      return end;
    };
    if (a.initialEvents) beginSnapshot();
    // What arrived, and the unfinished line at its end: whole lines are
    // handled as views of the bytes taken, only an unfinished one is copied.
    std::string data, partial;
    // Silence is the server's: counted from its answer (connecting, TLS and
    // fetching credentials take what they take) and from the last lines handled.
    std::optional<Clock::time_point> quietSince;
    for (;;) {
      bool waitingForInitialEvents = a.initialEvents && !a.initialEventsEnded;
      util::Deadline silent(waitingForInitialEvents && quietSince ? *quietSince + options.watchListSilence : hungAt);
      util::select({buffer.get(), ctx.get(), &hung, &silent, resyncSource()});
      if (ctx->done()) return finish(WatchEnd::Stopped);
      bool done = false;
      buffer->take(data, done);
      // Read before `data` may be given back below, which empties it.
      const bool arrived = !data.empty();
      if (!quietSince && buffer->responded()) quietSince = Clock::now();
      auto tooLarge = [&] {
        a.error = util::Error(
            fmt::format("a watch event from the server is larger than the limit of {} bytes", options.maxEventBytes));
        return finish(WatchEnd::Relist);
      };
      std::string_view rest = data;
      if (!partial.empty()) {
        // First the line the last bytes left unfinished.
        size_t nl = rest.find('\n');
        size_t more = nl == std::string_view::npos ? rest.size() : nl;
        if (partial.size() + more > options.maxEventBytes) return tooLarge();
        partial.append(rest.substr(0, more));
        rest.remove_prefix(more);
        if (!rest.empty()) {
          rest.remove_prefix(1);
          auto end = handleLine(partial, a);
          partial.clear();
          if (end) return finish(*end);
        }
      }
      for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        // A whole line may come in one piece: the limit holds for it too.
        if (nl > options.maxEventBytes) return tooLarge();
        if (auto end = handleLine(rest.substr(0, nl), a)) return finish(*end);
      }
      partial.append(rest);
      // A stream gone quiet after a burst gives back the room the burst
      // took; the two buffers swap at each take, so both shrink.
      if (data.capacity() > kQuietCapacity && data.size() < kQuietCapacity / 4) std::string().swap(data);
      if (partial.capacity() > kQuietCapacity && partial.size() < kQuietCapacity / 4) partial.shrink_to_fit();
      // Counted from when these lines were handled, so that a long burst of
      // initial events is not taken for an old server.
      if (arrived) quietSince = Clock::now();
      if (partial.size() > options.maxEventBytes) return tooLarge();
      if (done) break;
      if (hung.ready()) {
        a.error = util::Error(fmt::format("the watch stayed open {} s past its timeout of {} s",
                                          options.watchTimeoutMargin.count(), timeout.count()),
                              util::ErrorKind::DeadlineExceeded);
        return finish(WatchEnd::Retry);
      }
      // Still waiting after the lines just handled, with nothing new for the
      // whole silence: an old server that ignores watch-list.
      if (a.initialEvents && !a.initialEventsEnded && !arrived && silent.ready()) {
        return finish(WatchEnd::NoWatchList);
      }
      maybeResync();
    }
    auto r = pending.get();
    if (!r) {
      if (ctx->done()) return WatchEnd::Stopped;
      a.error = r.error();
      return WatchEnd::Retry;
    }
    if (r->status < 200 || r->status > 299) {
      if (r->body.empty()) r->body = std::move(partial);  // the Status may have come as stream data
      a.error = errorFromResponse(*r);
      return classify(a.error, a);
    }
    if (auto end = handleLine(partial, a)) return *end;
    // Closed before the end of its initial events: a server that ignored
    // the watch-list parameters and serves a plain watch.
    if (a.initialEvents && !a.initialEventsEnded) return WatchEnd::NoWatchList;
    return WatchEnd::Closed;
  }

  // --- main loop -------------------------------------------------------------

  // Consecutive failures: the back-off before the next attempt, and one log
  // line per streak so that a server down for minutes is not a flood.
  struct FailureStreak {
    const WatchCacheOptions& options;
    int count = 0;
    Clock::duration backoff{0};

    // The wait before the next attempt: none after the first failure.
    Clock::duration record(const Impl& cache, std::string_view what, const util::Error& error) {
      if (count++ == 0) {
        util::logSafe("Failed to {} {}: {}", what, cache.gvr.toString(), error.message());
        backoff = options.initialBackoff;
        return Clock::duration(0);
      }
      auto wait = backoff;
      backoff = std::min<Clock::duration>(backoff * 2, options.maxBackoff);
      return wait;
    }
    void reset() { count = 0; }
  };

  enum class Next { InitialEvents, InitialList, Relist, Watch };

  void run() {
    FailureStreak failures{options};
    int expiredInARow = 0;  // watches ended by expiry since the last healthy one
    Next next = options.watchList ? Next::InitialEvents : Next::InitialList;
    while (!ctx->done()) {
      if (next == Next::InitialList || next == Next::Relist) {
        auto listed = next == Next::InitialList ? listFromServerCache() : listConsistently();
        if (!listed) {
          if (ctx->done()) break;
          if (!sleep(failures.record(*this, "list", listed.error()))) break;
          continue;
        }
        markSynced();
        next = Next::Watch;
      }
      maybeResync();
      Attempt attempt;
      attempt.initialEvents = next == Next::InitialEvents;
      auto startedAt = Clock::now();
      WatchEnd end = watchOnce(attempt);
      if (attempt.initialEventsEnded) next = Next::Watch;
      if (attempt.healthy) {
        failures.reset();
        expiredInARow = 0;
      }
      Clock::duration wait{0};
      switch (end) {
        case WatchEnd::Stopped: break;
        case WatchEnd::Closed:
          // A watch that ends as soon as it starts, with nothing in it, is a
          // failure too: watching again at once would spin.
          if (!attempt.healthy && Clock::now() - startedAt < std::chrono::seconds(1)) {
            wait = failures.record(*this, "watch", util::Error("the server ended the watch at once"));
          }
          break;
        case WatchEnd::NoWatchList: next = Next::InitialList; break;
        case WatchEnd::Relist:
          if (util::isGone(attempt.error) && expiredInARow++ == 0) {
            // The server compacted the history this watch resumed from, as
            // API servers routinely do: relist at once without reporting a
            // failure. A watch from the version just listed that expires
            // again is one: the server refuses what it has just served.
          } else {
            wait = failures.record(*this, "watch", attempt.error);
          }
          next = next == Next::InitialEvents ? Next::InitialList : Next::Relist;
          break;
        case WatchEnd::Retry: wait = failures.record(*this, "watch", attempt.error); break;
      }
      if (end == WatchEnd::Stopped || !sleep(wait)) break;
    }
    stopped.set();
  }
};

CachedObject::CachedObject(ObjectText text, std::string_view key, const json* decoded)
    : text_(std::move(text)), key_(key), decoded_(decoded) {}
CachedObject::~CachedObject() = default;

const json& CachedObject::object() const {
  if (decoded_ == nullptr) {
    // The cache made this text from a parsed object: it parses again.
    parsed_ = std::make_unique<json>(json::parse(*text_));
    decoded_ = parsed_.get();
  }
  return *decoded_;
}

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
  std::vector<ObjectText> texts;
  {
    std::lock_guard lock(impl_->mutex);
    std::vector<const std::pair<const std::string, Impl::Entry>*> entries;
    entries.reserve(impl_->store.size());
    for (const auto& entry : impl_->store) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    texts.reserve(entries.size());
    for (const auto* entry : entries) texts.push_back(entry->second.text);
  }
  std::vector<json> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(json::parse(*t));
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
