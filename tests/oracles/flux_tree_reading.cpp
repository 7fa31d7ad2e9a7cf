/*
 * Builds a FluxRecord by walking a parsed JSON tree, and compares two such records by value.
 * treeFluxRecord reads through one FieldReader and passes nested objects down as pointers; null
 * stands for an absent or unusable one, so the fields below it keep their defaults. View fields
 * are filled in two stages: a read queues the text with the address of its view, and bindTexts
 * finally copies the texts into the record's buffer and points the views there. Until then no
 * destination may move.
 */
#include "oracles/flux_tree_reading.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "util/json_fields.h"

namespace quarnctl::oracles {

using namespace quarnctl::flux;
using nlohmann::json;

namespace {

// Reads typed fields out of the generic object, with util's rules of what
// each JSON type is. A field of the wrong type is left at its zero value and
// noted; decoding goes on with the rest, so that the caller can log the
// problem and still use what was readable.
class FieldReader {
 public:
  // The member `key` of `parent` when it is present, not null and of `type`;
  // a member of another type is noted. A parent that is not an object has no
  // members (its own type was noted already).
  const json* typed(const json* parent, const char* key, std::string_view path, util::JsonType type) {
    if (parent == nullptr || !parent->is_object()) return nullptr;
    auto found = util::checkedAt(*parent, {key}, type);
    if (!found) {
      note(path, type, *found.error().found);
      return nullptr;
    }
    return *found;
  }

  const json* object(const json* parent, const char* key, std::string_view path) {
    return typed(parent, key, path, util::JsonType::Object);
  }

  const json* array(const json* parent, const char* key, std::string_view path) {
    return typed(parent, key, path, util::JsonType::Array);
  }

  // On a missing or mistyped member out keeps what it held, so the caller's initial value serves
  // as the default.
  void text(const json* parent, const char* key, std::string_view path, std::string& out) {
    if (const json* v = typed(parent, key, path, util::JsonType::String)) out = v->get_ref<const std::string&>();
  }

  // A text kept in the record's shared buffer: the view is bound once all
  // texts are known (bindTexts), so that the buffer is allocated exactly once.
  void text(const json* parent, const char* key, std::string_view path, std::string_view& out) {
    std::string value;
    // value starts empty, so missing, mistyped and empty texts look alike to keep(), and none of
    // them is queued.
    text(parent, key, path, value);
    keep(std::move(value), out);
  }

  // Takes over the text and remembers where its view is. The address of out must stay valid until
  // bindTexts writes through it. An empty text is dropped, which leaves the view as it was and
  // takes no room in the buffer.
  void keep(std::string value, std::string_view& out) {
    if (!value.empty()) pending_.push_back({&out, std::move(value)});
  }

  // Sums the sizes first, then appends, so no append reallocates the buffer and the views already
  // set keep pointing into it. The buffer must come in empty, since the reserve counts only the
  // pending texts, and must not grow or move afterwards. With "ab" and "cde" pending, room for 5
  // bytes is reserved and the views start at offsets 0 and 2.
  void bindTexts(std::string& buffer) {
    size_t total = 0;
    for (const auto& p : pending_) total += p.second.size();
    buffer.reserve(total);
    for (auto& [view, value] : pending_) {
      size_t offset = buffer.size();
      buffer += value;
      *view = std::string_view(buffer.data() + offset, value.size());
    }
    pending_.clear();
  }

  void boolean(const json* parent, const char* key, std::string_view path, bool& out) {
    if (const json* v = typed(parent, key, path, util::JsonType::Bool)) out = v->get<bool>();
  }

  void integer(const json* parent, const char* key, std::string_view path, std::int64_t& out) {
    if (const json* v = typed(parent, key, path, util::JsonType::Integer)) out = util::int64Of(*v);
  }

