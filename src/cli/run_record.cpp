/*
 * Turns the graph a run ended on into a record of plain strings, numbers and flags that stays
 * usable without the graph. RunRecorder builds it on the first request and hands the same one out
 * afterwards. recordRun walks the sorted tree once, gives each node an outcome, then explains the
 * failed and waiting ones in a second step and fills the texts in by position. The picture comes
 * last, from the same tree.
 */
#include "cli/run_record.h"

#include "cli/revision_gate.h"
#include "cli/timeout_summary.h"
#include "diagnose/dependency_picture.h"
#include "diagnose/why_chain.h"
#include "flux/flux_reading.h"
#include "inventory/clients.h"
#include "util/context.h"

namespace quarnctl::cli {

namespace {

// The order of the tests decides: a suspended object is Skipped even if ready, and a ready one
// stays Ready even when the ending names it. Ready() looks at the object alone, so one that is
// ready behind an unready dependency counts as Ready here.
ObjectOutcome outcomeOf(const graph::TreeNode& node, const Ending& ending) {
  auto object = node.GetObject();
  if (object->Suspended()) return ObjectOutcome::Skipped;
  if (object->Ready()) return ObjectOutcome::Ready;
  if (ending.node && ending.node->QualifiedName() == node.QualifiedName()) return ObjectOutcome::Failed;
  // --once and the like show the state without waiting for anything.
  if (ending.status() == kFinished) return ObjectOutcome::Skipped;
  return ObjectOutcome::Waiting;
}

RecordedObject recordOf(const graph::TreeNode& node, const Ending& ending, util::SystemTime now) {
  auto object = node.GetObject();
  diagnose::FluxLink link = diagnose::fluxLink(*object);
  RecordedObject out;
  out.kind = std::move(link.ref.kind);
  out.ns = std::move(link.ref.ns);
  out.name = std::move(link.ref.name);
  out.outcome = outcomeOf(node, ending);
  out.suspended = link.suspended;
  out.status = std::move(link.status);
  out.reason = std::move(link.reason);
  out.message = std::move(link.message);
  out.reconcileTime = object->LatestReconcileDuration(now);
  out.revision = std::string(flux::revisionsOf(*object).applied);
  return out;
}

// The chains of the objects that are not ready. Those the run waited for at
// an ending the summary explains are read down to their inventories, as the
// summary reads them; the others only up their dependencies in the graph,
// which costs no request.
std::vector<diagnose::WhyChain> explainNotReady(const Ending& ending, graph::ObjectMap& objects,
                                                const RunSettings& settings, const kube::Config* config,
                                                const std::vector<flux::FluxObjectPtr>& notReady) {
  if (notReady.empty()) return {};
  auto read = diagnose::graphFluxReader(objects);
  if (config && summarised(ending)) {
    // A background context, since the run's own may already have timed out or been interrupted
    // when the record is made.
    return diagnose::explainEach(util::Context::background(), read,
                                 connectFor(waitingObjects(objects, settings), *config), notReady);
  }
  std::vector<diagnose::WhyChain> chains;
  for (const auto& object : notReady) {
    chains.push_back(diagnose::explainWhy(util::Context::background(), read, nullptr, object));
  }
  return chains;
}

}  // namespace

RunRecord recordRun(const Ending& ending, graph::ObjectMap& objects, const RunSettings& settings,
                    const kube::Config* config, util::Duration elapsed, util::SystemTime now) {
  RunRecord record;
  record.target = settings.target;
  record.elapsed = elapsed;
  if (settings.revision) {
    record.revision = settings.revision->Expected().Text();
    // An ending that carries no verdict is named by the state of a default GateVerdict.
    record.revisionOutcome = std::string(gateOutcomeName(ending.revision.value_or(GateVerdict{}).state));
  }
  if (ending.beforeRun) return record;

  graph::ObjectMapPtr tree = objects.FilterDependencies(settings.target)->SortDependencies();
  std::vector<flux::FluxObjectPtr> notReady;
  // Indexes rather than pointers, because record.objects may reallocate as it grows. With outcomes
  // Ready, Waiting, Skipped, Failed this holds 1 and 3, so the second chain goes to objects[3].
  std::vector<size_t> notReadyAt;  // their places in record.objects
  for (const auto& node : tree->Items()) {
    record.objects.push_back(recordOf(*node, ending, now));
    auto outcome = record.objects.back().outcome;
    if (outcome == ObjectOutcome::Failed || outcome == ObjectOutcome::Waiting) {
      notReady.push_back(node->GetObject());
      notReadyAt.push_back(record.objects.size() - 1);
    }
  }
  // One chain per object, in their order.
  auto chains = explainNotReady(ending, objects, settings, config, notReady);
  for (size_t i = 0; i < chains.size() && i < notReadyAt.size(); ++i) {
    RecordedObject& object = record.objects[notReadyAt[i]];
    object.why = diagnose::renderWhyText(chains[i]);
    object.whyLeaf = diagnose::whyLeaf(chains[i]);
  }

  diagnose::DependencyPicture picture = diagnose::pictureOf(*tree);
  // Decided on the full picture, before it is reduced: 50 nodes are drawn whole, 51 are cut.
  // `drawn` is taken afterwards and counts what is left.
  record.cut = picture.nodes.size() > kPictureLimit;
  if (record.cut) picture = diagnose::notReadyPaths(picture);
  record.mermaid = diagnose::renderMermaid(picture);
  record.drawn = picture.nodes.size();
  return record;
}

// Only the first call's ending and elapsed time count; later calls ignore their argument. The
// reference points into the recorder and must not outlive it.
const RunRecord& RunRecorder::recordOf(const Ending& ending) {
  if (!record_) {
    auto elapsed = std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - started_);
    if (objects_) {
      record_ = recordRun(ending, *objects_, settings_, config_, elapsed);
    } else {
      // The temporary empty map lasts until the end of this statement, which is enough as the
      // record keeps no pointer into it.
      record_ = recordRun(ending, *graph::ObjectMap::New(), settings_, nullptr, elapsed);
    }
  }
  return *record_;
}

}  // namespace quarnctl::cli
