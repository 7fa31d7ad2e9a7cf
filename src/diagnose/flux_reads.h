// Reading Flux objects by qualified name, either from the cluster (one GET
// each) or from the graph a watch run ended on, so that a chain of
// explanations is built the same way for a command run once and for the end
// of a watch.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "flux/flux_object.h"
#include "kube/gvr.h"
#include "util/context.h"
#include "util/error.h"

namespace quarnctl::kube {
class Client;
}
namespace quarnctl::graph {
class ObjectMap;
}

namespace quarnctl::diagnose {

// The object with its status computed, as the graph would hold it. A missing
// object is a NotFound error, which callers tell apart from other failures.
using FluxReader = std::function<util::Result<flux::FluxObjectPtr>(std::string_view qualifiedName)>;

// One GET of a Flux object; a kind the program does not follow is an error.
util::Result<flux::FluxObjectPtr> readFluxObject(const util::ContextPtr& ctx, kube::Client& client,
                                                 std::string_view kind, std::string_view ns, std::string_view name);

FluxReader clusterFluxReader(util::ContextPtr ctx, std::shared_ptr<kube::Client> client);
// Reads the graph only; the graph must outlive the reader.
FluxReader graphFluxReader(const graph::ObjectMap& graph);

// A Flux object of `kind` from its JSON form, its status computed without a
// previous version; a conversion problem leaves the fields it could read.
flux::FluxObjectPtr fluxObjectFromJson(flux::FluxKind kind, const nlohmann::json& object);

}  // namespace quarnctl::diagnose
