/*
 * Judges whether the objects of the graph have applied an expected revision, and puts the verdict
 * into words. Each Judge call takes a snapshot of the graph and makes one Judgement over it: the
 * sources are read first, then the objects that draw from them, and both together give a single
 * GateState. Between calls the gate keeps the names of the sources that have held the revision,
 * which is how a source that moved on is recognised, and the last verdict. The describing
 * functions work from a verdict alone and neutralise the names, revisions and messages they print.
 */
#include "cli/revision_gate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "flux/flux_reading.h"
#include "flux/qualified_name.h"
#include "graph/dependency_graph.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

using flux::FluxKind;
using flux::FluxObject;
using flux::FluxObjectPtr;

namespace {

// The graph's objects in list order, and found by qualified name. The names
// view the nodes of a snapshot of the graph, which the caller keeps.
struct GraphObjects {
  std::vector<std::pair<std::string_view, FluxObjectPtr>> list;
  // The raw pointers stay valid because list holds a shared pointer to each object; moving the
  // struct moves the vector's buffer, not the objects.
  std::unordered_map<std::string_view, const FluxObject*> byName;
};
using TreeNames = std::unordered_set<std::string_view>;

// Where a source is at, as far as the gate reads it.
bool holds(const FluxObject& source, const flux::ExpectedRevision& expected) {
  // An OCIRepository's own revision is that of its artifact, so a pushed commit may be found only
  // in the origin revision.
  return expected.Matches(source.GetArtifactRevision()) ||
         (source.GetFluxKind() == FluxKind::OCIRepository && expected.Matches(source.GetArtifactOriginRevision()));
}

// The sources a pushed revision arrives through. HelmRepository and
// HelmChart serve charts, not pushes.
bool gatesSources(FluxKind kind) {
  return kind == FluxKind::GitRepository || kind == FluxKind::OCIRepository || kind == FluxKind::Bucket ||
         kind == FluxKind::ExternalArtifact;
}

// One pass over the graph: which sources hold the revision, which objects
// draw from them, and where each of those objects is at.
class Judgement {
 public:
  // Keeps references to the expected revision and to the gate's set of held sources, so it must
  // not outlive the gate. It is built for a single run, which changes that set.
  Judgement(const flux::ExpectedRevision& expected, GraphObjects objects, std::set<std::string, std::less<>>& held)
      : expected_(expected), objects_(std::move(objects)), held_(held) {}

  GateVerdict run(const TreeNames* tree) {
    GateVerdict verdict;
    // Must come first: the tests below for gated objects and attempts read held_ and revisions_,
    // which this fills.
    collectSources(verdict);
    std::vector<FluxObjectPtr> gated;
    for (const auto& [name, object] : objects_.list) {
      if (tree != nullptr && !tree->contains(name)) continue;
      if (drawsFromGatedSource(*object)) {
        gated.push_back(object);
        verdict.gated.emplace(name);
      }
    }
    // held_ covers the whole graph, so with a target a source elsewhere may hold the revision
    // while nothing in the tree draws from it. That still counts as waiting for a source. Without
    // a tree, one held source is enough, even when no object draws from it.
    bool sourceInTree =
        tree == nullptr || std::ranges::any_of(held_, [&](const std::string& s) { return tree->contains(s); });
    if (held_.empty() || (gated.empty() && !sourceInTree)) {
      verdict.state = GateState::WaitingForSource;
      return verdict;
    }
    for (const auto& object : gated) {
      // A failure counts only if the object attempted the expected revision; one left over from an
      // earlier revision keeps the object pending instead. The first failure in list order ends
      // the judgement, so it takes precedence over Superseded, and pending then holds only the
      // objects looked at before it.
      if (attempted(*object)) {
        if (auto reading = flux::phaseOf(*object); flux::endsAttempt(reading)) {
          verdict.state = GateState::Failed;
          verdict.object = object->DisplayName();
          verdict.qualifiedObject = object->QualifiedName();
          verdict.reason = std::string(reading.reason);
          verdict.message = std::string(reading.message);
          return verdict;
        }
      }
      if (!applied(*object)) verdict.pending.push_back(pendingOf(*object));
    }
    if (!moved_.empty()) {
      verdict.state = GateState::Superseded;
      // If several sources moved on, the first in list order is the one reported.
      verdict.object = moved_.front().first;
      verdict.revision = moved_.front().second;
    } else {
      verdict.state = verdict.pending.empty() ? GateState::Done : GateState::Waiting;
    }
    return verdict;
  }

