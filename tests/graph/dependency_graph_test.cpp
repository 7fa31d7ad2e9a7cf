#include "graph/dependency_graph.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "graph/stored_objects.h"
#include "util/logger.h"

namespace quarnctl::graph {
namespace {

using namespace quarnctl::flux;

using flux::testing::gitRepository;
using flux::testing::json;
using flux::testing::kustomization;
using flux::testing::makeObject;
using testing::names;
using testing::storeObject;

using Names = std::vector<std::string>;

// A chain-shaped graph helper: Kustomization x/<name> -> deps, all with the
// GitRepository x/repo stored first.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override { storeObject(*graph, gitRepository("x", "repo"), true); }

  StoreResult store(const std::string& name, const Names& deps, bool ready = true, bool resolveMissing = true) {
    return storeObject(*graph, kustomization("x", name, deps, ready), resolveMissing);
  }
  TreeNodePtr node(const std::string& name) { return graph->Get("Kustomization/x/" + name); }
  static Names links(const TreeNodePtr& n) { return names(n->GetDependencies()); }

  ObjectMapPtr graph = ObjectMap::New();
};

TEST(ObjectMapStore, MissingDependenciesAreLinkedOnceStored) {
  for (bool resolveMissing : {true, false}) {
    ObjectMapPtr graph = ObjectMap::New();
    StoreResult apps = storeObject(*graph, kustomization("flux-system", "apps", {"infra"}), resolveMissing);
    EXPECT_FALSE(apps.previous);
    EXPECT_FALSE(apps.error);
    EXPECT_TRUE(apps.node->GetDependencies().empty());
    EXPECT_EQ(apps.node->Status(),
              "Not Ready - Missing dependencies: Kustomization/flux-system/infra, GitRepository/flux-system/repo");

    storeObject(*graph, gitRepository("flux-system", "repo"), resolveMissing);
    if (resolveMissing) {
      EXPECT_EQ(names(apps.node->GetDependencies()), Names{"GitRepository/flux-system/repo"});
      EXPECT_EQ(apps.node->GetObject()->MissingDependencies(), Names{"Kustomization/flux-system/infra"});
      EXPECT_EQ(apps.node->Status(), "Not Ready - Missing dependencies: Kustomization/flux-system/infra");
    } else {
      EXPECT_TRUE(apps.node->GetDependencies().empty());
      EXPECT_EQ(apps.node->GetObject()->MissingDependencies().size(), 2u);
      // The start-up re-resolution links what is there now.
      ASSERT_TRUE(graph->ResolveAll());
      EXPECT_EQ(names(apps.node->GetDependencies()), Names{"GitRepository/flux-system/repo"});
      EXPECT_EQ(apps.node->GetObject()->MissingDependencies(), Names{"Kustomization/flux-system/infra"});
    }
  }
}

// ResolveAll re-links only the nodes whose links or missing dependencies may
// be out of date; a version stored with the same dependencies is one of them
// (it knows no missing dependencies yet, and an insertion passes it over).
TEST_F(GraphTest, ResolveAllCatchesUpWithVersionsStoredWithTheSameDependencies) {
  // A dependency still missing: the new version's list is worked out again.
  store("app", {"db"});
  store("app", {"db"}, false);
  ASSERT_TRUE(graph->ResolveAll());
  EXPECT_EQ(node("app")->GetObject()->MissingDependencies(), Names{"Kustomization/x/db"});
  EXPECT_EQ(node("app")->Status(), "Not Ready - Missing dependencies: Kustomization/x/db");

  // A dependency that came after such a version closes a cycle: refused as a
  // full pass refuses it.
  store("k0", {"k2"});
  store("k0", {"k2"});
  store("k1", {"k0"});
  store("k2", {"k1"});
  EXPECT_EQ(links(node("k0")), Names{"GitRepository/x/repo"});  // k2 not linked yet
  util::Status resolved = graph->ResolveAll();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(),
            "object Kustomization/x/k0 can't depend on Kustomization/x/k2 as it would create a cycle: "
            "Kustomization/x/k2 depends on Kustomization/x/k1, Kustomization/x/k1 depends on Kustomization/x/k0");
}

