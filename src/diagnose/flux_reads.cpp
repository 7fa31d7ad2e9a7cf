/*
 * Gives the explanations one way to fetch a Flux object by qualified name, whether from the
 * cluster or from a graph already in memory. The cluster reader splits the name, reads the object
 * as JSON and decodes it with its status computed; the graph reader hands out what the graph
 * holds.
 */
#include "diagnose/flux_reads.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flux/flux_decoder.h"
#include "flux/qualified_name.h"
#include "flux/served_types.h"
#include "graph/dependency_graph.h"
#include "kube/client.h"
#include "kube/object_ref.h"

namespace quarnctl::diagnose {

flux::FluxObjectPtr fluxObjectFromJson(flux::FluxKind kind, const nlohmann::json& object) {
  auto decoded = flux::decodeFluxAdapter(kind, object);
  // The status has to be computed here, since callers ask the returned object for its readiness
  // straight away.
  auto fluxObject = flux::NewFluxObject(std::move(decoded.adapter), "");
  fluxObject->computeStatus(nullptr);
  return fluxObject;
}

util::Result<flux::FluxObjectPtr> readFluxObject(const util::ContextPtr& ctx, kube::Client& client,
                                                 std::string_view kind, std::string_view ns, std::string_view name) {
  auto fluxKind = flux::parseFluxKind(kind);
  if (!fluxKind)
    return util::fail(util::errorf("{}: {} is not a Flux kind", flux::qualifiedName(kind, ns, name), kind));
  auto resource = flux::servedResource(ctx, client, *fluxKind);
  // A failed lookup of the served resource is carried on as the result of the read, so both
  // failures get the same "failed to get" message naming the object.
  auto object =
      resource ? client.get(ctx, *resource, ns, name) : util::Result<nlohmann::json>(util::fail(resource.error()));
  if (!object) {
    return util::fail(util::errorf("failed to get {}: {}", flux::qualifiedName(kind, ns, name), object.error()));
  }
  return fluxObjectFromJson(*fluxKind, *object);
}

FluxReader clusterFluxReader(util::ContextPtr ctx, std::shared_ptr<kube::Client> client) {
  // The context and the client are held by the reader itself, so it can be used after the caller's
  // own pointers are gone.
  return [ctx = std::move(ctx),
          client = std::move(client)](std::string_view qualifiedName) -> util::Result<flux::FluxObjectPtr> {
    // Text that names no object is read as a name of no kind, which fails.
    auto id = kube::parseObjectRef(qualifiedName).value_or(kube::ObjectRef{"", "", std::string(qualifiedName)});
    return readFluxObject(ctx, *client, id.kind, id.ns, id.name);
  };
}

FluxReader graphFluxReader(const graph::ObjectMap& graph) {
  return [&graph](std::string_view qualifiedName) -> util::Result<flux::FluxObjectPtr> {
    if (auto node = graph.Get(qualifiedName)) return node->GetObject();
    return util::fail(fmt::format("{} not found", qualifiedName), util::ErrorKind::NotFound);
  };
}

}  // namespace quarnctl::diagnose
