#include "flux/flux_text_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "util/json_reader.h"

namespace quarnctl::flux {

namespace {

using util::JsonKind;

// Flux objects nest a dozen levels at most; deeper text goes the slow way.
constexpr size_t kQuickDepth = 64;

// The texts the record keeps as strings of its own, copied once the pass
// is over (they may view the record's buffer until then).
struct OwnTexts {
  std::string_view kind, name, ns, lastHandledReconcileAt;
};

template <size_t N>
using Names = std::array<std::string_view, N>;

// One pass over the text. Every reader answers false to leave the object to
// the tree decoder: a value of another type than the one read (null reads as
// absent, as there), a member read twice in one object (the tree keeps the
// last, and what the first said must not count).
class Pass {
 public:
  Pass(std::string_view text, std::string& texts) : r_(text, kQuickDepth), texts_(texts) {}

  // The kind comes first in what servers send (and in every text the
  // program keeps); the fields read of spec and status depend on it, so an
  // object that names its kind later is left to the tree decoder.
  bool run(FluxRecord& rec, OwnTexts& own) {
    static constexpr Names<5> kRoot{"kind", "apiVersion", "metadata", "spec", "status"};
    if (r_.peek() != JsonKind::Object) return false;
    std::optional<FluxKind> kind;
    bool ok = object(kRoot, [&](size_t i) {
      switch (i) {
        case 0:
          if (!text(own.kind)) return false;
          kind = parseFluxKind(own.kind);
          return kind.has_value();
        case 1: return text(rec.apiVersion);
        case 2: return metadata(rec, own);
        case 3: return kind && spec(*kind, rec);
        default: return kind && status(*kind, rec, own);
      }
    });
    if (!ok || !kind || !r_.finish()) return false;
    rec.fluxKind = *kind;
    return true;
  }

  // The bytes of escaped strings, which the record's buffer must hold.
  size_t escapedBytes() const { return escapedBytes_; }
  // Whether some did not fit the buffer: the pass is to be run again with
  // room for escapedBytes().
  bool shortOfRoom() const { return short_; }

 private:
  bool metadata(FluxRecord& rec, OwnTexts& own) {
    static constexpr Names<7> kMetadata{"name",       "namespace",  "uid", "resourceVersion", "creationTimestamp",
                                        "generation", "annotations"};
    return object(kMetadata, [&](size_t i) {
      switch (i) {
        case 0: return text(own.name);
        case 1: return text(own.ns);
        case 2: return text(rec.uid);
        case 3: return text(rec.resourceVersion);
        case 4: return text(rec.creationTimestamp);
        case 5: return integer(rec.generation);
        default: return annotations(rec.annotations);
      }
    });
  }

  // Members that the kind does not read are passed over, whatever they hold
  // (a HelmChart's spec.chart is a name, a HelmRelease's an object).
  bool spec(FluxKind kind, FluxRecord& rec) {
    static constexpr Names<8> kSpec{"suspend",  "dependsOn", "sourceRef", "chart",
                                    "chartRef", "type",      "install",   "upgrade"};
    static constexpr Names<1> kAction{"strategy"};
    static constexpr Names<1> kStrategy{"name"};
    static constexpr Names<1> kChart{"spec"};
    static constexpr Names<1> kChartSpec{"sourceRef"};
    static constexpr Names<1> kChartSource{"namespace"};
    const bool release = kind == FluxKind::HelmRelease;
    return object(kSpec, [&](size_t i) {
      switch (i) {
        case 0: return boolean(rec.suspend);
        case 1: return kind == FluxKind::Kustomization || release ? dependsOn(rec.dependsOn) : r_.skip();
        case 2:
          if (kind == FluxKind::Kustomization) return reference(rec.sourceRef, true);
          return kind == FluxKind::HelmChart ? reference(rec.sourceRef, false) : r_.skip();
        case 3:
          if (!release) return r_.skip();
          return object(kChart, [&](size_t) {
            return object(kChartSpec, [&](size_t) {
              return object(kChartSource, [&](size_t) { return text(rec.chartSourceNamespace); });
            });
          });
        case 4: return release ? reference(rec.chartRef, true) : r_.skip();
        case 5: return kind == FluxKind::HelmRepository ? text(rec.type) : r_.skip();
        default:
          if (!release) return r_.skip();
          return object(kAction, [&](size_t) {
            return object(kStrategy, [&](size_t) { return text(i == 6 ? rec.installStrategy : rec.upgradeStrategy); });
          });
      }
    });
  }

