// Why a cluster object is not ready, in the one condition or container state
// that an operator would look for first, whatever status the generic
// evaluator computed: a Pod that cannot be pulled stays "InProgress" there,
// yet its waiting reason is the whole story.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The Warning events about the object with `uid` among `events` (items of an
// events.k8s.io/v1 or core v1 Event list), newest first, at most
// kMaxWarningEvents.
std::vector<WarningEvent> warningEventsAbout(const std::vector<nlohmann::json>& events, std::string_view uid,
                                             std::chrono::system_clock::time_point now);

// "12s", "5m", "3h", "2d".
std::string shortAge(std::chrono::seconds age);

}  // namespace quarnctl::diagnose
