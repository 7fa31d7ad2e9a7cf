/*
 * Checks how a graph of cluster objects is drawn as Graphviz and Mermaid text and how it is cut
 * down to the parts that are not ready. Both renderers get the same small picture, whose failure
 * reason is full of characters with a meaning in those formats, and their output is compared
 * literally. Wording, spacing and order are therefore part of the contract. The reduction is
 * tested on a deeper graph of its own, by the nodes and edges that remain.
 */
#include "diagnose/dependency_picture.h"

#include <gtest/gtest.h>

namespace quarnctl::diagnose {
namespace {

// Node order matters to the expected texts: both list nodes in this order, and Mermaid numbers
// them by it. An edge runs from the dependent object to what it needs, and its last value marks a
// source, drawn dashed and labelled.
DependencyPicture picture() {
  DependencyPicture p;
  p.nodes = {
      {{"Kustomization", "flux-system", "ledger"}, NodeState::Missing, ""},
      {{"GitRepository", "flux-system", "repo"}, NodeState::Ready, ""},
      {{"Kustomization", "flux-system", "apps"}, NodeState::Failed, "Odd\"<b>Reason\\"},
  };
  p.edges = {{"Kustomization/flux-system/apps", "Kustomization/flux-system/ledger", false},
             {"Kustomization/flux-system/apps", "GitRepository/flux-system/repo", true}};
  return p;
}

// Quotes, backslashes and angle brackets in cluster text stay inside labels.
TEST(DependencyPicture, DotQuotesEveryIdAndEscapesLabels) {
  // A doubled backslash before n in the expected text is DOT's own line break within a label, not
  // a newline in the output. The reason's quote and backslash each gain a backslash, while the
  // angle brackets stay as they are.
  EXPECT_EQ(renderDot(picture()),
            "digraph flux {\n"
            "  rankdir=LR;\n"
            "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\"];\n"
            "  \"Kustomization/flux-system/ledger\" [label=\"Kustomization\\nflux-system/ledger\\nmissing\", "
            "fillcolor=\"#ffffff\", color=\"#c62828\", style=\"rounded,dashed\"];\n"
            "  \"GitRepository/flux-system/repo\" [label=\"GitRepository\\nflux-system/repo\\nready\", "
            "fillcolor=\"#c8e6c9\", color=\"#2e7d32\"];\n"
            "  \"Kustomization/flux-system/apps\" [label=\"Kustomization\\nflux-system/apps\\nfailed: "
            "Odd\\\"<b>Reason\\\\\", fillcolor=\"#ffcdd2\", color=\"#c62828\"];\n"
            "  \"Kustomization/flux-system/apps\" -> \"Kustomization/flux-system/ledger\";\n"
            "  \"Kustomization/flux-system/apps\" -> \"GitRepository/flux-system/repo\" [style=dashed, "
            "label=\"source\"];\n"
            "}\n");
}

// Object names contain slashes, so nodes are called n1 to n3 by position and the names appear only
// in labels. Quotes and angle brackets turn into entity codes; the backslash stays.
TEST(DependencyPicture, MermaidUsesPlainIdsAndEntityCodes) {
  std::string text = renderMermaid(picture());
  // Compares only the part before the style definitions, so colours can change without touching
  // this test.
  EXPECT_EQ(text.substr(0, text.find("  classDef")),
            "flowchart LR\n"
            "  n1[\"Kustomization<br/>flux-system/ledger<br/>missing\"]:::missing\n"
            "  n2[\"GitRepository<br/>flux-system/repo<br/>ready\"]:::ready\n"
            "  n3[\"Kustomization<br/>flux-system/apps<br/>failed: Odd#quot;#lt;b#gt;Reason\\\"]:::failed\n"
            "  n3 --> n1\n"
            "  n3 -.->|source| n2\n");
  // All five states need a definition, including progressing and suspended, which no node here
  // uses.
  for (const char* state : {"ready", "progressing", "failed", "suspended", "missing"}) {
    EXPECT_NE(text.find(std::string("  classDef ") + state + " "), std::string::npos) << state;
  }
}

// What is not ready stays with every object above it, however deep; a ready
// branch beside it goes, and so does a ready source everyone uses.
TEST(DependencyPicture, NotReadyPathsKeepWhatHoldsTheTopBack) {
  auto ref = [](const char* name) { return kube::ObjectRef{"Kustomization", "ns", name}; };
  auto id = [](const char* name) { return std::string("Kustomization/ns/") + name; };
  DependencyPicture p;
  // top needs mid and other, mid needs leaf and side, and leaf comes from repo. Only leaf has
  // failed, so the path from leaf through mid to top is what should remain.
  p.nodes = {{{"GitRepository", "ns", "repo"}, NodeState::Ready, ""},
             {ref("leaf"), NodeState::Failed, "BuildFailed"},
             {ref("side"), NodeState::Ready, ""},
             {ref("mid"), NodeState::Ready, ""},
             {ref("other"), NodeState::Ready, ""},
             {ref("top"), NodeState::Ready, ""}};
  p.edges = {{id("leaf"), "GitRepository/ns/repo", true},
             {id("mid"), id("leaf"), false},
             {id("mid"), id("side"), false},
             {id("top"), id("mid"), false},
             {id("top"), id("other"), false}};
  DependencyPicture kept = notReadyPaths(p);
  std::vector<std::string> names;
  for (const auto& node : kept.nodes) names.push_back(node.ref.text());
  // The survivors keep their order from the input: leaf, mid, top.
  EXPECT_EQ(names, (std::vector<std::string>{id("leaf"), id("mid"), id("top")}));
  // Of five edges the two between kept nodes remain. ASSERT stops the test here, since the next
  // lines index into the list.
  ASSERT_EQ(kept.edges.size(), 2u);
  EXPECT_EQ(kept.edges[0].to, id("leaf"));
  EXPECT_EQ(kept.edges[1].to, id("mid"));
  // With nothing but a ready node the result is an empty picture.
  EXPECT_TRUE(notReadyPaths(DependencyPicture{{p.nodes[0]}, {}}).nodes.empty());
}

}  // namespace
}  // namespace quarnctl::diagnose
