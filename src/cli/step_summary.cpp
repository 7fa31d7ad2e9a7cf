/*
 * Turns the end of a run into Markdown and appends it to the summary file.
 * StepSummaryView::finished asks the recorder for the run's record, stepSummary puts the headline,
 * the Mermaid graph and the table together, and the result is written in one go. Object names,
 * reasons and messages pass through text() on their way into the page.
 */
#include "cli/step_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cli/ci_escaping.h"
#include "util/files.h"
#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

// Neutralises first and escapes second, so the Markdown escaping applies to the characters that
// are really written.
std::string text(std::string_view cluster) { return markdownText(util::neutralise(cluster)); }

// To the millisecond: what a reader compares.
std::string shortDuration(util::Duration d) {
  // Rounds to the nearest millisecond instead of cutting off: 1234.6 ms counts as 1235 ms.
  return util::formatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

std::string_view outcomeMark(const Ending& ending) {
  switch (ending.status()) {
    case kFinished: return "✅";
    case kTimedOut: return "⏱️";
    default: return "❌";
  }
}

// Not ready first, in the order the tree has them.
int rank(ObjectOutcome outcome) {
  switch (outcome) {
    case ObjectOutcome::Failed: return 0;
    case ObjectOutcome::Waiting: return 1;
    case ObjectOutcome::Skipped: return 2;
    case ObjectOutcome::Ready: return 3;
  }
  // Reached just for a value outside the enumeration, which then sorts with the ready objects.
  return 3;
}

std::string_view statusCell(ObjectOutcome outcome) {
  switch (outcome) {
    case ObjectOutcome::Failed: return "❌ failed";
    case ObjectOutcome::Waiting: return "⏳ not ready";
    case ObjectOutcome::Skipped: return "⏭️ skipped";
    case ObjectOutcome::Ready: return "✅ ready";
  }
  return "";
}

std::string headline(const Ending& ending, const RunRecord& record) {
  std::string out = fmt::format("### {} quarnctl watch: {}\n\n", outcomeMark(ending), endingMeaning(ending));
  std::vector<std::string> facts;
  facts.push_back("**Target:** " + text(watchedName(record.target)));
  // The gate's revision wins and is shown with its outcome. Without one, the revision recorded for
  // the target object is used, and if that is missing or empty the fact is left out.
  if (!record.revision.empty()) {
    facts.push_back(fmt::format("**Revision:** {} ({})", text(record.revision), record.revisionOutcome));
  } else if (auto target = std::find_if(record.objects.begin(), record.objects.end(),
                                        [&](const auto& o) { return o.qualifiedName() == record.target; });
             target != record.objects.end() && !target->revision.empty()) {
    facts.push_back("**Revision:** " + text(target->revision));
  }
  facts.push_back("**Duration:** " + shortDuration(record.elapsed));
  for (size_t i = 0; i < facts.size(); ++i) out += (i == 0 ? "" : " · ") + facts[i];
  out += "\n\n";
  std::string words = endingWords(ending, record.target);
  // Replaces whatever endingWords gave, so that the reason for the failed start is shown.
  if (ending.reason == EndReason::StartFailed) words = "The run could not start: " + ending.message;
  while (words.ends_with('\n')) words.pop_back();  // the exit condition's text
  if (!words.empty()) out += text(words) + "\n\n";
  if (!ending.reportFailure.empty()) out += text(ending.reportFailure) + "\n\n";
  return out;
}

std::string table(const RunRecord& record) {
  std::vector<const RecordedObject*> rows;
  for (const auto& object : record.objects) rows.push_back(&object);
  // The sort is stable, so objects of equal rank keep the tree's order: ready A, failed B, ready C
  // becomes B, A, C. Sorting pointers leaves the record itself untouched.
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return rank(a->outcome) < rank(b->outcome); });
  std::string out = "| Status | Object | Reason | Reconcile time | Revision |\n| --- | --- | --- | --- | --- |\n";
  for (const auto* object : rows) {
    std::string reason = object->outcome == ObjectOutcome::Ready ? object->reason : object->readyText();
    // Being suspended overrides the reason chosen above, whatever the outcome.
    if (object->suspended) reason = "suspended";
    std::string time = object->reconcileTime > util::Duration(0) ? shortDuration(object->reconcileTime) : "";
    out += fmt::format("| {} | {} | {} | {} | {} |\n", statusCell(object->outcome), text(object->qualifiedName()),
                       text(reason), time, text(object->revision));
  }
  return out;
}

}  // namespace

std::string stepSummary(const Ending& ending, const RunRecord& record) {
  std::string out = headline(ending, record);
  // An ending before the run has just the headline, with no graph or table.
  if (ending.beforeRun) return out;
  // The closing fence follows the graph text directly, so record.mermaid has to end with a line
  // feed for the fence to start its own line.
  out += "```mermaid\n" + record.mermaid + "```\n\n";
  if (record.cut) {
    out += fmt::format("The graph shows the objects that are not ready and those that depend on them: {} of {}.\n\n",
                       record.drawn, record.objects.size());
  }
  return out + table(record) + "\n";
}

void StepSummaryView::finished(const Ending& ending) {
  std::string markdown = stepSummary(ending, recorder_.recordOf(ending));
  // O_APPEND keeps what is already in the file, and O_CREAT makes the file when it does not exist
  // yet.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // errno is saved at once, before close() or the logging can change it; writeAll's result is used
  // as the same kind of error number, with 0 for success.
  int err = fd < 0 ? errno : util::writeAll(fd, markdown);
  if (fd >= 0) ::close(fd);
  if (err != 0) util::logf("Warning: could not append the job summary to {}: {}", path_, std::strerror(err));
}

}  // namespace quarnctl::cli