  // A null value drops its key silently, while any other non-string is noted under a path with the
  // key in brackets, such as metadata.annotations[a], and the remaining entries are still read.
  void stringMap(const json* parent, const char* key, std::string_view path, StringMap& out) {
    const json* v = object(parent, key, path);
    if (v == nullptr) return;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_string()) {
        out.emplace(it.key(), it->get_ref<const std::string&>());
      } else if (!it->is_null()) {
        note(fmt::format("{}[{}]", path, it.key()), util::JsonType::String, *it);
      }
    }
  }

  // The object's members are already sorted by key, which the view needs.
  void stringMap(const json* parent, const char* key, std::string_view path, StringMapView& out) {
    const json* v = object(parent, key, path);
    if (v == nullptr) return;
    std::vector<StringMapView::value_type> entries;
    // Room for every member up front: keep() stores the addresses of both halves of an entry, and
    // a reallocation would leave them dangling.
    entries.reserve(v->size());
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_string()) {
        auto& entry = entries.emplace_back();
        keep(it.key(), entry.first);
        keep(it->get_ref<const std::string&>(), entry.second);
      } else if (!it->is_null()) {
        note(fmt::format("{}[{}]", path, it.key()), util::JsonType::String, *it);
      }
    }
    // Moving keeps the entries where they are, so the pending views stay bound.
    out = StringMapView(std::move(entries));
  }

  void reference(const json* parent, const char* key, std::string_view path, NamespacedReference& out) {
    const json* ref = object(parent, key, path);
    text(ref, "kind", fmt::format("{}.kind", path), out.kind);
    text(ref, "name", fmt::format("{}.name", path), out.name);
    text(ref, "namespace", fmt::format("{}.namespace", path), out.ns);
  }

  // A null entry becomes an empty reference, whereas an entry of another wrong type is noted and
  // left out. [null, 5, {"name": "a"}] thus gives two references, an empty one and one named a,
  // plus a note for spec.dependsOn[1]. Paths carry the index in the JSON list, not the one in out.
  void dependsOn(const json* spec, std::vector<NamespacedReference>& out) {
    const json* list = array(spec, "dependsOn", "spec.dependsOn");
    if (list == nullptr) return;
    out.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      std::string path = fmt::format("spec.dependsOn[{}]", i);
      const json& entry = (*list)[i];
      if (entry.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!entry.is_object()) {
        note(path, util::JsonType::Object, entry);
        continue;
      }
      // Filled in place: the views are bound to the entry's final address
      // (the list was reserved, so it never moves).
      NamespacedReference& ref = out.emplace_back();
      text(&entry, "kind", path + ".kind", ref.kind);
      text(&entry, "name", path + ".name", ref.name);
      text(&entry, "namespace", path + ".namespace", ref.ns);
    }
  }

  // Unlike in dependsOn, a null entry adds nothing here. [null, {"type": "Ready"}] gives one
  // condition, and a problem inside it is reported under status.conditions[1].
  void conditions(const json* status, std::vector<Condition>& out) {
    const json* list = array(status, "conditions", "status.conditions");
    if (list == nullptr) return;
    // Keeps each Condition at its address while any view in it waits for bindTexts, which holds
    // only if out comes in empty.
    out.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      std::string path = fmt::format("status.conditions[{}]", i);
      const json& entry = (*list)[i];
      if (!entry.is_object()) {
        if (!entry.is_null()) note(path, util::JsonType::Object, entry);
        continue;
      }
      Condition& c = out.emplace_back();
      text(&entry, "type", path + ".type", c.type);
      text(&entry, "status", path + ".status", c.status);
      integer(&entry, "observedGeneration", path + ".observedGeneration", c.observedGeneration);
      text(&entry, "lastTransitionTime", path + ".lastTransitionTime", c.lastTransitionTime);
      text(&entry, "reason", path + ".reason", c.reason);
      text(&entry, "message", path + ".message", c.message);
    }
  }

  void note(std::string_view path, util::JsonType expected, const json& got) {
    problems_.push_back(fmt::format("{}: expected {}, got {}", path, util::describe(expected), got.type_name()));
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::vector<std::string> problems_;
  std::vector<std::pair<std::string_view*, std::string>> pending_;
};

}  // namespace