  bool status(FluxKind kind, FluxRecord& rec, OwnTexts& own) {
    static constexpr Names<9> kStatus{"observedGeneration",
                                      "lastHandledReconcileAt",
                                      "conditions",
                                      "lastAttemptedRevision",
                                      "lastAppliedRevision",
                                      "lastAppliedOriginRevision",
                                      "helmChart",
                                      "observedSourceArtifactRevision",
                                      "artifact"};
    static constexpr Names<2> kArtifact{"revision", "metadata"};
    static constexpr Names<1> kArtifactMetadata{"org.opencontainers.image.revision"};
    const bool kustomization = kind == FluxKind::Kustomization, release = kind == FluxKind::HelmRelease;
    auto textIf = [&](bool read, std::string_view& out) { return read ? text(out) : r_.skip(); };
    return object(kStatus, [&](size_t i) {
      switch (i) {
        case 0: return integer(rec.observedGeneration);
        case 1: return text(own.lastHandledReconcileAt);
        case 2: return conditions(rec.conditions);
        case 3: return textIf(kustomization || release, rec.lastAttemptedRevision);
        case 4: return textIf(kustomization, rec.lastAppliedRevision);
        case 5: return textIf(kustomization, rec.lastAppliedOriginRevision);
        case 6: return textIf(release, rec.helmChart);
        case 7: return textIf(kind == FluxKind::HelmChart, rec.observedSourceArtifactRevision);
        default:
          if (kustomization || release) return r_.skip();
          return object(kArtifact, [&](size_t j) {
            if (j == 0) return text(rec.artifactRevision);
            if (kind != FluxKind::OCIRepository) return r_.skip();
            return object(kArtifactMetadata, [&](size_t) { return text(rec.artifactOriginRevision); });
          });
      }
    });
  }

  // A HelmChart's reference has no namespace of its own: `withNamespace` false.
  bool reference(NamespacedReference& out, bool withNamespace) {
    static constexpr Names<3> kReference{"kind", "name", "namespace"};
    return object(kReference, [&](size_t i) {
      if (i == 2 && !withNamespace) return r_.skip();
      return text(i == 0 ? out.kind : i == 1 ? out.name : out.ns);
    });
  }

  bool dependsOn(std::vector<NamespacedReference>& out) {
    static constexpr Names<3> kDependency{"kind", "name", "namespace"};
    return array([&] {
      // A null entry is a dependency without a name, as the tree decoder has it.
      NamespacedReference& ref = out.emplace_back();
      if (r_.peek() == JsonKind::Null) return r_.readNull();
      if (r_.peek() != JsonKind::Object) return false;
      return object(kDependency, [&](size_t i) { return text(i == 0 ? ref.kind : i == 1 ? ref.name : ref.ns); });
    });
  }

  bool conditions(std::vector<Condition>& out) {
    static constexpr Names<6> kCondition{"type",   "status", "observedGeneration", "lastTransitionTime",
                                         "reason", "message"};
    return array([&] {
      if (r_.peek() == JsonKind::Null) return r_.readNull();
      if (r_.peek() != JsonKind::Object) return false;
      Condition& c = out.emplace_back();
      return object(kCondition, [&](size_t i) {
        switch (i) {
          case 0: return text(c.type);
          case 1: return text(c.status);
          case 2: return integer(c.observedGeneration);
          case 3: return text(c.lastTransitionTime);
          case 4: return text(c.reason);
          default: return text(c.message);
        }
      });
    });
  }

