/*
 * Checks how a resource tree is turned into table rows and how ready branches are filtered out,
 * without a cluster. Nodes are parsed from JSON and joined into a tree by hand, and the tree is
 * either printed and aligned or marked and then filtered. The filter tests call markResources on a
 * tree before filterReadyResources, which builds a separate tree and leaves the first one as it
 * was.
 */
#include "inventory/printer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inventory/nodes.h"
#include "util/tabwriter.h"

using namespace quarnctl;
using namespace quarnctl::inventory;
using nlohmann::json;

namespace {

// The text must be valid JSON; a mistake in it throws from the parser and fails the test that uses
// it.
NodePtr node(const char* text) { return makeNode(json::parse(text)); }

// Aligned like the printed table, trailing spaces removed.
std::string table(tree::Tree& t) {
  // Print separates the cells with tabs, and the writer turns them into padded columns.
  util::TabWriter w;
  w.Write(t.Print());
  std::string aligned = w.Flush(), out;
  size_t start = 0;
  // Takes one line per newline found, so text after the last newline would be dropped.
  for (size_t nl; (nl = aligned.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = aligned.substr(start, nl - start);
    // For "ab  " the last other character is at 1 and erasing starts at 2. On a blank line the
    // search returns npos, and adding 1 wraps to 0, which clears the line.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

// Its reason Applied and message ok do not appear in the rows: a Ready resource prints a blank
// reason and a general message.
NodePtr readyKustomization() {
  return node(R"({"apiVersion":"kustomize.toolkit.fluxcd.io/v1","kind":"Kustomization",
    "metadata":{"name":"apps","namespace":"flux-system"},
    "status":{"conditions":[{"type":"Ready","status":"True","reason":"Applied","message":"ok"}]}})");
}

// A Pod that is not ready and has one condition and one event, so that as a leaf it prints both
// sections.
NodePtr pendingPod() {
  auto pod = node(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1-a","namespace":"demo","uid":"p1"},
    "status":{"phase":"Pending","conditions":[
      {"type":"PodScheduled","status":"False","reason":"Insufficient","message":"0/3 nodes are available"}]}})");
  // Events are not part of the object's JSON, so they are attached to the node directly. The last
  // value equals the Pod's uid.
  pod->events.push_back({"web-1-a.17f", "FailedScheduling", "no nodes", "p1"});
  return pod;
}

}  // namespace

TEST(InventoryRows, NotReadyLeafShowsConditionsAndEvents) {
  auto root = tree::New(readyKustomization());
  // Add returns the new child's own tree, which is what the Pod is then added to. The status lacks
  // updatedReplicas, which counts as 0 and gives Updated: 0/1.
  auto deploy = root->Add(node(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"web","namespace":"demo"},"spec":{"replicas":1},"status":{"replicas":1}})"));
  deploy->Add(pendingPod());
  root->Add(node(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"demo"}})"));
  EXPECT_EQ(table(*root),
            "Kustomization/flux-system/apps Ready                       Resource is Ready\n"
            "├┄╴Deployment/demo/web         InProgress                  Updated: 0/1\n"
            "┆  ╰┄╴Pod/demo/web-1-a         InProgress                  Pod is in the Pending phase\n"
            "┆     ├┄╴┬┄┄[Conditions]\n"
            "┆     ┆  ╰┄╴PodScheduled       False      Insufficient     0/3 nodes are available\n"
            "┆     ╰┄╴┬┄┄[Events]\n"
            "┆        ╰┄╴web-1-a.17f                   FailedScheduling no nodes\n"
            "╰┄╴Namespace/demo              Ready                       Resource is current\n");
}

// A ConfigMap is Ready by its kind, so its False condition changes neither the status nor the rows
// below it.
TEST(InventoryRows, ReadyLeavesAndStatusErrors) {
  auto root = tree::New(node(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"demo"},
      "status":{"conditions":[{"type":"Ready","status":"False","message":"ignored"}]}})"));
  // The generation is a string where a number is required. The status stays blank and the message
  // column carries the error, while the sibling after it prints normally.
  auto bad = root->Add(node(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"w","namespace":"demo","generation":"two"}})"));
  // An unreadable inventory entry carries only apiVersion and kind.
  root->Add(node(R"({"apiVersion":"v1","kind":"Secret"})"));
  std::string out = table(*root);
  EXPECT_EQ(out,
            "ConfigMap/demo/c     Ready  Resource is always ready\n"
            "├┄╴Deployment/demo/w        Failed to compute object demo/w status: looking up metadata.generation "
            "from resource: .metadata.generation accessor error: \"two\" is of the type string, expected int64\n"
            "╰┄╴Secret/           Ready  Resource is always ready\n");
}