TEST(ObjectMapStore, DependenciesOutsideTheWatchedNamespaceAreUnknownNotMissing) {
  ObjectMapPtr graph = ObjectMap::New();
  graph->SetWatchedNamespace("apps");
  // Depends on infra in flux-system (outside the watch) and on db in apps.
  StoreResult web = storeObject(*graph, kustomization("apps", "web", {"flux-system/infra", "db"}, true), true);
  EXPECT_EQ(web.node->GetObject()->MissingDependencies(), (Names{"Kustomization/apps/db", "GitRepository/apps/repo"}));
  storeObject(*graph, kustomization("apps", "db", {"flux-system/infra"}, true), true);
  storeObject(*graph, gitRepository("apps", "repo"), true);
  EXPECT_TRUE(web.node->GetObject()->MissingDependencies().empty());
  EXPECT_TRUE(web.node->Ready()) << web.node->Status();
  graph->ProcessReadyWithDeps();
  EXPECT_TRUE(web.node->ReadyWithDependencies());
}

TEST_F(GraphTest, UpdateWithTheSameDependenciesKeepsLinksAndDropsTheMissingRecord) {
  StoreResult first = store("apps", {"infra"}, false);
  ASSERT_TRUE(first.node->GetObject()->HasMissingDependencies());
  StoreResult second = store("apps", {"infra"}, true);
  EXPECT_EQ(second.node, first.node);
  ASSERT_TRUE(second.previous);
  EXPECT_NE(second.previous, second.node->GetObject());
  EXPECT_TRUE(second.previous->HasMissingDependencies());
  EXPECT_EQ(links(second.node), Names{"GitRepository/x/repo"});
  EXPECT_FALSE(second.node->HasMissingDependencies());
  EXPECT_EQ(second.node->Status(), "ReconciliationSucceeded - Applied revision: main@sha1:1");

  // Infra arriving now is not linked: no current version waits for it.
  store("infra", {});
  EXPECT_EQ(links(node("apps")), Names{"GitRepository/x/repo"});

  // A changed list re-resolves and records what is missing again.
  store("apps", {"infra", "ghost"});
  EXPECT_EQ(links(node("apps")), (Names{"Kustomization/x/infra", "GitRepository/x/repo"}));
  EXPECT_EQ(node("apps")->GetObject()->MissingDependencies(), Names{"Kustomization/x/ghost"});
}

TEST_F(GraphTest, CyclesAreRefusedButTheObjectIsStored) {
  store("a", {"b"});
  StoreResult b = store("b", {"a"});
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->message(),
            "object Kustomization/x/b can't depend on Kustomization/x/a as it would create a cycle: "
            "Kustomization/x/a depends on Kustomization/x/b");
  EXPECT_EQ(b.node, node("b"));
  EXPECT_TRUE(links(b.node).empty());
  EXPECT_FALSE(b.node->HasMissingDependencies());
  EXPECT_EQ(links(node("a")), (Names{"Kustomization/x/b", "GitRepository/x/repo"}));

  // A longer cycle is explained along the chain, with display names.
  ObjectMapPtr g = ObjectMap::New();
  storeObject(*g, gitRepository("x", "repo"), true, "x");
  storeObject(*g, kustomization("x", "c", {"d"}), true, "x");
  storeObject(*g, kustomization("x", "d", {"e"}), true, "x");
  StoreResult e = storeObject(*g, kustomization("x", "e", {"c"}), true, "x");
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->message(),
            "object Kustomization/x/e can't depend on Kustomization/x/c as it would create a cycle: "
            "Kustomization/c depends on Kustomization/d, Kustomization/d depends on Kustomization/e");
}

TEST_F(GraphTest, SelfReferenceIsRefusedWithoutDeadlock) {
  StoreResult self = store("self", {"repo-less", "self"});
  ASSERT_TRUE(self.error);
  EXPECT_EQ(self.error->message(),
            "object Kustomization/x/self can't depend on Kustomization/x/self as it would create a cycle: "
            "Kustomization/x/self depends on Kustomization/x/self");
  EXPECT_TRUE(links(self.node).empty());
  // Updating it again, or resolving everything, stays refused and terminates.
  EXPECT_TRUE(store("self", {"self"}).error);
  EXPECT_FALSE(graph->ResolveAll());
  graph->ProcessReadyWithDeps();
  EXPECT_EQ(graph->SortDependencies()->Size(), 2u);
}

