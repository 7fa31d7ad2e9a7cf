// The Flux simulator: Writes of the simulator to the store.
#include <fmt/format.h>

#include "testcluster/flux_sim_helm.h"
#include "testcluster/flux_sim_status.h"
#include "testcluster/flux_simulator.h"
#include "testcluster/status.h"
#include "util/logger.h"

namespace quarnctl::testcluster::fluxsim {

const ResourceType* FluxSimulator::fluxType(FluxKind k) const {
  const auto& type = fluxTypes_[static_cast<size_t>(k)];
  return type ? &*type : nullptr;
}

void FluxSimulator::writeStatus(Item& item, const std::function<void(json&)>& edit) {
  std::string ready;
  const ResourceType* type = fluxType(item.kind);
  if (!type) return;  // only kinds the cluster serves are followed
  auto updated = store_->update(*type, item.ns, item.name, [&](json& obj) {
    json& st = obj["status"];
    if (!st.is_object()) st = json::object();
    edit(st);
    ready = readyStatusOf(st);
    return true;
  });
  if (!updated) {
    // Deleted meanwhile: its DELETED event is on the way.
    if (statusCode(updated.error()) != 404) {
      util::logf("Flux simulator: status of {}: {}", item.key, updated.error().message());
    }
    return;
  }
  item.readyStatus = ready;
  item.waitingVerdict.clear();
}

void FluxSimulator::logIfFailed(const util::Status& st, const std::string& what) {
  if (!st) util::logf("Flux simulator: {}: {}", what, st.error().message());
}

}  // namespace quarnctl::testcluster::fluxsim
