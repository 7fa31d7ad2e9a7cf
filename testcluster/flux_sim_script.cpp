/*
 * Turns the simulator annotations of an object into a SimScript and parses the short texts such a
 * script carries. Reading a script checks durations and counts at once, but keeps the fail, stall
 * and applies texts raw; they are split later, when a run picks its outcome or applies its
 * objects. Bad input never stops a run: a malformed value or entry is logged and skipped, and a
 * failure text without a reason gets the caller's default.
 */
#include "testcluster/flux_sim_script.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "util/logger.h"
#include "util/text.h"

namespace quarnctl::testcluster::fluxsim {

using nlohmann::json;
using util::trim;

namespace {

// A negative duration is rejected like an unreadable one. The empty result makes the simulator use
// the object's own spec or its defaults.
std::optional<util::Duration> durationValue(const std::string& key, const std::string& value) {
  auto d = util::parseDuration(trim(value));
  if (!d || d->count() < 0) {
    util::logf("Flux simulator: ignoring {}{}: \"{}\" is not a duration", kSimPrefix, key, value);
    return std::nullopt;
  }
  return *d;
}

}  // namespace

SimScript readSimScript(const json& object) {
  SimScript s;
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return s;
  auto annotations = meta->find("annotations");
  if (annotations == meta->end() || !annotations->is_object()) return s;
  for (const auto& [fullKey, v] : annotations->items()) {
    if (!fullKey.starts_with(kSimPrefix) || !v.is_string()) continue;
    std::string key = fullKey.substr(kSimPrefix.size());
    std::string value = v.get<std::string>();
    // The fingerprint takes in each annotation with the prefix, even an unknown or malformed one,
    // so any edit of them counts as a script change. The json object iterates in key order, so the
    // same set gives the same text.
    s.fingerprint += fullKey + "=" + value + "\n";
    if (key == "delay") {
      s.delay = durationValue(key, value);
    } else if (key == "interval") {
      s.interval = durationValue(key, value);
    } else if (key == "retryInterval") {
      s.retryInterval = durationValue(key, value);
    } else if (key == "fail") {
      s.fail = value;
    } else if (key == "failTimes") {
      auto n = util::parseInteger<int>(trim(value));
      // Zero is a valid count and means that the scripted failure never happens.
      if (n && *n >= 0) {
        s.failTimes = *n;
      } else {
        util::logf("Flux simulator: ignoring {}failTimes: \"{}\" is not a count", kSimPrefix, value);
      }
    } else if (key == "stall") {
      s.stall = value;
    } else if (key == "applies") {
      s.applies = value;
    } else if (key == "revision") {
      s.revision = std::string(trim(value));
    } else if (key == "failAtRevision") {
      s.failAtRevision = util::toLower(trim(value));
    }
  }
  return s;
}

ReasonMessage parseReasonMessage(std::string_view text, std::string_view defaultReason) {
  text = trim(text);
  auto colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view head = text.substr(0, colon);
    // Only a capitalised alphanumeric word is a reason: "InstallFailed: timed out" splits in two,
    // while "dial tcp: refused" stays whole as the message under the default reason.
    bool word = std::isupper(static_cast<unsigned char>(head.front())) &&
                std::all_of(head.begin(), head.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    if (word) return {std::string(head), std::string(trim(text.substr(colon + 1)))};
  }
  return {std::string(defaultReason), text.empty() ? "simulated failure" : std::string(text)};
}

std::vector<AppliedRef> parseApplies(std::string_view text) {
  std::vector<AppliedRef> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(i, end - i);
    // Stepping past the separator may go beyond the end, which just ends the loop. Neighbouring
    // separators, as in ", ", give empty entries that are skipped.
    i = end + 1;
    if (entry.empty()) continue;
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
      size_t slash = entry.find('/', from);
      parts.push_back(entry.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    // "Deployment/web" and "Deployment/apps/web" pass; "Deployment//web" has an empty part and is
    // refused. The two-part form leaves the namespace empty, and applyKustomization() fills in its
    // target namespace.
    bool valid = (parts.size() == 2 || parts.size() == 3) &&
                 std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); });
    if (!valid) {
      util::logf("Flux simulator: ignoring applied object \"{}\": want Kind/name or Kind/namespace/name", entry);
      continue;
    }
    if (parts.size() == 2) {
      out.push_back({std::string(parts[0]), "", std::string(parts[1])});
    } else {
      out.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
    }
  }
  return out;
}

}  // namespace quarnctl::testcluster::fluxsim
