// The emulator's storage semantics: what real clients rely on from an API
// server (resourceVersion, generation, merge patches, pagination, watches).
#include "testcluster/store.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testcluster/flux_releases.h"
#include "testcluster/status.h"

namespace quarnctl::testcluster {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

ResourceType kustomizations() { return fluxResourceType(FluxKind::Kustomization, "v1"); }

// The group stays at its default, so objects of this type get the plain apiVersion `v1` rather
// than a `group/version` pair.
ResourceType configMaps() {
  ResourceType t;
  t.version = "v1";
  t.resource = "configmaps";
  t.kind = "ConfigMap";
  return t;
}

// The spec always carries `interval`, which lets patch tests prove that fields a patch does not
// mention survive it.
json ks(const std::string& ns, const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
          {"spec", {{"interval", "1m"}}}};
}

// Resource versions travel as decimal strings and are turned into numbers here for comparison. The
// key must exist, because operator[] on a const json does not insert a missing one.
uint64_t rv(const json& obj) { return std::stoull(obj["metadata"]["resourceVersion"].get<std::string>()); }

// Collects events until next() yields nothing within 50 ms. The deadline is renewed for each
// event, so a steady stream is read to its end, and draining a watcher that stays open costs at
// least one 50 ms wait.
std::vector<EventPtr> drain(Watcher& w) {
  std::vector<EventPtr> out;
  while (auto e = w.next(std::chrono::steady_clock::now() + 50ms)) out.push_back(*e);
  return out;
}

// The apiVersion is supplied only when the stored object is rendered; the tests using this helper
// look at other fields, so an arbitrary one will do.
json objectOf(const EventPtr& e) { return json::parse(e->object->withApiVersion("x/v1")); }

TEST(StoreTest, CreateFillsMetadataUnderOneGlobalVersionCounter) {
  Store store;
  auto a = store.create(kustomizations(), ks("flux-system", "a"));
  // This object names no namespace, apiVersion or kind: the namespace comes from the third
  // argument and the other two from the resource type, as checked below.
  auto b = store.create(configMaps(), {{"metadata", {{"name", "b"}}}}, "apps");
  ASSERT_TRUE(a && b);
  // Two different types and namespaces still get consecutive versions, because the counter belongs
  // to the store and not to a type.
  EXPECT_EQ(rv(*a) + 1, rv(*b));
  EXPECT_EQ(store.resourceVersion(), rv(*b));
  const json& meta = (*a)["metadata"];
  EXPECT_EQ(meta["generation"], 1);
  // A UUID in text form has 32 hex digits and 4 hyphens, hence 36.
  EXPECT_EQ(meta["uid"].get<std::string>().size(), 36u);
  EXPECT_TRUE(meta["creationTimestamp"].get<std::string>().ends_with("Z"));
  EXPECT_EQ((*b)["metadata"]["namespace"], "apps");
  EXPECT_EQ((*b)["apiVersion"], "v1");
  EXPECT_EQ((*b)["kind"], "ConfigMap");

  auto again = store.create(kustomizations(), ks("flux-system", "a"));
  ASSERT_FALSE(again);
  EXPECT_EQ(statusCode(again.error()), 409);
  EXPECT_EQ(statusReason(again.error()), "AlreadyExists");
}