TEST_F(GraphTest, DependsOnExplainsTheFirstChain) {
  store("c", {});
  store("b", {"c"});
  store("a", {"b"});
  FluxObjectPtr c = node("c")->GetObject();
  DependsOnResult r = node("a")->DependsOn(*c, true);
  EXPECT_TRUE(r.depends);
  EXPECT_EQ(r.explanation,
            "Kustomization/x/a depends on Kustomization/x/b, Kustomization/x/b depends on Kustomization/x/c");
  EXPECT_FALSE(node("a")->DependsOn(*c, false).depends);
  EXPECT_TRUE(node("b")->DependsOn(*c, false).depends);
  EXPECT_EQ(node("b")->DependsOn(*c, false).explanation, "Kustomization/x/b depends on Kustomization/x/c");
  DependsOnResult no = node("c")->DependsOn(*node("a")->GetObject(), true);
  EXPECT_FALSE(no.depends);
  EXPECT_EQ(no.explanation, "");
}

// Diamonds stacked 200 high have 2^200 paths; the answer must not walk them.
TEST_F(GraphTest, DependsOnIsNotExponentialOnDiamonds) {
  store("d0", {});
  for (int i = 1; i <= 200; ++i) {
    store("l" + std::to_string(i), {"d" + std::to_string(i - 1)});
    store("r" + std::to_string(i), {"d" + std::to_string(i - 1)});
    store("d" + std::to_string(i), {"l" + std::to_string(i), "r" + std::to_string(i)});
  }
  store("target", {});
  EXPECT_FALSE(node("d200")->DependsOn(*node("target")->GetObject(), true).depends);
  // And a new link from the bottom to the top is still refused.
  EXPECT_TRUE(store("d0", {"d200"}).error);
}

TEST_F(GraphTest, RemoveRelinksDependentsAndFillsTheGap) {
  store("c", {});
  store("b", {"c"});
  store("a", {"b"});
  store("z", {});
  ASSERT_EQ(names(graph->Items()), (Names{"GitRepository/x/repo", "Kustomization/x/c", "Kustomization/x/b",
                                          "Kustomization/x/a", "Kustomization/x/z"}));
  FluxObjectPtr b = node("b")->GetObject();
  graph->Remove(*b);
  EXPECT_EQ(names(graph->Items()),
            (Names{"GitRepository/x/repo", "Kustomization/x/c", "Kustomization/x/z", "Kustomization/x/a"}));
  EXPECT_FALSE(graph->Get("Kustomization/x/b"));
  EXPECT_EQ(links(node("a")), Names{"GitRepository/x/repo"});
  EXPECT_EQ(node("a")->Status(), "Not Ready - Missing dependencies: Kustomization/x/b");
  // Removing what is not there does nothing; storing b again links a to it.
  graph->Remove(*b);
  EXPECT_EQ(graph->Size(), 4u);
  store("b", {"c"});
  EXPECT_EQ(links(node("a")), (Names{"Kustomization/x/b", "GitRepository/x/repo"}));

  ObjectMapPtr single = ObjectMap::New();
  StoreResult only = storeObject(*single, gitRepository("x", "only"), true);
  single->Remove(*only.node->GetObject());
  EXPECT_TRUE(single->Items().empty());
}

TEST_F(GraphTest, FilterDependenciesDepthFirst) {
  store("c", {});
  store("d", {});
  store("b", {"c"});
  store("a", {"b", "d"});
  EXPECT_EQ(graph->FilterDependencies(""), graph);
  EXPECT_EQ(graph->FilterDependencies("Kustomization/x/nope")->Size(), 0u);
  EXPECT_EQ(names(graph->FilterDependencies("Kustomization/x/a")->Items()),
            (Names{"Kustomization/x/a", "Kustomization/x/b", "Kustomization/x/c", "GitRepository/x/repo",
                   "Kustomization/x/d"}));
}

