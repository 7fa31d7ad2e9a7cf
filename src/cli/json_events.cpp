/*
 * Turns the course of a watch run into JSON lines, each written and flushed on its own. The
 * callbacks started, changed and ended pass nodes to objectChanged, which remembers the last state
 * written per object and drops repeats; finished gathers the target's tree and the why chains and
 * writes the closing result line. follow must have been called for that line to count objects, and
 * setRevisionGate for revisions to appear. Both keep pointers, so what they are given must outlive
 * the last callback.
 */
#include "cli/json_events.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/revision_gate.h"
#include "cli/timeout_summary.h"
#include "diagnose/why_chain.h"
#include "flux/flux_reading.h"

namespace quarnctl::cli {

using nlohmann::json;

namespace {

// The current time in UTC, in whole seconds. struct tm counts years from 1900 and months from 0,
// hence the two additions.
std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string readyReason(const flux::FluxObject& object) {
  for (const auto& c : object.GetConditions()) {
    if (c.type == "Ready") return std::string(c.reason);
  }
  return "";
}

// The fields shared by the line types. objectChanged compares them as text, so a field added here
// also decides when a new status line is written; a value that differs on each call would defeat
// the check for repeats.
json objectFields(const graph::TreeNode& node) {
  auto object = node.GetObject();
  return {{"kind", object->GetKind()},       {"namespace", object->GetNamespace()}, {"name", object->GetName()},
          {"ready", object->Ready()},        {"status", object->Status()},          {"reason", readyReason(*object)},
          {"suspended", object->Suspended()}};
}

// Where the expected revision stood when the run ended.
json revisionResult(const GateVerdict& verdict, const flux::ExpectedRevision& expected) {
  json out = {{"expected", expected.Text()}, {"outcome", gateOutcomeName(verdict.state)}, {"sources", verdict.sources}};
  if (verdict.state == GateState::Failed) {
    out["object"] = verdict.object;
    out["reason"] = verdict.reason;
    out["message"] = verdict.message;
  }
  // For a superseded revision the verdict's object is the source, and its revision the one that
  // took over.
  if (verdict.state == GateState::Superseded) {
    out["source"] = verdict.object;
    out["replacedBy"] = verdict.revision;
  }
  json pending = json::array();
  for (const auto& p : verdict.pending) {
    pending.push_back({{"name", p.name}, {"applied", p.applied}, {"attempted", p.attempted}});
  }
  out["pending"] = std::move(pending);
  return out;
}

}  // namespace

// Goes through objectChanged, so an ending node that is also in the tree gets a second line only
// if its state moved in between.
void JsonEvents::started(const FirstLook& look) {
  for (const auto& node : look.tree) objectChanged(*node);
  // The node that ended the run at once was looked at too.
  if (look.ending && look.ending->node) objectChanged(*look.ending->node);
}

void JsonEvents::changed(const Change& change) {
  if (change.kind == Change::Changed) objectChanged(*change.node);
}

// Writes what an ending still owes before the result line. An exit condition, and a ready target
// with targetChanged set, must carry a node, as it is dereferenced unchecked; a failed revision
// may come without one.
void JsonEvents::ended(const Ending& ending, const RunJudge&) {
  switch (ending.reason) {
    case EndReason::TargetReady:
      if (ending.targetChanged) objectChanged(*ending.node);
      break;
    case EndReason::ExitCondition: exitConditionMatched(*ending.node, ending.message); break;
    case EndReason::UnitTimeout: unitTimedOut(ending.message); break;
    case EndReason::RevisionFailed:
      if (ending.node) objectChanged(*ending.node);
      break;
    default: break;
  }
}

void JsonEvents::follow(graph::ObjectMap& objects, const RunSettings& settings, const kube::Config& config) {
  objects_ = &objects;
  settings_ = &settings;
  config_ = &config;
}

// The tree stays empty, and the counts zero, when follow was not called or the run ended before it
// began. A connection for the why chains is made only for endings that are summarised.
void JsonEvents::finished(const Ending& ending) {
  std::vector<graph::TreeNodePtr> tree;
  std::vector<diagnose::WhyChain> why;
  if (objects_ && !ending.beforeRun) {
    tree = targetTree(*objects_, settings_->target);
    if (summarised(ending)) {
      auto waiting = waitingObjects(*objects_, *settings_);
      why = explainWaiting(*objects_, connectFor(waiting, *config_), waiting);
    }
  }
  result(ending, std::chrono::steady_clock::now() - started_, tree, why);
}

void JsonEvents::objectChanged(const graph::TreeNode& node) {
  json fields = objectFields(node);
  // Added before the comparison, so a gated object gets a new line when only its applied or
  // attempted revision moves.
  if (revision_ && revision_->Gates(node.QualifiedName())) {
    auto revisions = flux::revisionsOf(*node.GetObject());
    fields["revision"] = {{"applied", revisions.applied}, {"attempted", revisions.attempted}};
  }
  // The time is left out of this text, or no two states would be equal. nlohmann::json sorts its
  // keys, so equal fields give equal text.
  std::string state = fields.dump();
  auto [it, added] = lastState_.try_emplace(node.QualifiedName(), state);
  if (!added) {
    if (it->second == state) return;
    it->second = state;
  }
  json line = {{"type", "status"}, {"time", nowRFC3339()}};
  line.update(fields);
  write(line.dump());
}

void JsonEvents::exitConditionMatched(const graph::TreeNode& node, std::string_view message) {
  json line = {{"type", "exitCondition"}, {"time", nowRFC3339()}};
  line.update(objectFields(node));
  // Cuts the line feeds at the end: for "ready\n" the last other character is at 4, so 5 are kept.
  // With nothing but line feeds npos + 1 wraps to 0 and the message is empty.
  line["message"] = std::string(message.substr(0, message.find_last_not_of('\n') + 1));
  write(line.dump());
}

void JsonEvents::unitTimedOut(std::string_view message) {
  write(json{{"type", "unitTimeout"}, {"time", nowRFC3339()}, {"message", message}}.dump());
}

void JsonEvents::result(const Ending& ending, util::Duration elapsed, const std::vector<graph::TreeNodePtr>& tree,
                        const std::vector<diagnose::WhyChain>& why) {
  int ready = 0, notReady = 0, suspended = 0;
  json notReadyObjects = json::array();
  for (const auto& node : tree) {
    // Counted apart from readiness, so it overlaps the other two: of three objects, two ready and
    // one of those suspended, the line says ready 2, notReady 1, suspended 1.
    if (node->Suspended()) ++suspended;
    if (node->Ready()) {
      ++ready;
      continue;
    }
    ++notReady;
    json fields = objectFields(*node);
    notReadyObjects.push_back({{"kind", fields["kind"]},
                               {"namespace", fields["namespace"]},
                               {"name", fields["name"]},
                               {"status", fields["status"]},
                               {"reason", fields["reason"]},
                               {"suspended", fields["suspended"]}});
    for (const auto& chain : why) {
      // back() is the entry just pushed for this node, so the chains must be matched after the
      // push.
      if (chain.object.ref.text() == node->QualifiedName()) notReadyObjects.back()["why"] = diagnose::whyJson(chain);
    }
  }
  json line = {{"type", "result"},
               {"time", nowRFC3339()},
               {"exitStatus", ending.status()},
               {"meaning", endingMeaning(ending)},
               {"elapsedSeconds", std::chrono::duration<double>(elapsed).count()},
               {"ready", ready},
               {"notReady", notReady},
               {"suspended", suspended},
               {"notReadyObjects", notReadyObjects}};
  // Why the run failed where the process reports it as its error.
  if (ending.reason == EndReason::StartFailed) line["error"] = ending.message;
  // Comes second on purpose of order: it replaces a start failure's message under the same key.
  if (!ending.reportFailure.empty()) line["error"] = ending.reportFailure;
  // With a gate set the key is there even if the ending has no verdict; a default one stands in.
  if (revision_) line["revision"] = revisionResult(ending.revision.value_or(GateVerdict{}), revision_->Expected());
  write(line.dump());
}

void JsonEvents::write(const std::string& line) {
  // A pipe is usually fully buffered, so without the flush a reader would get the lines late and
  // in batches.
  std::fputs((line + "\n").c_str(), out_);
  std::fflush(out_);
}

}  // namespace quarnctl::cli
