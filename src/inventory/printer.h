// The inventory table: for each Flux object a tree of what it applied, the
// objects these own, and the conditions and events of objects that are not
// ready, aligned into one table of identifier, status, reason and message.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inventory/clients.h"
#include "kube/config.h"
#include "tree/tree.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::inventory {

// Prints the table on standard output once every object is resolved (their
// problems are logged first). With notReadyOnly, ready objects with nothing
// but ready objects beneath them are left out (the roots stay).
void PrintResourcesStatus(const util::ContextPtr& ctx, bool notReadyOnly, kube::Config settings,
                          const std::vector<nlohmann::json>& objects);

// The same table as text.
std::string renderResourcesStatus(const util::ContextPtr& ctx, bool notReadyOnly, kube::Config settings,
                                  const std::vector<nlohmann::json>& objects);
// The same table over a connection already made: each tree resolved on it
// before is printed as it was resolved.
std::string renderResourcesStatus(const util::ContextPtr& ctx, bool notReadyOnly,
                                  const util::Result<ConnectionPtr>& conn, const std::vector<nlohmann::json>& objects);

// The tree of one object and everything beneath it, every row kept.
util::Result<tree::TreePtr> resolveResourceTree(const util::ContextPtr& ctx, const nlohmann::json& object,
                                                const ConnectionPtr& conn);

// The printed tree of one object.
util::Result<std::string> formatResourceStatus(const util::ContextPtr& ctx, bool notReadyOnly,
                                               const nlohmann::json& object, const ConnectionPtr& conn);

// Marks every node whose subtree holds something not ready; returns the
// root's mark.
bool markResources(tree::Tree& tree);
// A copy of the tree records holding only marked subtrees (nodes shared).
tree::TreePtr filterReadyResources(const tree::Tree& tree);

}  // namespace quarnctl::inventory
