// The rows of the inventory table: cluster objects, and beneath objects that
// are not ready their status conditions and events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inventory/status.h"
#include "tree/tree.h"
#include "util/error.h"

namespace quarnctl::inventory {

// The fields of an events.k8s.io/v1 Event that the inventory shows, and
// those the why chain picks the latest Warnings by.
struct EventRecord {
  std::string name;
  std::string reason;
  std::string note;
  std::string regardingUID;
  std::string type{};      // "Normal" or "Warning"
  std::int64_t count = 1;  // of the series it sums up
  // The most precise time it carries; nullopt when it carries none.
  std::optional<std::chrono::system_clock::time_point> lastSeen{};
};

class unstructuredNode;
using NodePtr = std::shared_ptr<unstructuredNode>;

// One cluster object in the inventory tree. Nodes are shared between the
// index of fetched objects, their owners' `owned` lists and the tree.
//
// Namespaces can hold tens of thousands of objects, so a node keeps only
// what the inventory reads: identity, owner references, the status result
// (computed once, when the object is taken in), the conditions of objects
// that are not ready, and the whole object only for the Flux kinds whose
// own inventory is resolved.
class unstructuredNode : public tree::Node {
 public:
  explicit unstructuredNode(nlohmann::json object);

  const std::string& apiVersion() const { return apiVersion_; }
  const std::string& kind() const { return kind_; }
  const std::string& namespace_() const { return ns_; }
  const std::string& name() const { return name_; }
  const std::string& uid() const { return uid_; }
  const std::vector<std::string>& ownerUIDs() const { return ownerUIDs_; }
  // "namespace/name" for messages ("/name" when cluster-scoped).
  std::string namespacedName() const { return ns_ + "/" + name_; }
  // The object itself, kept for Kustomizations and HelmReleases only.
  const std::shared_ptr<const nlohmann::json>& fluxObject() const { return fluxObject_; }
  // For events.k8s.io Events: the record, or why it could not be read.
  const std::optional<util::Result<EventRecord>>& event() const { return event_; }
  const util::Result<StatusResult>& status() const { return status_; }
  // The status conditions, read only for objects that are not ready.
  const std::vector<Condition>& conditions() const { return conditions_; }
  // What the summaries single out: not Current, or of a status that could
  // not be computed.
  bool notCurrent() const { return !status_ || status_->status != kCurrent; }

  std::string Text(tree::Tree& holder) override;

  std::vector<NodePtr> owned;
  std::vector<EventRecord> events;
  // Set by markResources: whether the printer shows the node.
  bool shown = false;

 private:
  std::string apiVersion_, kind_, ns_, name_, uid_;
  std::vector<std::string> ownerUIDs_;
  util::Result<StatusResult> status_;
  std::vector<Condition> conditions_;
  // What the conditions' texts view: the object, kept when it has conditions
  // to show or is a Flux object.
  std::shared_ptr<const nlohmann::json> object_;
  std::shared_ptr<const nlohmann::json> fluxObject_;
  std::optional<util::Result<EventRecord>> event_;
};

NodePtr makeNode(nlohmann::json object);

// Whether the object's own inventory is resolved: a Kustomization or a
// HelmRelease of Flux's groups, at whichever version it was read.
bool isResolvableFluxKind(const std::string& apiVersion, const std::string& kind);

// The four columns of a row; each is followed by a tab, the last included.
struct statusLine {
  std::string identifier, status, reason, message;
  std::string string() const;
};

class conditionNode : public tree::Node {
 public:
  // `source` holds the texts the condition views.
  conditionNode(Condition c, std::shared_ptr<const nlohmann::json> source) : c_(c), source_(std::move(source)) {}
  std::string Text(tree::Tree&) override;

 private:
  Condition c_;
  std::shared_ptr<const nlohmann::json> source_;
};

class eventNode : public tree::Node {
 public:
  explicit eventNode(EventRecord e) : e_(std::move(e)) {}
  std::string Text(tree::Tree&) override;

 private:
  EventRecord e_;
};

class headerNode : public tree::Node {
 public:
  explicit headerNode(std::string text) : text_(std::move(text)) {}
  std::string Text(tree::Tree&) override;

 private:
  std::string text_;
};

}  // namespace quarnctl::inventory