 private:
  // Adds the sources now at the revision to held_ and leaves in it those that have since moved on,
  // so their objects stay gated. A held source whose artifact revision is empty is not taken as
  // moved.
  void collectSources(GateVerdict& verdict) {
    for (const auto& [name, object] : objects_.list) {
      if (!gatesSources(object->GetFluxKind())) continue;
      if (holds(*object, expected_)) {
        held_.emplace(name);
        revisions_.insert(std::string(object->GetArtifactRevision()));
      } else if (held_.contains(name) && !object->GetArtifactRevision().empty()) {
        moved_.emplace_back(object->DisplayName(), std::string(object->GetArtifactRevision()));
      }
    }
    // A source that held the revision and is gone no longer gates anything.
    std::erase_if(held_, [&](const std::string& name) { return !objects_.byName.contains(name); });
    // at() cannot throw here, since names without an object were erased just above.
    for (const auto& name : held_) verdict.sources.push_back(objects_.byName.at(name)->DisplayName());
  }

  // A revision that stands for the expected one: it matches, or it is what
  // a source holding the expected one serves (an OCI digest whose origin
  // is the expected commit).
  bool atRevision(std::string_view revision) const {
    // The check for empty matters because a source can match by its origin while its own artifact
    // revision is empty, which puts an empty string in revisions_. Without it, an object that
    // reports no revision would pass.
    return expected_.Matches(revision) || (!revision.empty() && revisions_.contains(revision));
  }

  // Gives null for a name that is not in the graph, such as a chart not yet created, so callers
  // must check.
  const FluxObject* find(std::string_view name) const {
    auto it = objects_.byName.find(name);
    return it == objects_.byName.end() ? nullptr : it->second;
  }

  // What a release takes its chart from: a HelmChart, or a source it names
  // directly through chartRef.
  const FluxObject* chartSource(const FluxObject& release) const { return find(flux::sourceOf(release)); }
  static bool isChart(const FluxObject& object) { return object.GetFluxKind() == FluxKind::HelmChart; }

  // A chart counts if its source is held, or if the chart itself was built from the expected
  // revision, whatever its source serves now.
  bool chartFromGatedSource(const FluxObject& chart) const {
    return held_.contains(flux::sourceOf(chart)) || atRevision(chart.GetObservedSourceArtifactRevision());
  }

  // A Kustomization is one step from its source. A HelmRelease is one step away through chartRef
  // to a source, or two through a HelmChart, and is not gated while that chart or source is absent
  // from the graph.
  bool drawsFromGatedSource(const FluxObject& object) const {
    switch (object.GetFluxKind()) {
      case FluxKind::Kustomization: return held_.contains(flux::sourceOf(object));
      case FluxKind::HelmRelease: {
        const FluxObject* source = chartSource(object);
        if (source == nullptr) return false;
        return isChart(*source) ? chartFromGatedSource(*source) : held_.contains(source->QualifiedName());
      }
      default: return false;
    }
  }

