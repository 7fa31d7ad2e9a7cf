/*
 * Keeps cluster objects in memory as serialized JSON, one sorted bucket per storage key, and
 * streams their changes to watchers. Creations, modifications and removals end in write(), which
 * takes the next resource version, swaps in a new StoredObject and publishes an event to live
 * watchers and a bounded history. replace, mergePatch and update are thin forms of modify, and
 * apply tries create before replace. The store mutex covers both a change and its publication, and
 * watch() replays and registers under the same mutex, so no event falls between the two. Watchers
 * have their own mutex, taken after the store's.
 */
#include "testcluster/store.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testcluster/status.h"
#include "util/base64.h"
#include "util/json_fields.h"
#include "util/text.h"

namespace quarnctl::testcluster {

using nlohmann::json;

namespace {

std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Cluster-scoped objects have an empty namespace and so get keys like "/node-1". validName refuses
// '/' in both parts, which keeps keys unambiguous.
std::string objectKey(std::string_view ns, std::string_view name) {
  std::string key;
  key.reserve(ns.size() + name.size() + 1);
  key.append(ns).append("/").append(name);
  return key;
}

std::mt19937_64& rng() {
  // One generator per thread, so drawing numbers needs no lock; create() calls this before it
  // takes the store mutex.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

std::string newUid() {
  auto a = rng()(), b = rng()();
  // Zero padding guarantees 32 digits, which the fixed offsets below depend on. Index 12 is the
  // first digit of the third group, where a UUID holds its version.
  std::string hex = fmt::format("{:016x}{:016x}", a, b);
  hex[12] = '4';  // version 4
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string randomSuffix(size_t n) {
  static constexpr std::string_view alphabet = "bcdfghjklmnpqrstvwxz2456789";
  // The distribution includes both ends, hence size() - 1.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[pick(rng())];
  return s;
}

std::string nowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills a caller-owned struct, so threads don't share a buffer, and yields UTC, as the
  // literal Z in the format promises.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Names end up in storage keys and URLs: refuse what would break either.
bool validName(std::string_view name) {
  // "." and ".." would be taken as relative segments in a URL path.
  if (name.empty() || name.size() > 253 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // '/' separates namespace and name in objectKey, and '%' begins a URL escape. The unsigned
    // char matters: with a signed one, UTF-8 bytes from 0x80 up would be negative and fail the <
    // 0x20 test.
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Makes any key fit in a continue token; hexDecode reverses it. Each byte gives exactly two
// digits, so "a/b" becomes "612f62".
std::string hexEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // from_chars stops at the first bad character without an error, so "1g" would pass as 1 if the
    // end pointer were not checked too.
    if (ec != std::errc() || end != s.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// Secrets written with `stringData` store it base64-encoded under `data`, as
// the API server does; fixtures can then hold readable text.
void foldStringData(json& secret) {
  auto it = secret.find("stringData");
  if (it == secret.end()) return;
  if (it->is_object()) {
    json& data = secret["data"];
    // Covers a missing `data`, which the lookup above has just created as null, as well as one of
    // the wrong type.
    if (!data.is_object()) data = json::object();
    for (auto& [k, v] : it->items()) {
      // A key present in both places takes the `stringData` value. Values that aren't strings are
      // skipped, and the whole field is erased below in either case.
      if (v.is_string()) data[k] = util::base64Encode(v.get<std::string>());
    }
  }
  secret.erase("stringData");
}

// An API server asked to watch from a version its watch cache has not seen
// waits a little, then answers so; client-go recognises the text.
util::Error tooLarge(uint64_t requested, uint64_t current) {
  return apiError(504, fmt::format("Too large resource version: {}, current: {}", requested, current));
}

}  // namespace

// Criteria are combined with AND, and an empty one matches everything. A request namespace and a
// namespace field selector can both be set, and then both must hold.
bool Selection::matches(const StoredObject& obj) const {
  if (!ns.empty() && obj.ns != ns) return false;
  if (!fieldName.empty() && obj.name != fieldName) return false;
  if (!fieldNamespace.empty() && obj.ns != fieldNamespace) return false;
  return labels.matches(obj.labels);
}

std::string StoredObject::withApiVersion(std::string_view apiVersion) const {
  std::string out;
  // 16 is the exact extra length: 15 characters up to the version's opening quote, its closing
  // quote and a comma, less the body's own brace that appendTo skips.
  out.reserve(body.size() + apiVersion.size() + 16);
  appendTo(out, apiVersion);
  return out;
}

// Splices the version into the text without parsing it: {"kind":"Pod"} becomes
// {"apiVersion":"v1","kind":"Pod"}. It relies on the body being a compact object without
// apiVersion, which write() ensures. A body of "{}" gets no comma.
void StoredObject::appendTo(std::string& out, std::string_view apiVersion) const {
  out.append("{\"apiVersion\":\"").append(apiVersion).append("\"");
  if (body.size() > 2) out.append(",");
  out.append(body, 1, std::string::npos);
}

std::string_view eventTypeName(EventType type) {
  switch (type) {
    case EventType::Added: return "ADDED";
    case EventType::Modified: return "MODIFIED";
    case EventType::Deleted: return "DELETED";
    case EventType::Bookmark: return "BOOKMARK";
    case EventType::Error: return "ERROR";
  }
  return "ERROR";
}

// ---------------------------------------------------------------------------
// Watcher

Watcher::Watcher(std::string storageKey, WatchOptions options)
    : storageKey_(std::move(storageKey)), options_(std::move(options)) {}

// Returns nothing when the deadline passes, or when the watcher is closed and its queue is
// drained; closed() tells the two apart. Events queued before the close are still delivered.
std::optional<EventPtr> Watcher::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  EventPtr e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

bool Watcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Watcher::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Notifying after the lock is released spares a woken reader from blocking on the mutex at once.
  cv_.notify_all();
}

// Turns a change into what a filtered watcher should see. If a label edit makes an object match a
// selector it did not match before, the watcher gets ADDED; if it stops matching, DELETED; if it
// matched neither time, nothing.
void Watcher::offer(const EventPtr& event, size_t maxQueued) {
  // Without an earlier state there is nothing to compare, so the object alone decides. Events that
  // carry no object are dropped here, which is why bookmarks go straight to push().
  if (event->type != EventType::Modified || !event->previous) {
    if (event->object && options_.matches(*event->object)) push(event, maxQueued);
    return;
  }
  bool now = options_.matches(*event->object);
  bool before = options_.matches(*event->previous);
  if (now && before) {
    push(event, maxQueued);
  } else if (now || before) {
    // The event is shared with other watchers and the history, so the type is changed on a copy.
    auto changed = std::make_shared<WatchEvent>(*event);
    changed->type = now ? EventType::Added : EventType::Deleted;
    changed->previous.reset();
    push(std::move(changed), maxQueued);
  }
}

void Watcher::push(EventPtr event, size_t maxQueued) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A reader this far behind is dropped, as a real server drops slow watchers.
    if (queue_.size() >= maxQueued) {
      // The overflowing event is lost, but those already queued can still be read: with a limit of
      // 2, the third unread event closes the watcher and the reader gets two before the end.
      closed_ = true;
    } else {
      queue_.push_back(std::move(event));
    }
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Store

struct Store::Bucket {
  // The key order is what paging and the namespace prefix scan in list() rely on.
  std::map<std::string, ObjectPtr> objects;  // by "namespace/name"
  // Weak, so a watcher dies with its last outside owner; dead entries are swept in publish() and
  // watch().
  std::vector<std::weak_ptr<Watcher>> watchers;
};

struct Store::State {
  // One counter for all types, raised by each write, deletions included.
  uint64_t resourceVersion = 0;
  // Watches and continue tokens from below this version get 410.
  uint64_t oldestValid = 0;
  std::map<std::string, Bucket> buckets;  // by storage key
  // Events of all types with their storage key, in rising version order, as the binary search in
  // watch() requires.
  std::deque<std::pair<std::string, EventPtr>> history;
};

Store::Store() : Store(Options{}) {}
Store::Store(Options options) : options_(options), state_(std::make_unique<State>()) {}
// Wakes readers blocked in next(), since callers may hold a watcher longer than the store lives.
Store::~Store() { closeWatches(); }

uint64_t Store::resourceVersion() const {
  std::lock_guard lock(mutex_);
  return state_->resourceVersion;
}

// Creates the bucket on first use; mutex_ must be held. Const readers use findBucket, which
// returns null instead.
Store::Bucket& Store::bucket(const ResourceType& type) { return state_->buckets[type.storageKey()]; }

const Store::Bucket* Store::findBucket(const ResourceType& type) const {
  auto it = state_->buckets.find(type.storageKey());
  return it == state_->buckets.end() ? nullptr : &it->second;
}

// Stores `obj` (already validated, metadata complete but for the version) as
// the new state of its key, and tells watchers. Called with mutex_ held.
util::Result<json> Store::write(const ResourceType& type, json obj, ObjectPtr previous, EventType eventType) {
  State& st = *state_;
  // A deletion takes a version as well, so its event sorts after the object's last change and
  // carries its own number.
  uint64_t rv = ++st.resourceVersion;
  json& meta = obj["metadata"];
  meta["resourceVersion"] = std::to_string(rv);
  obj["kind"] = type.kind;
  if (type.group.empty() && type.kind == "Secret") foldStringData(obj);

  auto stored = std::make_shared<StoredObject>();
  stored->ns = util::stringAt(meta, {"namespace"});
  stored->name = util::stringAt(meta, {"name"});
  stored->resourceVersion = rv;
  // Labels are copied out so that selectors can be tested without parsing the body.
  if (auto labels = meta.find("labels"); labels != meta.end() && labels->is_object()) {
    for (auto& [k, v] : labels->items()) {
      if (v.is_string()) stored->labels.emplace(k, v.get<std::string>());
    }
  }
  // The body is stored without apiVersion, which readers supply through withApiVersion; the
  // returned JSON gets it back below.
  obj.erase("apiVersion");
  stored->body = dumpCompact(obj);
  obj["apiVersion"] = type.apiVersion();

  Bucket& b = bucket(type);
  std::string key = objectKey(stored->ns, stored->name);
  if (eventType == EventType::Deleted) {
    b.objects.erase(key);
  } else {
    b.objects[key] = stored;
  }
  auto event = std::make_shared<WatchEvent>();
  event->type = eventType;
  event->object = std::move(stored);
  event->previous = std::move(previous);
  event->resourceVersion = rv;
  publish(type.storageKey(), std::move(event));
  return obj;
}

void Store::publish(const std::string& storageKey, EventPtr event) {
  State& st = *state_;
  Bucket& b = st.buckets[storageKey];
  // Delivers and sweeps in one pass. A watcher that overflows during this offer is removed at the
  // next sweep.
  std::erase_if(b.watchers, [&](const std::weak_ptr<Watcher>& w) {
    auto watcher = w.lock();
    if (!watcher || watcher->closed()) return true;
    watcher->offer(event, options_.maxQueuedEvents);
    return false;
  });
  st.history.emplace_back(storageKey, std::move(event));
  while (st.history.size() > options_.historySize) {
    // A dropped event's own version remains a valid start, because a watch needs only what came
    // later. With room for two events, adding 7 after 5 and 6 drops 5: a watch from 5 still
    // replays 6 and 7, while one from 4 gets 410.
    st.oldestValid = std::max(st.oldestValid, st.history.front().second->resourceVersion);
    st.history.pop_front();
  }
}

util::Result<json> Store::create(const ResourceType& type, json obj, std::string_view ns) {
  if (!obj.is_object()) return util::fail(badRequest("the object to create must be a JSON object"));
  // A missing metadata is created here as null, so the check below rejects it too.
  json& meta = obj["metadata"];
  if (!meta.is_object()) return util::fail(badRequest("metadata must be an object"));
  std::string name = util::stringAt(meta, {"name"});
  if (name.empty() && !util::stringAt(meta, {"generateName"}).empty()) {
    // Used only when no name is given: "web-" may become "web-x7k2p". A clash is not retried and
    // ends as AlreadyExists.
    name = util::stringAt(meta, {"generateName"}) + randomSuffix(5);
    meta["name"] = name;
  }
  if (!validName(name)) {
    return util::fail(invalid(type, name, "metadata.name: Invalid value: a valid name is required"));
  }
  if (type.namespaced) {
    std::string objNs = util::stringAt(meta, {"namespace"});
    if (!ns.empty() && !objNs.empty() && objNs != ns) {
      return util::fail(
          badRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    // The object's own namespace comes first, then the request's, then "default". It is written
    // back because the storage key is built from the metadata.
    if (objNs.empty()) objNs = ns.empty() ? "default" : std::string(ns);
    if (!validName(objNs)) return util::fail(invalid(type, name, "metadata.namespace: Invalid value"));
    meta["namespace"] = objNs;
  } else {
    meta.erase("namespace");
  }
  // A uid or creation time supplied by the caller is kept, whereas generation restarts at 1
  // regardless.
  if (util::stringAt(meta, {"uid"}).empty()) meta["uid"] = newUid();
  if (util::stringAt(meta, {"creationTimestamp"}).empty()) meta["creationTimestamp"] = nowRfc3339();
  meta["generation"] = 1;

  // Validation needs no lock. The existence check and the write must share one, or two creators of
  // the same name could both succeed.
  std::lock_guard lock(mutex_);
  Bucket& b = bucket(type);
  if (b.objects.contains(objectKey(util::stringAt(meta, {"namespace"}), name))) {
    return util::fail(alreadyExists(type, name));
  }
  return write(type, std::move(obj), nullptr, EventType::Added);
}

// Applies `change` to the current state of an object under the lock, keeps
// what the scope protects and the identity fields, bumps generation when
// spec changed, and stores the result when anything changed.
util::Result<json> Store::modify(const ResourceType& type, std::string_view ns, std::string_view name,
                                 const std::function<util::Status(json&)>& change, WriteScope scope) {
  std::string effectiveNs = type.namespaced ? std::string(ns) : std::string();
  std::lock_guard lock(mutex_);
  Bucket& b = bucket(type);
  auto it = b.objects.find(objectKey(effectiveNs, name));
  if (it == b.objects.end()) return util::fail(notFound(type, name));
  // Holding the pointer keeps the old state alive after the map entry is replaced, for
  // Watcher::offer to compare with.
  ObjectPtr previous = it->second;
  json before = json::parse(previous->body);
  before["apiVersion"] = type.apiVersion();
  json after = before;
  // The callback works on a copy, so a failure here or in the checks below leaves the store
  // untouched. It runs with mutex_ held, so a slow one delays other users of the store.
  if (auto st = change(after); !st) return util::fail(st.error());
  if (!after.is_object() || !after["metadata"].is_object()) {
    return util::fail(invalid(type, name, "the object must be a JSON object with metadata"));
  }
  json& meta = after["metadata"];
  const json& oldMeta = before["metadata"];
  if (util::stringAt(meta, {"name"}) != name ||
      (type.namespaced && util::stringAt(meta, {"namespace"}) != effectiveNs)) {
    return util::fail(invalid(type, name, "metadata.name, metadata.namespace: field is immutable"));
  }
  std::string rv = util::stringAt(meta, {"resourceVersion"});
  // A write without a version is unconditional; one with a version must name the current state.
  // This has to come before the loop below, which overwrites the submitted version.
  if (!rv.empty() && rv != util::stringAt(oldMeta, {"resourceVersion"})) return util::fail(conflict(type, name));
  for (const char* key : {"uid", "creationTimestamp", "resourceVersion", "generation"}) {
    if (oldMeta.contains(key)) meta[key] = oldMeta[key];
  }
  if (!type.namespaced) meta.erase("namespace");
  after["apiVersion"] = before["apiVersion"];
  after["kind"] = before["kind"];
  auto keep = [&](const char* field) {
    if (before.contains(field)) {
      after[field] = before[field];
    } else {
      after.erase(field);
    }
  };
  // For types with a status subresource, a main write can't alter, add or drop status; the old
  // value is put back silently.
  if (scope == WriteScope::MainResource && type.statusSubresource) keep("status");
  if (scope == WriteScope::StatusSubresource) {
    json status = after.contains("status") ? after["status"] : json();
    // A status write takes only the status from the result, so label or spec edits sent with it
    // are discarded. The assignment also invalidates `meta`, so later code looks up
    // after["metadata"] again.
    after = before;
    if (status.is_null()) {
      after.erase("status");
    } else {
      after["status"] = std::move(status);
    }
  }
  // A change without effect uses up no version and sends no event. The comparison works because
  // the server-owned fields were restored above.
  if (after == before) return before;
  // A missing spec counts as null, so adding or removing one is a change as well. Label or status
  // edits leave generation alone.
  auto spec = [](const json& j) { return j.contains("spec") ? j["spec"] : json(); };
  if (spec(after) != spec(before)) {
    after["metadata"]["generation"] = oldMeta.value("generation", int64_t{0}) + 1;
  }
  return write(type, std::move(after), std::move(previous), EventType::Modified);
}

util::Result<json> Store::replace(const ResourceType& type, json obj, WriteScope scope) {
  if (!obj.is_object() || !obj["metadata"].is_object()) {
    return util::fail(badRequest("the object must be a JSON object with metadata"));
  }
  std::string ns = util::stringAt(obj["metadata"], {"namespace"});
  std::string name = util::stringAt(obj["metadata"], {"name"});
  if (type.namespaced && ns.empty()) {
    ns = "default";
    // The default must go into the object too, or modify() would see a namespace differing from
    // the stored one and reject it as immutable.
    obj["metadata"]["namespace"] = ns;
  }
  return modify(
      type, ns, name,
      [&](json& current) {
        // Moves the captured object out, which is fine because modify() calls the callback at most
        // once.
        current = std::move(obj);
        return util::Status{};
      },
      scope);
}

util::Result<json> Store::apply(const ResourceType& type, json obj) {
  if (!obj.is_object()) return util::fail(badRequest("the object must be a JSON object"));
  if (obj.contains("metadata") && obj["metadata"].is_object()) {
    // Dropping the version makes the fallback replace unconditional, so apply overwrites whatever
    // is stored.
    obj["metadata"].erase("resourceVersion");
  }
  // Passes a copy, since replace may still need the object. Only a 409 leads on to replace; other
  // failures are returned as they are.
  auto created = create(type, obj);
  if (created || statusCode(created.error()) != 409) return created;
  return replace(type, std::move(obj));
}

util::Result<json> Store::mergePatch(const ResourceType& type, std::string_view ns, std::string_view name,
                                     const json& patch, WriteScope scope) {
  if (!patch.is_object()) return util::fail(badRequest("the merge patch must be a JSON object"));
  return modify(
      type, ns, name,
      [&](json& current) {
        // Merge patch rules apply: null removes a field, objects merge and arrays are replaced
        // whole. A stale resourceVersion in the patch makes modify() report a conflict.
        current.merge_patch(patch);
        return util::Status{};
      },
      scope);
}

util::Result<json> Store::update(const ResourceType& type, std::string_view ns, std::string_view name,
                                 const std::function<bool(json&)>& mutate) {
  return modify(
      type, ns, name,
      [&](json& current) {
        // mutate gets a scratch copy, so edits it makes before returning false are thrown away and
        // modify() finds nothing to store.
        json copy = current;
        if (mutate(copy)) {
          // A controller edits the current state: never a stale write.
          if (copy.contains("metadata") && copy["metadata"].is_object()) {
            copy["metadata"].erase("resourceVersion");
          }
          current = std::move(copy);
        }
        return util::Status{};
      },
      WriteScope::Whole);
}

util::Result<json> Store::remove(const ResourceType& type, std::string_view ns, std::string_view name) {
  std::string effectiveNs = type.namespaced ? std::string(ns) : std::string();
  std::lock_guard lock(mutex_);
  Bucket& b = bucket(type);
  auto it = b.objects.find(objectKey(effectiveNs, name));
  if (it == b.objects.end()) return util::fail(notFound(type, name));
  // The last state goes through write() to receive the deletion's version. No previous state is
  // passed, so watchers are filtered by this state alone.
  json last = json::parse(it->second->body);
  return write(type, std::move(last), nullptr, EventType::Deleted);
}

std::optional<json> Store::get(const ResourceType& type, std::string_view ns, std::string_view name) const {
  ObjectPtr obj = getRaw(type, ns, name);
  if (!obj) return std::nullopt;
  // Parsing happens after getRaw has released the lock; stored objects are replaced rather than
  // edited, so the pointer stays usable.
  return json::parse(obj->withApiVersion(type.apiVersion()));
}

ObjectPtr Store::getRaw(const ResourceType& type, std::string_view ns, std::string_view name) const {
  std::string key = objectKey(type.namespaced ? ns : std::string_view(), name);
  std::lock_guard lock(mutex_);
  const Bucket* b = findBucket(type);
  if (!b) return nullptr;
  auto it = b->objects.find(key);
  return it == b->objects.end() ? nullptr : it->second;
}

util::Result<ListResult> Store::list(const ResourceType& type, const ListOptions& options) const {
  std::string start;
  std::optional<uint64_t> tokenVersion;
  if (!options.continueToken.empty()) {
    // "<resourceVersion>.<hex of the last key returned>"
    auto dot = options.continueToken.find('.');
    std::optional<std::string> key;
    if (dot != std::string::npos) {
      // For example, "42.64656661756c742f776562" means version 42 and key "default/web". A part
      // that fails to parse gives a 400.
      tokenVersion = util::parseInteger<uint64_t>(std::string_view(options.continueToken).substr(0, dot));
      key = hexDecode(std::string_view(options.continueToken).substr(dot + 1));
    }
    if (!tokenVersion || !key) return util::fail(badRequest("continue key is not valid"));
    start = *key;
  }
  // The trailing slash keeps "dev" from also matching keys in "dev-2".
  std::string prefix = options.ns.empty() ? std::string() : options.ns + "/";

  std::lock_guard lock(mutex_);
  ListResult result;
  // Later pages repeat the first page's version, so a watch started from it also reports changes
  // made between pages.
  result.resourceVersion = tokenVersion.value_or(state_->resourceVersion);
  if (tokenVersion && *tokenVersion < state_->oldestValid) {
    return util::fail(apiError(410,
                               "The provided continue parameter is too old to display a consistent list result. "
                               "You can start a new list without the continue parameter."));
  }
  const Bucket* b = findBucket(type);
  if (!b) return result;
  // upper_bound resumes after the token's key even if that object has since been deleted.
  auto it = start.empty() ? b->objects.lower_bound(prefix) : b->objects.upper_bound(start);
  for (; it != b->objects.end(); ++it) {
    if (!prefix.empty() && !it->first.starts_with(prefix)) break;
    if (!options.matches(*it->second)) continue;
    // Tested before adding, so a token is issued only if another match exists. With limit 2, three
    // matches give two items, a token and a remaining count of 1; exactly two give no token. Limit
    // 0 means no limit.
    if (options.limit > 0 && static_cast<int64_t>(result.items.size()) == options.limit) {
      // One more match exists: hand out a token and count the rest.
      result.continueToken = fmt::format("{}.{}", result.resourceVersion, hexEncode(std::prev(it)->first));
      int64_t remaining = 0;
      for (; it != b->objects.end(); ++it) {
        if (!prefix.empty() && !it->first.starts_with(prefix)) break;
        if (options.matches(*it->second)) ++remaining;
      }
      result.remainingItemCount = remaining;
      break;
    }
    result.items.push_back(it->second);
  }
  return result;
}

size_t Store::count(const ResourceType& type) const {
  std::lock_guard lock(mutex_);
  const Bucket* b = findBucket(type);
  return b ? b->objects.size() : 0;
}

util::Result<WatcherPtr> Store::watch(const ResourceType& type, WatchOptions options) {
  std::optional<uint64_t> from;
  // An empty version, "0" or a request for initial events starts from the current state; other
  // values must parse as a number and replay history.
  if (!options.sendInitialEvents && !options.resourceVersion.empty() && options.resourceVersion != "0") {
    from = util::parseInteger<uint64_t>(options.resourceVersion);
    if (!from) {
      return util::fail(badRequest(fmt::format("invalid resourceVersion \"{}\"", options.resourceVersion)));
    }
  }
  std::string storageKey = type.storageKey();
  auto watcher = std::make_shared<Watcher>(storageKey, std::move(options));

  std::lock_guard lock(mutex_);
  State& st = *state_;
  Bucket& b = st.buckets[storageKey];
  std::erase_if(b.watchers, [](const std::weak_ptr<Watcher>& w) {
    auto live = w.lock();
    return !live || live->closed();
  });
  if (from) {
    if (*from < st.oldestValid) return util::fail(tooOld(*from, st.oldestValid));
    if (*from > st.resourceVersion) return util::fail(tooLarge(*from, st.resourceVersion));
    // Finds the first event strictly newer than the given version: with 5, 6 and 8 in history, a
    // watch from 6 starts at 8.
    auto first = std::upper_bound(st.history.begin(), st.history.end(), *from,
                                  [](uint64_t v, const auto& entry) { return v < entry.second->resourceVersion; });
    for (auto it = first; it != st.history.end(); ++it) {
      // offer() applies the filter and the ADDED or DELETED translation to replayed events just as
      // to live ones.
      if (it->first == storageKey) watcher->offer(it->second, options_.maxQueuedEvents);
    }
  } else {
    for (const auto& [key, obj] : b.objects) {
      if (!watcher->options().matches(*obj)) continue;
      auto event = std::make_shared<WatchEvent>();
      event->type = EventType::Added;
      event->object = obj;
      event->resourceVersion = obj->resourceVersion;
      watcher->push(std::move(event), options_.maxQueuedEvents);
    }
  }
  // This bookmark tells the reader that the existing objects have all been queued and from which
  // version live events follow.
  if (watcher->options().sendInitialEvents) {
    auto end = std::make_shared<WatchEvent>();
    end->type = EventType::Bookmark;
    end->resourceVersion = st.resourceVersion;
    end->initialEventsEnd = true;
    watcher->push(std::move(end), options_.maxQueuedEvents);
  }
  // Registered before the lock is released, so the next write already reaches this watcher, behind
  // the events queued above.
  b.watchers.push_back(watcher);
  return watcher;
}

void Store::bookmark(const WatcherPtr& watcher) {
  // The store lock ties the version to the queue: changes up to it have been offered already, so a
  // reader may resume from the bookmark without missing one.
  std::lock_guard lock(mutex_);
  auto event = std::make_shared<WatchEvent>();
  event->type = EventType::Bookmark;
  event->resourceVersion = state_->resourceVersion;
  watcher->push(std::move(event), options_.maxQueuedEvents);
}

void Store::closeWatches() {
  std::lock_guard lock(mutex_);
  for (auto& [key, b] : state_->buckets) {
    for (auto& w : b.watchers) {
      // Readers can still drain what was queued; they just get nothing new.
      if (auto watcher = w.lock()) watcher->close();
    }
    b.watchers.clear();
  }
}

void Store::expireResourceVersions() {
  std::lock_guard lock(mutex_);
  // A version of its own, so that a list right after expiry yields a version
  // that watches may start from.
  State& st = *state_;
  // At version 10 this moves both to 11: a watch from 10 then gets 410, while one from 11 is
  // accepted.
  st.oldestValid = ++st.resourceVersion;
  st.history.clear();
}

Store::Snapshot Store::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot out;
  out.resourceVersion = state_->resourceVersion;
  // Copies the maps but shares the objects, so bodies aren't duplicated, and later writes swap
  // pointers in the live map without touching the snapshot.
  for (const auto& [key, b] : state_->buckets) out.objects[key] = b.objects;
  return out;
}

void Store::restore(const Snapshot& snapshot) {
  std::lock_guard lock(mutex_);
  State& st = *state_;
  for (auto& [key, b] : st.buckets) {
    auto saved = snapshot.objects.find(key);
    // Types stored since the snapshot are emptied. No events are sent for the jump; watchers are
    // closed instead and have to start again.
    b.objects = saved == snapshot.objects.end() ? std::map<std::string, ObjectPtr>() : saved->second;
    for (auto& w : b.watchers) {
      if (auto watcher = w.lock()) watcher->close();
    }
    b.watchers.clear();
  }
  // Adds buckets that the snapshot has and this store does not yet.
  for (const auto& [key, objects] : snapshot.objects) st.buckets[key].objects = objects;
  st.resourceVersion = snapshot.resourceVersion;
  // History describes changes that no longer hold, so it is cleared, and watches may start from
  // the snapshot's version but not from an earlier one.
  st.oldestValid = snapshot.resourceVersion;
  st.history.clear();
}

}  // namespace quarnctl::testcluster