  // Kept sorted by key, as the view needs; null values are left out.
  bool annotations(StringMapView& out) {
    if (r_.peek() == JsonKind::Null) return r_.readNull();
    if (r_.peek() != JsonKind::Object) return false;
    std::vector<StringMapView::value_type> entries;
    r_.beginObject();
    for (std::string_view key; r_.nextMember(key);) {
      auto& entry = entries.emplace_back();
      keep(key, entry.first);
      // A null value stays a view of nothing (the text's views are never
      // that), so that a key given twice is caught whatever its values.
      if (r_.peek() == JsonKind::Null) {
        if (!r_.readNull()) return false;
      } else if (!text(entry.second)) {
        return false;
      }
    }
    if (r_.failed()) return false;
    // Short of room, the escaped keys view nothing yet: the next pass checks.
    if (short_) return true;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto repeated = std::adjacent_find(entries.begin(), entries.end(),
                                       [](const auto& a, const auto& b) { return a.first == b.first; });
    if (repeated != entries.end()) return false;
    std::erase_if(entries, [](const auto& e) { return e.second.data() == nullptr; });
    out = StringMapView(std::move(entries));
    return true;
  }

  // An object (null reads as absent), each member named in `names` handed to
  // `member` by its index there; other members are checked and passed over.
  template <size_t N, class Member>
  bool object(const Names<N>& names, Member&& member) {
    static_assert(N <= 32);
    JsonKind kind = r_.peek();
    if (kind == JsonKind::Null) return r_.readNull();
    if (kind != JsonKind::Object) return false;
    r_.beginObject();
    std::uint32_t seen = 0;
    for (std::string_view key; r_.nextMember(key);) {
      size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
      if (i == N) {
        if (!r_.skip()) return false;
        continue;
      }
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      if (!member(i)) return false;
    }
    return !r_.failed();
  }

  // An array (null reads as absent), each entry read by `entry`.
  template <class Entry>
  bool array(Entry&& entry) {
    JsonKind kind = r_.peek();
    if (kind == JsonKind::Null) return r_.readNull();
    if (kind != JsonKind::Array) return false;
    r_.beginArray();
    while (r_.nextEntry()) {
      if (!entry()) return false;
    }
    return !r_.failed();
  }

  bool text(std::string_view& out) {
    JsonKind kind = r_.peek();
    if (kind == JsonKind::Null) return r_.readNull();
    if (kind != JsonKind::String) return false;
    std::string_view value;
    if (!r_.readString(value)) return false;
    keep(value, out);
    return true;
  }

  // A string just read: unescaped, it is a view of the text already; escaped,
  // it is copied to the record's buffer, which never grows beyond the room
  // made for it (so the views into it stay valid).
  void keep(std::string_view value, std::string_view& out) {
    if (!r_.lastStringEscaped()) {
      out = value;
      return;
    }
    escapedBytes_ += value.size();
    if (texts_.capacity() - texts_.size() < value.size()) {
      short_ = true;
      out = {};
      return;
    }
    size_t at = texts_.size();
    texts_ += value;
    out = std::string_view(texts_).substr(at, value.size());
  }

  bool integer(std::int64_t& out) {
    JsonKind kind = r_.peek();
    if (kind == JsonKind::Null) return r_.readNull();
    if (kind != JsonKind::Number) return false;
    std::string_view number;
    if (!r_.readNumber(number)) return false;
    auto value = util::jsonInt64(number);
    if (!value) return false;
    out = *value;
    return true;
  }

  bool boolean(bool& out) {
    JsonKind kind = r_.peek();
    if (kind == JsonKind::Null) return r_.readNull();
    return kind == JsonKind::Bool && r_.readBool(out);
  }

  util::JsonReader r_;
  std::string& texts_;
  size_t escapedBytes_ = 0;
  bool short_ = false;
};

}  // namespace

std::shared_ptr<const FluxRecord> quickFluxRecord(std::shared_ptr<const std::string> text) {
  if (!text) return nullptr;
  // Escaped strings are rare: the first pass makes no room for them, and
  // when it meets some, a second one runs with exactly the room they need.
  size_t room = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto record = std::make_shared<FluxRecord>();
    record->texts.reserve(room);
    Pass pass(*text, record->texts);
    OwnTexts own;
    if (!pass.run(*record, own)) return nullptr;
    if (pass.shortOfRoom()) {
      room = pass.escapedBytes();
      continue;
    }
    record->kind = own.kind;
    record->name = own.name;
    record->ns = own.ns;
    record->lastHandledReconcileAt = own.lastHandledReconcileAt;
    record->json = std::move(text);
    return record;
  }
  return nullptr;
}

}  // namespace quarnctl::flux
