/*
 * Turns a list of Kubernetes objects into aligned table text. Each object becomes a tree of nodes
 * resolved over one connection, is cut down on request to what is not ready, and is printed into a
 * single tab writer shared by all objects. Resolved trees, and failures to resolve, are kept in
 * the connection under the object's path key, so a repeated request gets the stored result.
 * Marking must run before filtering, because the filter reads the marks left on the nodes. An
 * object that fails is logged and left out while the rest still print.
 */
#include "inventory/printer.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "util/json_fields.h"
#include "util/logger.h"
#include "util/neutralise.h"
#include "util/tabwriter.h"

namespace quarnctl::inventory {

using nlohmann::json;

namespace {

// Gives null for a node of another type, so callers test the pointer before using it. The pointer
// is borrowed and owns nothing.
unstructuredNode* objectNode(const tree::Tree& t) { return dynamic_cast<unstructuredNode*>(t.Node().get()); }

// Trailing spaces come from padding the last column.
std::string trimLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // The bound is inclusive so that text ending in a line feed takes one more round, finds an empty
  // last line and stops at the break. "ab  \ncd " becomes "ab\ncd".
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t last = end;
    while (last > start && text[last - 1] == ' ') --last;
    out.append(text, start, last - start);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace

bool markResources(tree::Tree& t) {
  bool childShown = false;
  // The recursive call stands left of the || so that it runs for every child. The other way round,
  // the first shown child would short-circuit the rest and leave their marks unset or stale.
  for (const auto& child : t.Items()) childShown = markResources(*child) || childShown;
  auto* node = objectNode(t);
  bool show = childShown;
  if (!show) show = !node || node->notCurrent();
  if (node) node->shown = show;
  return show;
}

tree::TreePtr filterReadyResources(const tree::Tree& t) {
  auto out = tree::New(t.Node());
  // An unmarked child is dropped with everything under it. No marked object is lost that way,
  // since a mark spreads to all ancestors.
  for (const auto& child : t.Items()) {
    auto* node = objectNode(*child);
    if (node && node->shown) out->AddTree(filterReadyResources(*child));
  }
  return out;
}

util::Result<tree::TreePtr> resolveResourceTree(const util::ContextPtr& ctx, const json& object,
                                                const ConnectionPtr& conn) {
  std::string apiVersion = util::stringAt(object, {"apiVersion"});
  std::string kind = util::stringAt(object, {"kind"});
  if (apiVersion.empty() || kind.empty()) {
    return util::fail(util::errorf(
        "failed to retrieve object kind for {}/{}: {}", util::stringAt(object, {"metadata", "namespace"}),
        util::stringAt(object, {"metadata", "name"}), util::Error("the object has no apiVersion or kind")));
  }
  auto node = makeNode(object);
  std::string key = inventoryPathKey(*conn, *node);
  // Failures are stored as well, so an object that could not be resolved gives the same error
  // again without another attempt.
  if (auto known = conn->resolvedTrees.find(key); known != conn->resolvedTrees.end()) return known->second;
  // A status that cannot be computed is only logged; the tree is still built.
  if (!node->status()) {
    util::logSafe("Failed to compute status of {} {}: {}", kind, node->namespacedName(),
                  node->status().error().message());
  }
  util::Result<tree::TreePtr> root = tree::New(node);
  InventoryPath path{key};
  if (auto s = getFluxInventory(ctx, *node, **root, conn, path); !s) root = util::fail(s.error());
  return conn->resolvedTrees.emplace(std::move(key), std::move(root)).first->second;
}

util::Result<std::string> formatResourceStatus(const util::ContextPtr& ctx, bool notReadyOnly, const json& object,
                                               const ConnectionPtr& conn) {
  auto root = resolveResourceTree(ctx, object, conn);
  if (!root) return util::fail(root.error());
  if (notReadyOnly) {
    // root is a local copy of the stored Result, so replacing its pointer leaves the tree kept in
    // the connection whole. The marks do land on shared nodes, but each filtering call sets them
    // afresh first.
    markResources(**root);
    *root = filterReadyResources(**root);
  }
  return (*root)->Print();
}

std::string renderResourcesStatus(const util::ContextPtr& ctx, bool notReadyOnly, kube::Config settings,
                                  const std::vector<json>& objects) {
  // None is made for an empty list.
  util::Result<ConnectionPtr> conn = objects.empty() ? util::fail("not connected") : connect(std::move(settings));
  return renderResourcesStatus(ctx, notReadyOnly, conn, objects);
}

std::string renderResourcesStatus(const util::ContextPtr& ctx, bool notReadyOnly,
                                  const util::Result<ConnectionPtr>& conn, const std::vector<json>& objects) {
  util::TabWriter writer;
  writer.Write("IDENTIFIER\tSTATUS\tREASON\tMESSAGE\t\n");
  for (const auto& object : objects) {
    // With a failed connection the same error is logged for each object, and the table has just
    // its header row.
    util::Result<std::string> text =
        conn ? formatResourceStatus(ctx, notReadyOnly, object, *conn) : util::fail(conn.error());
    if (!text) {
      std::string kind = util::stringAt(object, {"kind"});
      util::logSafe("Failed to generate status for {} {}/{}: {}", kind,
                    util::stringAt(object, {"metadata", "namespace"}), util::stringAt(object, {"metadata", "name"}),
                    text.error().message());
      continue;
    }
    writer.Write(*text);
  }
  return trimLines(writer.Flush());
}

void PrintResourcesStatus(const util::ContextPtr& ctx, bool notReadyOnly, kube::Config settings,
                          const std::vector<json>& objects) {
  std::string table = renderResourcesStatus(ctx, notReadyOnly, std::move(settings), objects);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quarnctl::inventory