TEST(InventoryRows, ClusterTextIsNeutralisedAndMultiLineMessagesKeepIndentation) {
  auto root = tree::New(readyKustomization());
  // The name holds an escape and a bell character and the message a newline and a tab. Control
  // characters are printed as visible text such as \x1b, and the tab too, as it would otherwise
  // start a new cell. The newline is kept, and the following line is indented to the row's depth.
  root->Add(node(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"evil\u001b]0;owned\u0007"},
      "status":{"conditions":[{"type":"Ready","status":"False","message":"first line\nsecond\tline"}]}})"));
  root->Add(node(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"after","namespace":"demo"}})"));
  std::string out = table(*root);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  // The continuation line holds no tab, so it ends every column block: the
  // rows after it are aligned anew.
  EXPECT_EQ(out,
            "Kustomization/flux-system/apps Ready       Resource is Ready\n"
            "├┄╴Widget/evil\\x1b]0;owned\\x07 InProgress  first line\n"
            "┆  second\\x09line\n"
            "┆  ╰┄╴┬┄┄[Conditions]\n"
            "┆     ╰┄╴Ready                 False  first line\n"
            "┆        second\\x09line\n"
            "╰┄╴ConfigMap/demo/after        Ready  Resource is always ready\n");
}

TEST(InventoryFilter, KeepsOnlyPathsToWhatIsNotReady) {
  auto root = tree::New(readyKustomization());
  auto ready = root->Add(node(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"ok","namespace":"d"}})"));
  ready->Add(node(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"d"}})"));
  // The Deployment is Ready by itself and survives the filter because of the pending Pod below it;
  // the finished Pod beside that one is removed.
  auto deploy = root->Add(node(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"d"},
      "spec":{"replicas":1},"status":{"replicas":1,"updatedReplicas":1,"readyReplicas":1,"availableReplicas":1,
      "conditions":[{"type":"Available","status":"True"}]}})"));
  deploy->Add(pendingPod());
  deploy->Add(node(
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"fine","namespace":"d"},"status":{"phase":"Succeeded"}})"));

  // The result says whether anything in the tree is not ready.
  EXPECT_TRUE(markResources(*root));
  auto filtered = filterReadyResources(*root);
  ASSERT_EQ(filtered->Items().size(), 1u);
  EXPECT_EQ(filtered->Items()[0]->Node(), deploy->Node());
  ASSERT_EQ(filtered->Items()[0]->Items().size(), 1u);
  // The unfiltered tree is untouched.
  EXPECT_EQ(root->Items().size(), 2u);

  // Everything ready: the root alone.
  auto allReady = tree::New(readyKustomization());
  allReady->Add(node(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"ok","namespace":"d"}})"));
  EXPECT_FALSE(markResources(*allReady));
  EXPECT_TRUE(filterReadyResources(*allReady)->Items().empty());
}

// Once its finished Pod is filtered out the Deployment has no children left, so it prints its
// conditions the way a not-ready leaf does.
TEST(InventoryFilter, NotReadyParentWhoseChildrenAreFilteredShowsItsConditions) {
  auto root = tree::New(readyKustomization());
  // One replica of the two wanted keeps the Deployment itself not ready, independently of its Pod.
  auto deploy = root->Add(node(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"d"},
      "spec":{"replicas":2},"status":{"replicas":1,"conditions":[{"type":"Progressing","status":"True","reason":"X","message":"m"}]}})"));
  deploy->Add(node(
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"fine","namespace":"d"},"status":{"phase":"Succeeded"}})"));
  markResources(*root);
  auto filtered = filterReadyResources(*root);
  // Searching for fragments needs no aligned columns, so the tree is printed directly.
  std::string out = filtered->Print();
  EXPECT_NE(out.find("[Conditions]"), std::string::npos) << out;
  EXPECT_EQ(out.find("Pod/d/fine"), std::string::npos) << out;
}
