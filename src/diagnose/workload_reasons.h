// Why a cluster object is not ready, in the one condition or container state
// that an operator would look for first, whatever status the generic
// evaluator computed: a Pod that cannot be pulled stays "InProgress" there,
// yet its waiting reason is the whole story.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quarnctl::inventory {
struct EventRecord;
}

namespace quarnctl::diagnose {

// "PodScheduled=False" / "Unschedulable" / the scheduler's message, or
// "container app waiting" / "ImagePullBackOff" / the kubelet's message.
struct Explanation {
  std::string source;
  std::string reason;
  std::string message;
};

// The explaining condition or container state of `object`; nullopt when the
// object holds nothing that explains more than its computed status.
std::optional<Explanation> explainObject(const nlohmann::json& object);

struct WarningEvent {
  std::string reason;
  std::string message;
  std::int64_t count = 1;
  // Since the event was last seen; nullopt when it carries no time.
  std::optional<std::chrono::seconds> age;
};

// At most this many Warning events are shown per object.
inline constexpr size_t kMaxWarningEvents = 3;

// The latest Warnings among an object's `events`, newest first, at most
// kMaxWarningEvents.
std::vector<WarningEvent> latestWarnings(const std::vector<inventory::EventRecord>& events,
                                         std::chrono::system_clock::time_point now);

// "12s", "5m", "3h", "2d".
std::string shortAge(std::chrono::seconds age);

}  // namespace quarnctl::diagnose