TEST(SortDependencies, DependenciesFirstByPasses) {
  ObjectMapPtr graph = ObjectMap::New();
  storeObject(*graph, kustomization("x", "apps", {"infra"}), true);
  json infra = kustomization("x", "infra", {});
  storeObject(*graph, infra, true);
  storeObject(*graph, gitRepository("x", "repo"), true);
  ObjectMapPtr sorted = graph->SortDependencies();
  EXPECT_EQ(names(sorted->Items()), (Names{"GitRepository/x/repo", "Kustomization/x/infra", "Kustomization/x/apps"}));
  // The graph it was called on is left sorted by name.
  EXPECT_EQ(names(graph->Items()), (Names{"GitRepository/x/repo", "Kustomization/x/apps", "Kustomization/x/infra"}));

  // A (depends on C), B, C: the first pass places B and C, the second A.
  ObjectMapPtr abc = ObjectMap::New();
  for (const char* kind : {"A", "B", "C"}) {
    json object = {
        {"kind", "HelmChart"},
        {"metadata", {{"name", kind}, {"namespace", "x"}}},
        {"spec", {{"sourceRef", {{"kind", "HelmChart"}, {"name", std::string(kind) == "A" ? "C" : "none"}}}}}};
    storeObject(*abc, object, true);
  }
  EXPECT_EQ(names(abc->SortDependencies()->Items()), (Names{"HelmChart/x/B", "HelmChart/x/C", "HelmChart/x/A"}));

  ObjectMapPtr empty = ObjectMap::New();
  EXPECT_EQ(empty->SortDependencies()->Size(), 0u);
  EXPECT_TRUE(empty->Items().empty());
  empty->ProcessReadyWithDeps();
}

TEST_F(GraphTest, ReadyWithDependenciesFollowsTheWholeChain) {
  store("b", {}, false);
  store("a", {"b"}, true);
  graph->ProcessReadyWithDeps();
  EXPECT_EQ(node("b")->getReadyWithDeps(), readyWithDepsFalse);
  EXPECT_EQ(node("a")->getReadyWithDeps(), readyWithDepsFalse);
  store("b", {}, true);
  graph->ProcessReadyWithDeps();
  EXPECT_TRUE(node("b")->ReadyWithDependencies());
  EXPECT_TRUE(node("a")->ReadyWithDependencies());
  store("a", {"b"}, false);
  graph->ProcessReadyWithDeps();
  EXPECT_FALSE(node("a")->ReadyWithDependencies());
  EXPECT_TRUE(node("b")->ReadyWithDependencies());
}

TEST(ObjectMapStore, OddNamesAreKeptAsTheyAre) {
  ObjectMapPtr graph = ObjectMap::New();
  StoreResult nameless = storeObject(*graph, json{{"kind", "GitRepository"}}, true);
  EXPECT_EQ(nameless.node->QualifiedName(), "GitRepository//");
  EXPECT_EQ(graph->Get("GitRepository//"), nameless.node);
  EXPECT_EQ(nameless.node->Status(), "Unknown - Failed to compute object status");
  // A HelmChart whose source has an unwatched kind waits for it forever.
  json chart = {{"kind", "HelmChart"},
                {"metadata", {{"name", "ch/art"}, {"namespace", "ns"}}},
                {"spec", {{"sourceRef", {{"kind", "Bucket"}, {"name", "b"}}}}}};
  StoreResult c = storeObject(*graph, chart, true);
  EXPECT_EQ(c.node->QualifiedName(), "HelmChart/ns/ch/art");
  EXPECT_EQ(c.node->Status(), "Not Ready - Missing dependencies: Bucket/ns/b");
  EXPECT_EQ(graph->Size(), 2u);
}

TEST_F(GraphTest, UnprocessedVerdictWarns) {
  std::vector<std::string> lines;
  util::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  TreeNodePtr n = store("fresh", {}).node;
  EXPECT_FALSE(n->ReadyWithDependencies());
  util::setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Warning: readyWithDependencies was not processed for Kustomization/x/fresh"),
            std::string::npos);
}