// Values given in the object win over generated ones, so fixtures can be compared against fixed
// output.
TEST(StoreTest, FixturesKeepTheirUidAndCreationTimestamp) {
  Store store;
  json obj = ks("ns", "pinned");
  obj["metadata"]["uid"] = "11111111-2222-3333-4444-555555555555";
  obj["metadata"]["creationTimestamp"] = "2020-01-01T00:00:00Z";
  auto created = store.create(kustomizations(), obj);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["metadata"]["uid"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ((*created)["metadata"]["creationTimestamp"], "2020-01-01T00:00:00Z");
}

// A slash would add a segment to a key or URL path, `..` could be resolved as a parent directory,
// and a percent sign could be decoded into another character. Such names are refused with 422
// before anything is stored.
TEST(StoreTest, RefusesNamesThatWouldBreakKeysOrPaths) {
  Store store;
  for (std::string name : {"", "a/b", "..", "bad%2Fname"}) {
    auto created = store.create(kustomizations(), ks("ns", name));
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(statusCode(created.error()), 422) << name;
  }
}

TEST(StoreTest, MergePatchFollowsRfc7386AndBumpsGenerationOnlyForSpec) {
  Store store;
  json obj = ks("ns", "a");
  obj["metadata"]["annotations"] = {{"keep", "1"}, {"drop", "2"}};
  ASSERT_TRUE(store.create(kustomizations(), obj));

  // In a merge patch null deletes a key and other members are merged in: {keep:1, drop:2} patched
  // with {drop:null, new:3} gives {keep:1, new:3}. Only metadata changes, so generation stays at
  // 1.
  auto annotated = store.mergePatch(kustomizations(), "ns", "a",
                                    {{"metadata", {{"annotations", {{"drop", nullptr}, {"new", "3"}}}}}});
  ASSERT_TRUE(annotated);
  EXPECT_EQ((*annotated)["metadata"]["annotations"], json({{"keep", "1"}, {"new", "3"}}));
  EXPECT_EQ((*annotated)["metadata"]["generation"], 1);

  // The nested spec is merged and not replaced, so `interval` remains next to the new `suspend`.
  // This is a spec change, so generation goes from 1 to 2.
  auto specChanged = store.mergePatch(kustomizations(), "ns", "a", {{"spec", {{"suspend", true}}}});
  ASSERT_TRUE(specChanged);
  EXPECT_EQ((*specChanged)["metadata"]["generation"], 2);
  EXPECT_EQ((*specChanged)["spec"]["interval"], "1m");
  EXPECT_GT(rv(*specChanged), rv(*annotated));

  // A patch that changes nothing writes nothing.
  uint64_t before = store.resourceVersion();
  ASSERT_TRUE(store.mergePatch(kustomizations(), "ns", "a", {{"spec", {{"suspend", true}}}}));
  EXPECT_EQ(store.resourceVersion(), before);
}

TEST(StoreTest, MergePatchErrors) {
  Store store;
  auto created = store.create(kustomizations(), ks("ns", "a"));
  ASSERT_TRUE(created);
  // Kept for the matching patch after the loop. That patch succeeds only if the refused ones left
  // the object's version untouched.
  std::string current = (*created)["metadata"]["resourceVersion"];
  struct Case {
    const char* name;
    json patch;
    int code;
    std::string reason;
  } cases[] = {
      {"stale resourceVersion", {{"metadata", {{"resourceVersion", "999"}}}, {"spec", {{"x", 1}}}}, 409, "Conflict"},
      {"rename", {{"metadata", {{"name", "b"}}}}, 422, "Invalid"},
      {"move namespace", {{"metadata", {{"namespace", "other"}}}}, 422, "Invalid"},
      {"not an object", json::array({1}), 400, "BadRequest"},
  };
  // The cases run against one shared object, and each must fail without modifying it. A version
  // mismatch is a 409 conflict, a change of identity (name or namespace) is 422, and a patch that
  // is no JSON object is 400.
  for (const auto& c : cases) {
    auto r = store.mergePatch(kustomizations(), "ns", "a", c.patch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(statusCode(r.error()), c.code) << c.name;
    EXPECT_EQ(statusReason(r.error()), c.reason) << c.name;
  }
  // Sending the version that was read makes the patch conditional: it is applied because nobody
  // has written the object since.
  auto matching = store.mergePatch(kustomizations(), "ns", "a",
                                   {{"metadata", {{"resourceVersion", current}}}, {"spec", {{"x", 1}}}});
  EXPECT_TRUE(matching);
  // An empty patch would change nothing, yet the object must still exist. The message names the
  // type as `resource.group`, followed by the quoted object name.
  auto missing = store.mergePatch(kustomizations(), "ns", "nope", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(statusReason(missing.error()), "NotFound");
  EXPECT_EQ(missing.error().message(), "kustomizations.kustomize.toolkit.fluxcd.io \"nope\" not found");
}

// The write scope decides which half of a patch counts. Each patch below touches both status and
// something else, so one call shows what is applied and what is silently dropped without an error.
TEST(StoreTest, StatusSubresourceSeparatesStatusFromTheRest) {
  Store store;
  json obj = ks("ns", "a");
  obj["status"] = {{"phase", "old"}};
  ASSERT_TRUE(store.create(kustomizations(), obj));

  // Through the main resource, status is ignored (as with a real server).
  auto main = store.mergePatch(kustomizations(), "ns", "a",
                               {{"status", {{"phase", "new"}}}, {"metadata", {{"labels", {{"l", "1"}}}}}},
                               WriteScope::MainResource);
  ASSERT_TRUE(main);
  EXPECT_EQ((*main)["status"]["phase"], "old");
  EXPECT_EQ((*main)["metadata"]["labels"]["l"], "1");

  // The mirror case: status is taken and the spec part is dropped, so generation stays at 1 even
  // though the patch mentions spec.
  auto status =
      store.mergePatch(kustomizations(), "ns", "a", {{"status", {{"phase", "new"}}}, {"spec", {{"suspend", true}}}},
                       WriteScope::StatusSubresource);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"]["phase"], "new");
  EXPECT_FALSE((*status)["spec"].contains("suspend"));
  EXPECT_EQ((*status)["metadata"]["generation"], 1);
}

TEST(StoreTest, SecretStringDataIsStoredAsBase64Data) {
  Store store;
  // Secrets share the group and version of ConfigMaps, so only the resource and kind need
  // changing.
  ResourceType secrets = configMaps();
  secrets.resource = "secrets";
  secrets.kind = "Secret";
  auto created = store.create(secrets, {{"metadata", {{"name", "s"}}}, {"stringData", {{"k", "hello"}}}}, "ns");
  ASSERT_TRUE(created);
  // The five bytes of `hello` encode to eight characters with one `=` of padding. The write-only
  // stringData field is folded into data and must not come back.
  EXPECT_EQ((*created)["data"]["k"], "aGVsbG8=");
  EXPECT_FALSE(created->contains("stringData"));
}

TEST(StoreTest, ListFiltersAndPaginatesConsistently) {
  Store store;
  // i runs from 0 to 6, giving four objects in `even` (0, 2, 4, 6) and three in `odd` (1, 3, 5).
  // Label n is i % 3, so n=0 falls on 0, 3 and 6 across both namespaces.
  for (int i = 0; i < 7; ++i) {
    std::string ns = i % 2 ? "odd" : "even";
    ASSERT_TRUE(store.create(kustomizations(), ks(ns, "k" + std::to_string(i), {{"n", std::to_string(i % 3)}})));
  }
  ListOptions all;
  auto everything = store.list(kustomizations(), all);
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->items.size(), 7u);
  EXPECT_EQ(everything->resourceVersion, store.resourceVersion());

  ListOptions odd;
  odd.ns = "odd";
  EXPECT_EQ(store.list(kustomizations(), odd)->items.size(), 3u);

  ListOptions labelled;
  labelled.labels = *LabelSelector::parse("n=0");
  EXPECT_EQ(store.list(kustomizations(), labelled)->items.size(), 3u);  // k0 k3 k6

  // Pages of 2 visit every object once and keep the first page's version.
  ListOptions page;
  page.limit = 2;
  std::vector<std::string> seen;
  uint64_t firstVersion = 0;
  // Eight objects in pages of 2 need four rounds; the cap of 10 turns a continue token that never
  // runs out into a failure instead of an endless loop.
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    auto r = store.list(kustomizations(), page);
    ASSERT_TRUE(r);
    if (pages == 0) {
      firstVersion = r->resourceVersion;
      // Seven objects existed when the first page took 2, leaving 5. The object created next is
      // not part of this count.
      EXPECT_EQ(r->remainingItemCount, 5);
      // A change between pages does not move the list's version.
      ASSERT_TRUE(store.create(kustomizations(), ks("zzz", "late")));
    }
    EXPECT_EQ(r->resourceVersion, firstVersion);
    for (const auto& o : r->items) seen.push_back(o->ns + "/" + o->name);
    if (r->continueToken.empty()) break;
    page.continueToken = r->continueToken;
  }
  // The seven originals plus `late`: namespace `zzz` sorts after the pages already read, so the
  // walk still reaches it although the reported version stays that of the first page.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // A malformed token is a client mistake (400), unlike a well-formed one that has expired, which
  // gives 410 in the next test.
  ListOptions bad;
  bad.continueToken = "not-a-token";
  auto badList = store.list(kustomizations(), bad);
  ASSERT_FALSE(badList);
  EXPECT_EQ(statusCode(badList.error()), 400);
}

TEST(StoreTest, ContinueTokenExpiresWithResourceVersions) {
  Store store;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.create(kustomizations(), ks("ns", "k" + std::to_string(i))));
  ListOptions page;
  page.limit = 1;
  auto first = store.list(kustomizations(), page);
  ASSERT_TRUE(first && !first->continueToken.empty());
  // Expiring between two pages invalidates the token already handed out. The client must get 410
  // with reason Expired, its signal to start the list again.
  store.expireResourceVersions();
  page.continueToken = first->continueToken;
  auto next = store.list(kustomizations(), page);
  ASSERT_FALSE(next);
  EXPECT_EQ(statusCode(next.error()), 410);
  EXPECT_EQ(statusReason(next.error()), "Expired");
}

