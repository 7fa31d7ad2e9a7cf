#include "inventory/nodes.h"

#include <nlohmann/json.hpp>

#include "flux/flux_kinds.h"
#include "inventory/json_fields.h"
#include "inventory/sanitize.h"

namespace quarnctl::inventory {

using nlohmann::json;

namespace {

const json& member(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

util::Result<EventRecord> readEvent(const json& obj) {
  EventRecord e;
  struct Field {
    const json* value;
    const char* path;
    std::string* into;
  };
  const json& meta = member(obj, "metadata");
  const json& regarding = member(obj, "regarding");
  Field fields[] = {{&member(meta, "name"), "metadata.name", &e.name},
                    {&member(obj, "reason"), "reason", &e.reason},
                    {&member(obj, "note"), "note", &e.note},
                    {&member(regarding, "uid"), "regarding.uid", &e.regardingUID}};
  std::optional<util::Error> err;
  // Fill what can be read even when one field is wrong.
  for (auto& f : fields) {
    if (f.value->is_string()) {
      *f.into = f.value->get<std::string>();
    } else if (!f.value->is_null() && !err) {
      err = util::errorf("{}: expected a string, got {}", f.path, f.value->type_name());
    }
  }
  if (err) return util::fail(*err);
  return e;
}

}  // namespace

bool isResolvableFluxKind(const std::string& apiVersion, const std::string& kind) {
  auto fluxKind = flux::parseFluxKind(kind);
  return (fluxKind == flux::FluxKind::Kustomization || fluxKind == flux::FluxKind::HelmRelease) &&
         apiVersion == flux::fluxResourceType(*fluxKind).apiVersion();
}

unstructuredNode::unstructuredNode(json object)
    : status_(computeResourceStatus(object)) {
  apiVersion_ = stringAt(object, {"apiVersion"});
  kind_ = stringAt(object, {"kind"});
  const json& meta = member(object, "metadata");
  namespace__ = stringAt(meta, {"namespace"});
  name_ = stringAt(meta, {"name"});
  uid_ = stringAt(meta, {"uid"});
  const json& owners = member(meta, "ownerReferences");
  if (owners.is_array()) {
    for (const auto& ref : owners) {
      std::string uid = stringAt(ref, {"uid"});
      if (!uid.empty()) ownerUIDs_.push_back(std::move(uid));
    }
  }
  // Conditions are shown only beneath objects that are not ready.
  if (!status_ || status_->status != kCurrent) {
    if (auto conditions = readConditions(object)) conditions_ = std::move(*conditions);
  }
  if (kind_ == "Event" && apiVersion_.starts_with("events.k8s.io/")) event_ = readEvent(object);
  if (isResolvableFluxKind(apiVersion_, kind_)) {
    if (meta.is_object()) object["metadata"].erase("managedFields");
    fluxObject_ = std::make_shared<const json>(std::move(object));
  }
}

NodePtr makeNode(json object) { return std::make_shared<unstructuredNode>(std::move(object)); }

std::string statusLine::string() const {
  return identifier + "\t" + status + "\t" + reason + "\t" + message + "\t";
}

std::string unstructuredNode::Text(tree::Tree& holder) {
  std::string id = namespace__.empty() ? kind_ + "/" + name_ : kind_ + "/" + namespace__ + "/" + name_;
  id = neutralise(id);
  if (!status_) {
    return statusLine{id, "", "",
                      neutralise(fmt::format("Failed to compute object {} status: {}", namespacedName(),
                                             status_.error().message()),
                                 true)}
        .string();
  }
  if (status_->status != kCurrent && holder.Items().empty()) {
    if (!conditions_.empty()) {
      auto header = holder.Add(std::make_shared<headerNode>("Conditions"));
      for (const auto& c : conditions_) header->Add(std::make_shared<conditionNode>(c));
    }
    if (!Events.empty()) {
      auto header = holder.Add(std::make_shared<headerNode>("Events"));
      for (const auto& e : Events) header->Add(std::make_shared<eventNode>(e));
    }
  }
  std::string shown = status_->status == kCurrent ? "Ready" : status_->status;
  return statusLine{id, shown, "", neutralise(status_->message, true)}.string();
}

std::string conditionNode::Text(tree::Tree&) {
  return statusLine{neutralise(c_.type), neutralise(c_.status), neutralise(c_.reason),
                    neutralise(c_.message, true)}
      .string();
}

std::string eventNode::Text(tree::Tree&) {
  return statusLine{neutralise(e_.name), "", neutralise(e_.reason), neutralise(e_.note, true)}.string();
}

std::string headerNode::Text(tree::Tree&) { return statusLine{"┬┄┄[" + text_ + "]", "", "", ""}.string(); }

}  // namespace quarnctl::inventory