  // Whether the object's last attempt was at the expected revision.
  bool attempted(const FluxObject& object) const {
    if (object.GetFluxKind() == FluxKind::Kustomization) return atRevision(object.GetLastAttemptedRevision());
    // A release attempts chart revisions: "6.0.3", or "6.0.3+<12 hex>" of
    // the OCI digest when its chart comes straight from an OCIRepository.
    std::string_view attempt = object.GetLastAttemptedRevision();
    if (attempt.empty()) return false;
    const FluxObject* source = chartSource(object);
    if (source == nullptr) return false;
    if (!isChart(*source)) {
      // For "6.0.3+4e1243bd0c11" the digest is "4e1243bd0c11", which must begin the hash of the
      // source's artifact. Without a plus the digest is empty, and since every string starts with
      // an empty one, it has to be refused explicitly.
      auto plus = attempt.rfind('+');
      std::string_view digest = plus == std::string_view::npos ? std::string_view() : attempt.substr(plus + 1);
      return !digest.empty() && flux::revisionHash(source->GetArtifactRevision()).starts_with(digest) &&
             held_.contains(source->QualifiedName());
    }
    // The attempt names only a chart version, so the chart links it to the push: the chart must
    // have been built from the expected revision and must now serve the version attempted.
    return atRevision(source->GetObservedSourceArtifactRevision()) && source->GetArtifactRevision() == attempt;
  }

  bool applied(const FluxObject& object) const {
    // Readiness comes first: a matching revision is not enough while the object is not ready for
    // its current generation.
    if (!flux::readyForGeneration(object)) return false;
    if (object.GetFluxKind() == FluxKind::Kustomization) {
      return atRevision(object.GetLastAppliedRevision()) || expected_.Matches(object.GetLastAppliedOriginRevision());
    }
    // For a release, being ready with its last attempt at the revision is what counts as applied.
    return attempted(object);
  }

  static PendingRevision pendingOf(const FluxObject& object) {
    // The revisions are copied into strings because the verdict outlives this judgement.
    auto revisions = flux::revisionsOf(object);
    return {object.DisplayName(), std::string(revisions.applied), std::string(revisions.attempted)};
  }

  const flux::ExpectedRevision& expected_;
  GraphObjects objects_;
  std::set<std::string, std::less<>>& held_;
  std::set<std::string, std::less<>> revisions_;            // artifact revisions of sources holding it
  std::vector<std::pair<std::string, std::string>> moved_;  // source display name, its new revision
};

std::string shortList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += util::neutralise(n);
  }
  return out;
}

// Gives for example "name (applied nothing, attempted main@sha1:4e1243bd)" for an object that has
// tried the revision but never applied one.
std::string pendingText(const PendingRevision& p) {
  std::string out = util::neutralise(p.name);
  std::string applied = p.applied.empty() ? "nothing" : flux::ShortRevision(p.applied);
  std::string attempted = p.attempted.empty() ? "nothing" : flux::ShortRevision(p.attempted);
  return out + fmt::format(" (applied {}, attempted {})", util::neutralise(applied), util::neutralise(attempted));
}

// The line logged while the run waits names a few objects only: it is
// logged again each time one of them moves, and a fleet can hold thousands.
constexpr size_t kPendingShownWhileWaiting = 10;

// With 12 pending objects and a limit of 10, lists ten and ends with " and 2 more"; the default
// limit lists them all.
std::string pendingList(const GateVerdict& verdict, size_t limit = SIZE_MAX) {
  std::string list;
  size_t shown = std::min(limit, verdict.pending.size());
  for (size_t i = 0; i < shown; ++i) list += (list.empty() ? "" : ", ") + pendingText(verdict.pending[i]);
  if (shown < verdict.pending.size()) list += fmt::format(" and {} more", verdict.pending.size() - shown);
  return list;
}

}  // namespace

RevisionGate::RevisionGate(flux::ExpectedRevision expected, std::string target)
    : expected_(std::move(expected)), target_(std::move(target)) {}