TEST(StoreTest, WatchFromEmptyVersionStartsWithTheCurrentObjects) {
  Store store;
  ASSERT_TRUE(store.create(kustomizations(), ks("ns", "a")));
  ASSERT_TRUE(store.create(kustomizations(), ks("other", "b")));
  // No resourceVersion is set, so the watch opens with an Added event for each existing object in
  // scope. Object `b` lives in another namespace, so neither it nor its later patch shows up.
  WatchOptions opts;
  opts.ns = "ns";
  auto w = store.watch(kustomizations(), opts);
  ASSERT_TRUE(w);
  ASSERT_TRUE(store.mergePatch(kustomizations(), "ns", "a", {{"spec", {{"suspend", true}}}}));
  ASSERT_TRUE(store.mergePatch(kustomizations(), "other", "b", {{"spec", {{"suspend", true}}}}));
  ASSERT_TRUE(store.remove(kustomizations(), "ns", "a"));
  auto events = drain(**w);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->type, EventType::Added);
  EXPECT_EQ(events[1]->type, EventType::Modified);
  EXPECT_EQ(objectOf(events[1])["spec"]["suspend"], true);
  // A delete takes a new version of its own, and the object inside the event carries that version
  // too, so a client can resume from it without seeing the delete again.
  EXPECT_EQ(events[2]->type, EventType::Deleted);
  EXPECT_EQ(events[2]->resourceVersion, store.resourceVersion());
  EXPECT_EQ(rv(objectOf(events[2])), store.resourceVersion());
}