// Compares contents, not where the texts are stored. A field counts only if it is named in one of
// the ties or in the return expression, so a field added to the record is ignored here until it is
// listed.
bool sameRecordFields(const flux::FluxRecord& a, const flux::FluxRecord& b) {
  auto ref = [](const NamespacedReference& r) { return std::tie(r.kind, r.name, r.ns); };
  auto sameRefs = [&](const std::vector<NamespacedReference>& x, const std::vector<NamespacedReference>& y) {
    // The four-iterator form also fails on different lengths, and it pairs entries by position, so
    // the same references in another order are not equal.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [&](const auto& l, const auto& r) { return ref(l) == ref(r); });
  };
  auto condition = [](const Condition& c) {
    return std::tie(c.type, c.status, c.observedGeneration, c.lastTransitionTime, c.reason, c.message);
  };
  auto sameConditions = [&](const std::vector<Condition>& x, const std::vector<Condition>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [&](const auto& l, const auto& r) { return condition(l) == condition(r); });
  };
  auto fields = [](const FluxRecord& r) {
    return std::tie(r.fluxKind, r.suspend, r.generation, r.observedGeneration, r.kind, r.name, r.ns,
                    r.lastHandledReconcileAt, r.apiVersion, r.uid, r.resourceVersion, r.creationTimestamp,
                    r.chartSourceNamespace, r.type, r.artifactRevision, r.artifactOriginRevision,
                    r.lastAttemptedRevision, r.lastAppliedRevision, r.lastAppliedOriginRevision,
                    r.observedSourceArtifactRevision, r.helmChart);
  };
  return fields(a) == fields(b) && ref(a.sourceRef) == ref(b.sourceRef) && ref(a.chartRef) == ref(b.chartRef) &&
         sameRefs(a.dependsOn, b.dependsOn) && sameConditions(a.conditions, b.conditions) &&
         std::equal(a.annotations.begin(), a.annotations.end(), b.annotations.begin(), b.annotations.end());
}

