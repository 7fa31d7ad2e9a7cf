// The revision gate of `watch --revision`: whether the cluster runs the
// revision a pipeline just pushed. A pure judgement over the graph as held;
// the only memory it keeps is which sources have held the revision, so that
// a source moving on to another revision is told apart from one that never
// fetched it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "flux/revision.h"

namespace quarnctl::flux {
class FluxObject;
}
namespace quarnctl::graph {
class ObjectMap;
}

namespace quarnctl::cli {

enum class GateState {
  WaitingForSource,  // no watched source holds the revision yet
  Waiting,           // gated objects have not applied it yet
  Done,              // every gated source holds it and every gated object is ready at it
  Failed,            // a gated object failed at the revision
  Superseded,        // a gated source moved on before every gated object applied it
};

// A gated object that is not ready at the revision, with the revisions it
// has applied and last attempted (either may be empty).
struct PendingRevision {
  std::string name;  // display name
  std::string applied;
  std::string attempted;
};

struct GateVerdict {
  GateState state = GateState::WaitingForSource;
  std::vector<std::string> sources;  // display names of the gated sources
  // Qualified names of the gated objects, viewing the graph's nodes, which
  // `nodes` keeps.
  std::unordered_set<std::string_view> gated;
  std::shared_ptr<const void> nodes;
  std::vector<PendingRevision> pending;  // Waiting (and Superseded): who has not applied it
  std::string object;                    // Failed: the object; Superseded: the source (display names)
  std::string qualifiedObject;           // Failed: the object's qualified name
  std::string reason, message;           // Failed: of the failing condition
  std::string revision;                  // Superseded: the revision that replaced the expected one
};

class RevisionGate {
 public:
  // `target`: "Kind/namespace/name" to gate only the objects of its
  // dependency tree, empty for every object.
  RevisionGate(flux::ExpectedRevision expected, std::string target);

  // Judges the graph as it stands. The caller keeps the graph from changing
  // meanwhile (it holds the informer's changes while it decides).
  GateVerdict Judge(graph::ObjectMap& objects);
  // The verdict of the last Judge.
  const GateVerdict& Last() const { return last_; }
  bool Gates(std::string_view qualifiedName) const { return last_.gated.contains(qualifiedName); }

  // The GitRepository, OCIRepository, Bucket and ExternalArtifact objects that may fetch the
  // revision (those of the target's tree) and do not hold it yet: what
  // --reconcile asks to reconcile at the start.
  std::vector<std::shared_ptr<flux::FluxObject>> SourcesToFetch(graph::ObjectMap& objects) const;

  const flux::ExpectedRevision& Expected() const { return expected_; }

 private:
  flux::ExpectedRevision expected_;
  std::string target_;
  std::set<std::string, std::less<>> heldRevision_;  // qualified names of sources seen at the revision
  GateVerdict last_;
};

// One line for the end of a run or the live display: what the verdict means
// for the expected revision (short forms).
std::string describeGate(const GateVerdict& verdict, const flux::ExpectedRevision& expected);

// What the timeout summary says of the revision: that no source fetched it,
// or which gated objects had not applied it, with their revisions.
std::string describeGateTimeout(const GateVerdict& verdict, const flux::ExpectedRevision& expected);

// The outcome's name in JSON lines: "waitingForSource", "waiting",
// "applied", "failed", "superseded".
std::string_view gateOutcomeName(GateState state);

// The revisions of a Kustomization or HelmRelease in the short form, for the
// views: "applied main@sha1:4e1243bd", "applied …, attempted …"; empty for
// other kinds and when it reports none.
std::string revisionNote(const flux::FluxObject& object);

}  // namespace quarnctl::cli