TEST(StoreTest, WatchFromVersionReplaysOnlyLaterEvents) {
  Store store;
  ASSERT_TRUE(store.create(kustomizations(), ks("ns", "a")));
  // The version before `b` and `c` is the starting point: `a` is not repeated, `c` is filtered out
  // by type, and just `b` is replayed.
  uint64_t listed = store.resourceVersion();
  ASSERT_TRUE(store.create(kustomizations(), ks("ns", "b")));
  ASSERT_TRUE(store.create(configMaps(), {{"metadata", {{"name", "c"}}}}, "ns"));  // other type
  WatchOptions opts;
  opts.resourceVersion = std::to_string(listed);
  auto w = store.watch(kustomizations(), opts);
  ASSERT_TRUE(w);
  auto events = drain(**w);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->object->name, "b");

  opts.resourceVersion = "abc";
  auto bad = store.watch(kustomizations(), opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(statusCode(bad.error()), 400);
}

TEST(StoreTest, WatchFromBeforeTheHistoryIsGone) {
  // Six creates get versions 1 to 6, and a history of three keeps 4, 5 and 6. Resuming from 1
  // would need events 2 and 3, which are gone; resuming from 3 needs 4 onwards, so it is the
  // lowest version that still works.
  Store::Options small;
  small.historySize = 3;
  Store store(small);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store.create(kustomizations(), ks("ns", "k" + std::to_string(i))));
  WatchOptions opts;
  opts.resourceVersion = "1";
  auto w = store.watch(kustomizations(), opts);
  ASSERT_FALSE(w);
  EXPECT_TRUE(util::isGone(w.error()));
  EXPECT_EQ(statusReason(w.error()), "Expired");
  EXPECT_EQ(w.error().message(), "too old resource version: 1 (3)");
  opts.resourceVersion = "3";  // the oldest event still kept is 4
  EXPECT_TRUE(store.watch(kustomizations(), opts));
}