// The caller's kind picks which spec and status fields are read; the object's own kind is stored
// as text and not checked against it.
TreeRecord treeFluxRecord(flux::FluxKind kind, const json& object) {
  auto record = std::make_shared<FluxRecord>();
  record->fluxKind = kind;
  FieldReader rd;
  const json* root = nullptr;
  // A null object gives a record of defaults, apart from fluxKind, with no problem noted. Any
  // other non-object gives the same record with a single note, since reads from a null parent are
  // silent.
  if (object.is_object()) {
    root = &object;
  } else if (!object.is_null()) {
    rd.note("object", util::JsonType::Object, object);
  }

  rd.text(root, "kind", "kind", record->kind);
  rd.text(root, "apiVersion", "apiVersion", record->apiVersion);

  const json* meta = rd.object(root, "metadata", "metadata");
  rd.text(meta, "name", "metadata.name", record->name);
  rd.text(meta, "namespace", "metadata.namespace", record->ns);
  rd.text(meta, "uid", "metadata.uid", record->uid);
  rd.text(meta, "resourceVersion", "metadata.resourceVersion", record->resourceVersion);
  rd.text(meta, "creationTimestamp", "metadata.creationTimestamp", record->creationTimestamp);
  rd.integer(meta, "generation", "metadata.generation", record->generation);
  rd.stringMap(meta, "annotations", "metadata.annotations", record->annotations);

  const json* spec = rd.object(root, "spec", "spec");
  rd.boolean(spec, "suspend", "spec.suspend", record->suspend);
  switch (kind) {
    case FluxKind::Kustomization:
      rd.dependsOn(spec, record->dependsOn);
      rd.reference(spec, "sourceRef", "spec.sourceRef", record->sourceRef);
      break;
    case FluxKind::HelmRelease: {
      rd.dependsOn(spec, record->dependsOn);
      const json* chart = rd.object(spec, "chart", "spec.chart");
      const json* chartSpec = rd.object(chart, "spec", "spec.chart.spec");
      const json* source = rd.object(chartSpec, "sourceRef", "spec.chart.spec.sourceRef");
      // Only the namespace is taken from the chart's source. A gap anywhere along
      // spec.chart.spec.sourceRef makes source null and leaves chartSourceNamespace as it was.
      rd.text(source, "namespace", "spec.chart.spec.sourceRef.namespace", record->chartSourceNamespace);
      rd.reference(spec, "chartRef", "spec.chartRef", record->chartRef);
      // Pairs each action with the member that receives its strategy name, so for upgrade the loop
      // reads spec.upgrade.strategy.name into upgradeStrategy.
      for (auto [action, out] :
           {std::pair{"install", &record->installStrategy}, {"upgrade", &record->upgradeStrategy}}) {
        std::string path = fmt::format("spec.{}", action);
        const json* strategy = rd.object(rd.object(spec, action, path), "strategy", path + ".strategy");
        rd.text(strategy, "name", path + ".strategy.name", *out);
      }
      break;
    }
    // The namespace is not read for this kind, so sourceRef.ns stays empty even when the object
    // has one.
    case FluxKind::HelmChart: {
      const json* source = rd.object(spec, "sourceRef", "spec.sourceRef");
      rd.text(source, "kind", "spec.sourceRef.kind", record->sourceRef.kind);
      rd.text(source, "name", "spec.sourceRef.name", record->sourceRef.name);
      break;
    }
    case FluxKind::HelmRepository: rd.text(spec, "type", "spec.type", record->type); break;
    case FluxKind::GitRepository:
    case FluxKind::OCIRepository:
    case FluxKind::Bucket:
    case FluxKind::ExternalArtifact: break;
  }

  const json* status = rd.object(root, "status", "status");
  rd.integer(status, "observedGeneration", "status.observedGeneration", record->observedGeneration);
  rd.text(status, "lastHandledReconcileAt", "status.lastHandledReconcileAt", record->lastHandledReconcileAt);
  rd.conditions(status, record->conditions);
  switch (kind) {
    case FluxKind::Kustomization:
      rd.text(status, "lastAttemptedRevision", "status.lastAttemptedRevision", record->lastAttemptedRevision);
      rd.text(status, "lastAppliedRevision", "status.lastAppliedRevision", record->lastAppliedRevision);
      rd.text(status, "lastAppliedOriginRevision", "status.lastAppliedOriginRevision",
              record->lastAppliedOriginRevision);
      break;
    case FluxKind::HelmRelease:
      rd.text(status, "lastAttemptedRevision", "status.lastAttemptedRevision", record->lastAttemptedRevision);
      rd.text(status, "helmChart", "status.helmChart", record->helmChart);
      break;
    case FluxKind::HelmChart:
      rd.text(status, "observedSourceArtifactRevision", "status.observedSourceArtifactRevision",
              record->observedSourceArtifactRevision);
      [[fallthrough]];
    case FluxKind::GitRepository:
    case FluxKind::HelmRepository:
    case FluxKind::OCIRepository:
    case FluxKind::Bucket:
    case FluxKind::ExternalArtifact: {
      const json* artifact = rd.object(status, "artifact", "status.artifact");
      rd.text(artifact, "revision", "status.artifact.revision", record->artifactRevision);
      if (kind == FluxKind::OCIRepository) {
        const json* metadata = rd.object(artifact, "metadata", "status.artifact.metadata");
        // The dotted name is one member key, not a path through nested objects.
        rd.text(metadata, "org.opencontainers.image.revision",
                "status.artifact.metadata[org.opencontainers.image.revision]", record->artifactOriginRevision);
      }
      break;
    }
  }

  // Must follow the last read: a text queued after it would never reach its view. By now the
  // vectors are complete, so the addresses queued from them are final.
  rd.bindTexts(record->texts);
  // Only the shared pointer moves; the record stays put, and so do its text buffer and the views
  // into it.
  return TreeRecord{std::move(record), rd.problems()};
}

}  // namespace quarnctl::oracles
