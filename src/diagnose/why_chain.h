// Why a Flux object is not ready, as a short chain: up its dependsOn links to
// the first object that is not ready for a reason of its own, that object's
// condition, then down what it applied to the objects that are not current,
// each with the condition or container state that explains it and its latest
// Warning events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "diagnose/flux_reads.h"
#include "diagnose/workload_reasons.h"
#include "flux/flux_object.h"
#include "kube/object_ref.h"
#include "util/context.h"

namespace quarnctl::inventory {
struct Connection;
}

namespace quarnctl::diagnose {

// One Flux object on the way up.
struct FluxLink {
  kube::ObjectRef ref;
  bool ready = false;
  bool suspended = false;
  std::string status;  // the program's status text of the object
  std::string reason;  // of its Ready condition; empty when it has none
  std::string message;
};

FluxLink fluxLink(const flux::FluxObject& object);

// One cluster object below the cause that is not current, with nothing below
// it that is not current either.
struct StuckObject {
  kube::ObjectRef ref;
  std::string status;  // Current, InProgress, Failed or Terminating
  std::string statusMessage;
  // The inventory entry it hangs from (a Deployment for its Pod); empty when
  // the object is an inventory entry itself.
  std::string under;
  std::optional<Explanation> explanation;
  std::vector<WarningEvent> events;
};

struct WhyChain {
  FluxLink object;
  // The dependencies waited for, nearest first; the last one (or the object
  // itself when there is none) is the cause.
  std::vector<FluxLink> waitsFor;
  // Dependencies of the cause that do not exist.
  std::vector<std::string> missingDependencies;
  std::vector<StuckObject> stuck;
  // What could not be read (refused events, objects); the chain goes on
  // without it.
  std::vector<std::string> notes;

  bool ready() const { return object.ready; }
  const FluxLink& cause() const { return waitsFor.empty() ? object : waitsFor.back(); }
};

// Everything below the Flux objects is read through `conn` (the cause's
// inventory with the events of its namespaces, then each object that is not
// current whole), and not at all when it is null; Flux objects through `read`.
WhyChain explainWhy(const util::ContextPtr& ctx, const FluxReader& read,
                    const std::shared_ptr<inventory::Connection>& conn, const flux::FluxObjectPtr& object);

// The chains of objects a watch was still waiting for when it ended: Flux
// objects read from `read` (the graph the run ended on), everything below
// them through `conn`, each inventory resolved once however many chains meet
// it. Without a connection each chain lacks its lower part, with a note
// saying why. One chain per object, in their order.
std::vector<WhyChain> explainEach(const util::ContextPtr& ctx, const FluxReader& read,
                                  const util::Result<std::shared_ptr<inventory::Connection>>& conn,
                                  const std::vector<flux::FluxObjectPtr>& objects);

// Text lines: the first names the object and its state; the rest, indented
// beneath it, the chain. `indent` is put before every line.
std::string renderWhyText(const WhyChain& chain, const std::string& indent = "");
// The end of the chain as one line: the last object below the cause that is
// not current (with what explains it), a dependency that does not exist, or
// the dependency waited for. Empty when the object fails on its own and
// nothing below it was found; not neutralised.
std::string whyLeaf(const WhyChain& chain);
nlohmann::json whyJson(const WhyChain& chain);

}  // namespace quarnctl::diagnose
