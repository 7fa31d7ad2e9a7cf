/*
 * Answers lookups and questions about one decoded resource from its shared, immutable record.
 * Labels and the deep copy are not kept in typed form: both parse the record's JSON text anew on
 * each call, so callers should not ask for them in a tight loop. The string map views own no
 * characters, so they are valid only while the record behind them lives.
 */
#include "flux/flux_adapters.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_fields.h"

namespace quarnctl::flux {

using nlohmann::json;

StringMapView::const_iterator StringMapView::find(std::string_view key) const {
  // Binary search, correct only because the entries are sorted by key. It yields the first key not
  // less than the wanted one: with "a" and "c" stored, "b" lands on "c", hence the equality test.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const value_type& e, std::string_view k) { return e.first < k; });
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

std::string_view StringMapView::value(std::string_view key) const {
  auto it = find(key);
  return it == end() ? std::string_view() : it->second;
}

StringMap StringMapView::toMap() const {
  StringMap out;
  for (const auto& [k, v] : entries_) out.emplace(k, v);
  return out;
}

namespace {

// The record of an adapter made without an object: no fields, "{}" as text.
std::shared_ptr<const FluxRecord> emptyRecord() {
  auto record = std::make_shared<FluxRecord>();
  record->json = std::make_shared<const std::string>("{}");
  return record;
}

}  // namespace

FluxAdapter::FluxAdapter() : record_(emptyRecord()) {}

// A null record is replaced, since the getters dereference record_ without a check.
FluxAdapter::FluxAdapter(std::shared_ptr<const FluxRecord> record)
    : record_(record ? std::move(record) : emptyRecord()) {}

nlohmann::json FluxAdapter::DeepCopyObject() const {
  json parsed = json::parse(JSON(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return json::object();
  return parsed;
}

StringMap FluxAdapter::GetLabels() const {
  StringMap labels;
  json parsed = DeepCopyObject();
  auto found = util::checkedObjectAt(parsed, {"metadata", "labels"});
  if (!found || *found == nullptr) return labels;
  for (const auto& [key, value] : (*found)->items()) {
    // Non-string values are dropped, as get<std::string>() would throw on them.
    if (value.is_string()) labels.emplace(key, value.get<std::string>());
  }
  return labels;
}

bool FluxAdapter::IsStatic() const { return record_->fluxKind == FluxKind::HelmRepository && record_->type == "oci"; }

std::int64_t FluxAdapter::GetObservedGeneration() const {
  if (IsStatic()) return record_->generation;
  // An ExternalArtifact's producer need not report the generation it saw.
  if (record_->fluxKind == FluxKind::ExternalArtifact && record_->observedGeneration == 0) return record_->generation;
  return record_->observedGeneration;
}

}  // namespace quarnctl::flux
