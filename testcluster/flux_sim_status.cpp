/*
 * Edits the conditions list of a simulated status and makes the timestamps and digests that
 * simulated objects carry. The condition functions find an entry by its type and act on the first
 * match, so setCondition never adds a second entry of a type. They change only the JSON passed in,
 * and saving it is up to the caller. Digests depend on their arguments alone, while timestamps
 * read the system clock.
 */
#include "testcluster/flux_sim_status.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnctl::testcluster::fluxsim {

using nlohmann::json;

namespace {

// Cuts to whole seconds first; what is left over becomes the fraction, padded to six digits, so 42
// microseconds print as .000042.
std::string formatUtc(std::chrono::system_clock::time_point t, bool micros) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (!micros) return std::string(buf) + "Z";
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  return fmt::format("{}.{:06d}Z", buf, us);
}

uint64_t fnv1a(std::string_view s, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // A final mix so that neighbouring seeds give unrelated digits.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::string nowRfc3339() { return formatUtc(std::chrono::system_clock::now(), false); }
std::string nowMicroRfc3339() { return formatUtc(std::chrono::system_clock::now(), true); }

std::string hexDigest(std::string_view seed, size_t hexChars) {
  std::string out;
  // Each block adds 16 digits, hashed with its own number as seed: 40 digits take three blocks, 48
  // digits cut to 40. A shorter digest of the same seed is a prefix of a longer one.
  for (uint64_t block = 0; out.size() < hexChars; ++block) {
    out += fmt::format("{:016x}", fnv1a(seed, block));
  }
  out.resize(hexChars);
  return out;
}

void setCondition(json& status, std::string_view type, std::string_view conditionStatus, std::string_view reason,
                  std::string_view message, int64_t observedGeneration) {
  json& conditions = status["conditions"];
  if (!conditions.is_array()) conditions = json::array();
  json* existing = nullptr;
  for (auto& c : conditions) {
    if (c.is_object() && c.value("type", "") == type) {
      existing = &c;
      break;
    }
  }
  // Settled before the old entry is overwritten: True to True with a new message keeps the old
  // time, True to False gets the current one.
  std::string transition = nowRfc3339();
  if (existing && existing->value("status", "") == conditionStatus && existing->contains("lastTransitionTime")) {
    transition = (*existing)["lastTransitionTime"].get<std::string>();
  }
  json c = {
      {"type", type},
      {"status", conditionStatus},
      {"observedGeneration", observedGeneration},
      {"lastTransitionTime", transition},
      {"reason", reason},
      {"message", message},
  };
  if (existing) {
    *existing = std::move(c);
  } else {
    conditions.push_back(std::move(c));
  }
}

void removeCondition(json& status, std::string_view type) {
  auto it = status.find("conditions");
  if (it == status.end() || !it->is_array()) return;
  auto& list = *it;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_object() && list[i].value("type", "") == type) {
      list.erase(i);
      return;
    }
  }
}

// Looks for conditions at the top level of its argument. Empty means that no Ready status is
// there, which is not the same as a written Unknown.
std::string readyStatusOf(const json& status) {
  auto it = status.find("conditions");
  if (it == status.end() || !it->is_array()) return "";
  for (const auto& c : *it) {
    if (c.is_object() && c.value("type", "") == "Ready") return c.value("status", "");
  }
  return "";
}

}  // namespace quarnctl::testcluster::fluxsim
