// Status bookkeeping shared by the simulated Flux controllers: conditions as
// Kubernetes' condition helpers keep them, timestamps, and stable stand-ins
// for commit hashes and digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quarnctl::testcluster::fluxsim {

// RFC 3339 in UTC, seconds precision: "2026-12-15T12:08:21Z".
std::string nowRfc3339();
// With microseconds, as events.k8s.io carries eventTime.
std::string nowMicroRfc3339();

// `hexChars` hex digits derived from `seed` alone, so that the same object in
// the same generation always shows the same revision.
std::string hexDigest(std::string_view seed, size_t hexChars);

// Sets the condition of `type` in status.conditions (creating the list),
// keeping lastTransitionTime when the status does not change, like
// meta.SetStatusCondition does.
void setCondition(nlohmann::json& status, std::string_view type, std::string_view conditionStatus,
                  std::string_view reason, std::string_view message, int64_t observedGeneration);
void removeCondition(nlohmann::json& status, std::string_view type);

// Reads status.conditions[type=Ready].status of an object or of its status.
std::string readyStatusOf(const nlohmann::json& status);

}  // namespace quarnctl::testcluster::fluxsim