// A node decided once stays decided while its verdict is recomputed: a reader
// never sees a ready target fall back to unprocessed (and so to not ready).
TEST_F(GraphTest, AVerdictNeverFallsBackToUnprocessedWhileRecomputed) {
  for (int i = 0; i < 5000; ++i) store("k" + std::to_string(i), {});
  store("target", {"k4999"});
  graph->ProcessReadyWithDeps();
  TreeNodePtr target = node("target");
  ASSERT_EQ(target->getReadyWithDeps(), readyWithDepsTrue);
  std::atomic<bool> stop = false;
  std::atomic<int> unprocessed = 0;
  std::thread reader([&] {
    while (!stop) unprocessed += target->getReadyWithDeps() != readyWithDepsTrue;
  });
  for (int pass = 0; pass < 50; ++pass) graph->ProcessReadyWithDeps();
  stop = true;
  reader.join();
  EXPECT_EQ(unprocessed.load(), 0);
}

// Readers walk the graph while the writer stores, removes and recomputes.
TEST_F(GraphTest, ConcurrentReadersAndOneWriter) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        ObjectMapPtr sorted = graph->FilterDependencies("")->SortDependencies();
        for (const auto& n : sorted->Items()) {
          (void)n->Status();
          (void)n->getReadyWithDeps();
          if (auto target = graph->Get("Kustomization/x/k0")) (void)n->DependsOn(*target->GetObject(), true);
        }
        (void)graph->FilterDependencies("Kustomization/x/k9");
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 10; ++i) {
      Names deps;
      if (i > 0) deps.push_back("k" + std::to_string((i + round) % i));
      store("k" + std::to_string(i), deps, (i + round) % 3 != 0);
    }
    graph->ProcessReadyWithDeps();
    graph->Remove(*node("k" + std::to_string(round % 10))->GetObject());
  }
  stop = true;
  for (auto& t : readers) t.join();
  SUCCEED();
}

// Outside data decides how deep the graph is: a chain of 100,000 objects and a
// cycle across all of them must be walked, evaluated, refused and released
// without recursion.
TEST(ObjectMapDeepChain, HundredThousandLinksAndACycleThroughThemAll) {
  constexpr int kLength = 100000;
  auto name = [](int i) { return "k" + std::to_string(i); };
  ObjectMapPtr graph = ObjectMap::New();
  storeObject(*graph, gitRepository("x", "repo"), false);
  // Tail first, so the head holds the last reference to the whole chain once
  // the graph's list releases its nodes in order.
  for (int i = kLength - 1; i >= 0; --i) {
    Names deps;
    if (i + 1 < kLength) deps.push_back(name(i + 1));
    storeObject(*graph, kustomization("x", name(i), deps), true);
  }
  graph->ProcessReadyWithDeps();
  TreeNodePtr head = graph->Get("Kustomization/x/k0");
  TreeNodePtr tail = graph->Get("Kustomization/x/" + name(kLength - 1));
  ASSERT_TRUE(head && tail);
  EXPECT_TRUE(head->ReadyWithDependencies());
  EXPECT_TRUE(head->DependsOn(*tail->GetObject(), true).depends);
  EXPECT_EQ(graph->FilterDependencies("Kustomization/x/k0")->Size(), size_t(kLength) + 1);
  std::vector<TreeNodePtr> sorted = graph->SortDependencies()->Items();
  ASSERT_EQ(sorted.size(), size_t(kLength) + 1);
  EXPECT_EQ(sorted.back()->QualifiedName(), "Kustomization/x/k0");

  // The tail depending on the head would close a cycle through every link.
  StoreResult closing = storeObject(*graph, kustomization("x", name(kLength - 1), {name(0)}), true);
  ASSERT_TRUE(closing.error);
  EXPECT_TRUE(closing.error->message().starts_with("object Kustomization/x/" + name(kLength - 1) +
                                                   " can't depend on Kustomization/x/k0 as it would create a cycle"));
  EXPECT_TRUE(tail->GetDependencies().empty());
  graph->ProcessReadyWithDeps();
  EXPECT_TRUE(head->ReadyWithDependencies());

  head.reset();
  tail.reset();
  sorted.clear();
  graph.reset();  // releases the chain from its head
}

}  // namespace
}  // namespace quarnctl::graph
