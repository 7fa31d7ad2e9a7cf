/*
 * Reduces cluster objects to nodes and renders them as table rows. The constructor reads all that
 * is needed from the JSON and then drops or keeps it; after that the nodes work from their own
 * fields. Text() of a cluster object does more than render: it also adds condition and event rows
 * to the holder, so a printer has to call it before it walks the holder's items. Texts from the
 * cluster pass through neutralise on their way into a row.
 */
#include "inventory/nodes.h"

#include <nlohmann/json.hpp>

#include "flux/flux_kinds.h"
#include "util/json_fields.h"
#include "util/neutralise.h"
#include "util/rfc3339.h"

namespace quarnctl::inventory {

using nlohmann::json;

namespace {

// The first field that parses wins, not the latest time. An absent field reads as empty text,
// which is no timestamp, so the next one is tried.
std::optional<std::chrono::system_clock::time_point> lastSeenOf(const json& event) {
  // A series' last sighting, the event's own time, then the fields older
  // clients fill.
  for (const std::string& text :
       {util::stringAt(event, {"series", "lastObservedTime"}), util::stringAt(event, {"eventTime"}),
        util::stringAt(event, {"deprecatedLastTimestamp"}), util::stringAt(event, {"metadata", "creationTimestamp"})}) {
    if (auto t = util::parseRFC3339(text)) {
      return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
    }
  }
  return std::nullopt;
}

// An absent field stays empty, but one that is not text fails the whole record, and the error
// names the first such field.
util::Result<EventRecord> readEvent(const json& obj) {
  EventRecord e;
  std::optional<util::Error> err;
  // Fill what can be read even when one field is wrong.
  auto read = [&](const json* value, std::string_view path, std::string& into) {
    if (!value) return;
    if (value->is_string()) {
      into = value->get<std::string>();
    } else if (!err) {
      err = util::errorf("{}: expected a string, got {}", path, value->type_name());
    }
  };
  read(util::fieldAt(obj, {"metadata", "name"}), "metadata.name", e.name);
  read(util::fieldAt(obj, {"reason"}), "reason", e.reason);
  read(util::fieldAt(obj, {"note"}), "note", e.note);
  read(util::fieldAt(obj, {"regarding", "uid"}), "regarding.uid", e.regardingUID);
  read(util::fieldAt(obj, {"type"}), "type", e.type);
  // An event without a series or an older client's count was seen once.
  e.count = util::integerAt(obj, {"series", "count"}).value_or(util::integerAt(obj, {"deprecatedCount"}).value_or(1));
  e.lastSeen = lastSeenOf(obj);
  if (err) return util::fail(*err);
  return e;
}

}  // namespace

// The group is compared too, since another API group may have a kind of the same name, and the
// slash keeps a longer group that begins alike from matching. An unknown kind fails the first
// test, so the empty optional is not dereferenced.
bool isResolvableFluxKind(const std::string& apiVersion, const std::string& kind) {
  auto fluxKind = flux::parseFluxKind(kind);
  // Any version of the kind's group: the object was read at the one the
  // cluster serves.
  return (fluxKind == flux::FluxKind::Kustomization || fluxKind == flux::FluxKind::HelmRelease) &&
         apiVersion.starts_with(std::string(flux::fluxResourceType(*fluxKind).group) + "/");
}

// The status is computed first, from the whole object. Every read from `object` has to come before
// it is moved into `kept`.
unstructuredNode::unstructuredNode(json object) : status_(computeResourceStatus(object)) {
  apiVersion_ = util::stringAt(object, {"apiVersion"});
  kind_ = util::stringAt(object, {"kind"});
  ns_ = util::stringAt(object, {"metadata", "namespace"});
  name_ = util::stringAt(object, {"metadata", "name"});
  uid_ = util::stringAt(object, {"metadata", "uid"});
  if (const json* owners = util::arrayAt(object, {"metadata", "ownerReferences"})) {
    for (const auto& ref : *owners) {
      std::string uid = util::stringAt(ref, {"uid"});
      if (!uid.empty()) ownerUIDs_.push_back(std::move(uid));
    }
  }
  if (kind_ == "Event" && apiVersion_.starts_with("events.k8s.io/")) event_ = readEvent(object);
  const bool flux = isResolvableFluxKind(apiVersion_, kind_);
  // Conditions are shown only beneath objects that are not ready.
  const bool showsConditions = !status_ || status_->status != kCurrent;
  // Here a ready object of another kind lets its JSON go and keeps only the short fields, which is
  // what keeps large namespaces affordable.
  if (!flux && !showsConditions) return;
  // The check comes first because erasing a key from something that is not an object throws.
  // managedFields is bulky bookkeeping that the inventory does not read.
  if (flux && util::objectAt(object, {"metadata"})) object["metadata"].erase("managedFields");
  auto kept = std::make_shared<const json>(std::move(object));
  if (showsConditions) {
    // The conditions are views into the JSON's texts, so they are read from the shared copy, and
    // object_ keeps that alive as long as the node.
    if (auto conditions = readConditions(*kept)) {
      conditions_ = std::move(*conditions);
      object_ = kept;
    }
  }
  if (flux) fluxObject_ = std::move(kept);
}

NodePtr makeNode(json object) { return std::make_shared<unstructuredNode>(std::move(object)); }

std::string statusLine::string() const { return identifier + "\t" + status + "\t" + reason + "\t" + message + "\t"; }

std::string unstructuredNode::Text(tree::Tree& holder) {
  std::string id = ns_.empty() ? kind_ + "/" + name_ : kind_ + "/" + ns_ + "/" + name_;
  id = util::neutralise(id);
  if (!status_) {
    return statusLine{id, "", "",
                      util::neutralise(fmt::format("Failed to compute object {} status: {}", namespacedName(),
                                                   status_.error().message()),
                                       {.keepLineFeeds = true})}
        .string();
  }
  // Rows are added only while the holder is empty: objects with children show those instead, and a
  // second call does not add the same rows again.
  if (status_->status != kCurrent && holder.Items().empty()) {
    if (!conditions_.empty()) {
      auto header = holder.Add(std::make_shared<headerNode>("Conditions"));
      // Each row shares object_, so its views stay valid even if it outlives this node.
      for (const auto& c : conditions_) header->Add(std::make_shared<conditionNode>(c, object_));
    }
    if (!events.empty()) {
      auto header = holder.Add(std::make_shared<headerNode>("Events"));
      for (const auto& e : events) header->Add(std::make_shared<eventNode>(e));
    }
  }
  std::string statusText = status_->status == kCurrent ? "Ready" : status_->status;
  return statusLine{id, statusText, "", util::neutralise(status_->message, {.keepLineFeeds = true})}.string();
}

std::string conditionNode::Text(tree::Tree&) {
  return statusLine{util::neutralise(c_.type), util::neutralise(c_.status), util::neutralise(c_.reason),
                    util::neutralise(c_.message, {.keepLineFeeds = true})}
      .string();
}

std::string eventNode::Text(tree::Tree&) {
  return statusLine{util::neutralise(e_.name), "", util::neutralise(e_.reason),
                    util::neutralise(e_.note, {.keepLineFeeds = true})}
      .string();
}

// The text is not neutralised here; a header built from cluster text would have to be neutralised
// by its maker.
std::string headerNode::Text(tree::Tree&) { return statusLine{"┬┄┄[" + text_ + "]", "", "", ""}.string(); }

}  // namespace quarnctl::inventory