// Not a pure query: it updates heldRevision_ and replaces the verdict that Last and Gates read.
GateVerdict RevisionGate::Judge(graph::ObjectMap& objects) {
  const auto snapshot = objects.Snapshot();
  GraphObjects all;
  all.list.reserve(snapshot->size());
  all.byName.reserve(snapshot->size());
  for (const auto& node : *snapshot) {
    // The name is a view into the node and stays valid only while the snapshot is held.
    auto& [name, object] = all.list.emplace_back(node->QualifiedName(), node->GetObject());
    all.byName.emplace(name, object.get());
  }
  TreeNames tree;
  // An empty target leaves this null, and a null tree makes the judgement take in every object.
  const auto treeNodes = target_.empty() ? nullptr : objects.TreeOf(target_);
  if (treeNodes) {
    for (const auto& node : *treeNodes) tree.insert(node->QualifiedName());
  }
  last_ = Judgement(expected_, std::move(all), heldRevision_).run(treeNodes ? &tree : nullptr);
  // The names in gated are views into these nodes, so the verdict and its copies must hold the
  // snapshot for as long as they are used.
  last_.nodes = snapshot;
  return last_;
}

// Reads the sources directly rather than heldRevision_, so it does not depend on an earlier Judge.
std::vector<FluxObjectPtr> RevisionGate::SourcesToFetch(graph::ObjectMap& objects) const {
  std::vector<FluxObjectPtr> out;
  for (const auto& node : *objects.TreeOf(target_)) {
    auto object = node->GetObject();
    if (gatesSources(object->GetFluxKind()) && flux::answersReconcileRequests(*object) && !holds(*object, expected_)) {
      out.push_back(std::move(object));
    }
  }
  return out;
}

// LogView logs this line again only when its text differs from the last one, so anything added
// here that varies between calls would be logged each time.
std::string describeGate(const GateVerdict& verdict, const flux::ExpectedRevision& expected) {
  const std::string rev = util::neutralise(expected.Text());
  switch (verdict.state) {
    case GateState::WaitingForSource: return fmt::format("Waiting for a source to fetch revision {}", rev);
    case GateState::Waiting:
      return fmt::format("Waiting for revision {} to be applied by {}", rev,
                         pendingList(verdict, kPendingShownWhileWaiting));
    case GateState::Done: return fmt::format("Revision {} is applied (sources: {})", rev, shortList(verdict.sources));
    case GateState::Failed:
      return fmt::format("{} failed at revision {}: {} - {}", util::neutralise(verdict.object), rev,
                         util::neutralise(verdict.reason), util::neutralise(verdict.message));
    case GateState::Superseded:
      return fmt::format("Revision {} was superseded: {} moved to {} before every object applied it", rev,
                         util::neutralise(verdict.object), util::neutralise(verdict.revision));
  }
  return {};
}

std::string describeGateTimeout(const GateVerdict& verdict, const flux::ExpectedRevision& expected) {
  const std::string rev = util::neutralise(expected.Text());
  if (verdict.state == GateState::WaitingForSource) return fmt::format("No source fetched revision {}", rev);
  // With nothing pending the ordinary line says enough. Otherwise every pending object is named,
  // without the limit used while waiting.
  if (verdict.pending.empty()) return describeGate(verdict, expected);
  return fmt::format("Revision {} was not applied by {}", rev, pendingList(verdict));
}

std::string_view gateOutcomeName(GateState state) {
  switch (state) {
    case GateState::WaitingForSource: return "waitingForSource";
    case GateState::Waiting: return "waiting";
    case GateState::Done: return "applied";
    case GateState::Failed: return "failed";
    case GateState::Superseded: return "superseded";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new state lacks a name.
  return "waiting";
}

std::string revisionNote(const FluxObject& object) {
  // The names bind by position, so their order must follow the members of what revisionsOf
  // returns.
  auto [fetched, attempted, applied] = flux::revisionsOf(object);
  std::string note;
  if (!applied.empty()) note = "applied " + flux::ShortRevision(applied);
  // The attempt is mentioned only when it differs from what is applied: equal revisions give
  // "applied X", different ones "applied X, attempted Y", and an object that has applied nothing
  // "attempted Y".
  if (!attempted.empty() && attempted != applied) {
    note += (note.empty() ? "attempted " : ", attempted ") + flux::ShortRevision(attempted);
  }
  return util::neutralise(note);
}

}  // namespace quarnctl::cli