TEST(StoreTest, ExpiryMakesEveryVersionSeenSoFarTooOldButNotTheNextList) {
  Store store;
  ASSERT_TRUE(store.create(kustomizations(), ks("ns", "a")));
  uint64_t seen = store.resourceVersion();
  store.expireResourceVersions();
  WatchOptions opts;
  opts.resourceVersion = std::to_string(seen);
  EXPECT_FALSE(store.watch(kustomizations(), opts));
  // Nothing was written since the expiry, yet the list must return a version that watch accepts.
  // Otherwise a client that relists after a 410 would be sent round in a loop.
  auto relisted = store.list(kustomizations(), {});
  ASSERT_TRUE(relisted);
  opts.resourceVersion = std::to_string(relisted->resourceVersion);
  auto w = store.watch(kustomizations(), opts);
  ASSERT_TRUE(w);
  ASSERT_TRUE(store.mergePatch(kustomizations(), "ns", "a", {{"spec", {{"x", 1}}}}));
  EXPECT_EQ(drain(**w).size(), 1u);
}

TEST(StoreTest, ObjectsEnteringOrLeavingTheSelectorAreAddedOrDeletedForTheWatcher) {
  Store store;
  ASSERT_TRUE(store.create(kustomizations(), ks("ns", "a", {{"team", "x"}})));
  WatchOptions opts;
  opts.labels = *LabelSelector::parse("team=x");
  // Starting at the current version suppresses the initial Added for `a`, so the events below come
  // from the patches alone.
  opts.resourceVersion = std::to_string(store.resourceVersion());
  auto w = store.watch(kustomizations(), opts);
  ASSERT_TRUE(w);
  // Three patches give two events. Moving team from x to y takes the object out of the selector
  // and is reported as Deleted, the spec change happens while it is outside, and moving back to x
  // is reported as Added, not Modified.
  ASSERT_TRUE(store.mergePatch(kustomizations(), "ns", "a", {{"metadata", {{"labels", {{"team", "y"}}}}}}));
  ASSERT_TRUE(store.mergePatch(kustomizations(), "ns", "a", {{"spec", {{"x", 1}}}}));  // unseen
  ASSERT_TRUE(store.mergePatch(kustomizations(), "ns", "a", {{"metadata", {{"labels", {{"team", "x"}}}}}}));
  auto events = drain(**w);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->type, EventType::Deleted);
  EXPECT_EQ(events[1]->type, EventType::Added);
}

TEST(StoreTest, BookmarksCloseAndSlowWatchers) {
  Store::Options small;
  // Room for two unread events is just enough for the Added and the Bookmark below; the drain then
  // empties the queue before the overflow part starts.
  small.maxQueuedEvents = 2;
  Store store(small);
  auto w = store.watch(kustomizations(), {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(store.create(kustomizations(), ks("ns", "a")));
  store.bookmark(*w);
  auto events = drain(**w);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]->type, EventType::Bookmark);
  EXPECT_EQ(events[1]->resourceVersion, store.resourceVersion());

  // A watcher that never reads is dropped instead of growing without bound.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.create(kustomizations(), ks("ns", "b" + std::to_string(i))));
  EXPECT_TRUE((*w)->closed());

  auto other = store.watch(kustomizations(), {});
  ASSERT_TRUE(other);
  // Reads off the initial events for objects already stored, so that the next() call after closing
  // has nothing queued to return.
  drain(**other);
  store.closeWatches();
  EXPECT_TRUE((*other)->closed());
  // The generous 10 s deadline shows that closing ends the wait: next() has to come back empty
  // without sitting it out.
  EXPECT_FALSE((*other)->next(std::chrono::steady_clock::now() + 10s));  // returns at once
}

TEST(StoreTest, UpdateIsAnAtomicReadModifyWrite) {
  Store store;
  ASSERT_TRUE(store.create(kustomizations(), ks("ns", "a")));
  // The callback edits the object in place and its return value decides whether the result is
  // written. Returning false, as below, still succeeds but uses up no resource version, so
  // watchers have nothing to see.
  auto updated = store.update(kustomizations(), "ns", "a", [](json& obj) {
    obj["status"] = {{"observedGeneration", obj["metadata"]["generation"]}};
    return true;
  });
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["status"]["observedGeneration"], 1);
  uint64_t before = store.resourceVersion();
  ASSERT_TRUE(store.update(kustomizations(), "ns", "a", [](json&) { return false; }));
  EXPECT_EQ(store.resourceVersion(), before);
}

}  // namespace
}  // namespace quarnctl::testcluster
