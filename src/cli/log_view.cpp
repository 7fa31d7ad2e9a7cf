#include "cli/log_view.h"

#include <algorithm>

#include "cli/revision_gate.h"
#include "util/logger.h"
#include "util/neutralise.h"
#include "util/text.h"

namespace quarnctl::cli {

std::string padRight(std::string_view text, size_t width) {
  size_t chars = util::displayWidth(text);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void logSummary(const ProgressSet& progress, size_t limit) {
  size_t width = 0;
  size_t shown = std::min(limit, progress.size());
  auto end = std::next(progress.begin(), static_cast<std::ptrdiff_t>(shown));
  for (auto it = progress.begin(); it != end; ++it) width = std::max(width, it->first.size());
  for (auto it = progress.begin(); it != end; ++it) {
    const auto& node = it->second;
    util::logf(" │  {}  {}", padRight(util::neutralise(node->DisplayName()), width), util::neutralise(node->Status()));
  }
  if (shown < progress.size()) util::logf(" │  … and {} more", progress.size() - shown);
}

namespace {

constexpr auto kWaitingBlockInterval = std::chrono::seconds(1);
// A CI log holds a waiting block of this many objects a second; the whole set
// is in the timeout summary, the JSON result and the report.
constexpr size_t kWaitingBlockObjects = 50;

bool sameObjectNames(const ProgressSet& last, const ProgressSet& next) {
  if (last.size() != next.size()) return false;
  for (const auto& [name, node] : last) {
    if (!next.contains(name)) return false;
  }
  return true;
}

}  // namespace

void LogView::started(const FirstLook& look) {
  // What padRight(util::neutralise(name), 50) + " " + util::neutralise(status) gives, built in
  // one buffer: at a start among thousands of objects, the copies showed.
  std::string line;
  for (const auto& node : look.tree) {
    if (!showResource(*node, settings_)) continue;
    line.clear();
    util::appendNeutralised(line, node->DisplayName());
    size_t width = util::displayWidth(line);
    if (width < 50) line.append(50 - width, ' ');
    line += ' ';
    util::appendNeutralised(line, node->Status());
    util::logLine(line);
  }
  if (!look.ending) logRevision();
}

// The gate's line each time it says something new: which source, which
// objects and which revisions the run waits for.
void LogView::logRevision() {
  if (!settings_.revision) return;
  std::string line = describeGate(settings_.revision->Last(), settings_.revision->Expected());
  if (line == lastRevisionLine_) return;
  util::logLine(line);
  lastRevisionLine_ = std::move(line);
}

void LogView::changed(const Change& change) {
  switch (change.kind) {
    case Change::Deleted: util::logf("{} has been deleted", util::neutralise(change.name)); break;
    case Change::Unknown:
      util::logf("Warning: no treeNode found for object {} (status: {})", util::neutralise(change.name),
                 util::neutralise(change.object->Status()));
      break;
    case Change::Changed: {
      std::string revision;
      if (settings_.revision && settings_.revision->Gates(change.name)) {
        revision = revisionNote(*change.node->GetObject());
        if (!revision.empty()) revision = " (" + revision + ")";
      }
      util::logf("{} state changed: {}{}", util::neutralise(change.node->DisplayName()),
                 util::neutralise(change.node->Status()), revision);
      break;
    }
    case Change::Ignored: break;
  }
}

void LogView::refresh(const RunJudge& judge, bool treeChanged) {
  if (treeChanged) blockPending_ = true;
  logWaitingBlock(judge, false);
  if (treeChanged) logRevision();
}

void LogView::ended(const Ending& ending, const RunJudge& judge) {
  if (!ending.atStart) logWaitingBlock(judge, true);
  // A run that waited ends on its last change without a further line.
  if (ending.reason == EndReason::AllReady && !ending.atStart) return;
  logEnding(ending);
}

void LogView::finished(const Ending& ending) {
  // The driver never ran: nothing else wrote the last word.
  if (ending.beforeRun) logEnding(ending);
}

void LogView::logEnding(const Ending& ending) {
  std::string words = endingWords(ending, settings_.target);
  if (words.empty()) return;
  std::string line = util::neutraliseLogLine(words);
  // The exit-condition text ends with a line feed: an empty line follows it.
  if (ending.reason == EndReason::ExitCondition) line += "\n";
  util::logLine(line);
}

// The waiting block costs a line per waiting object: reprinted on every
// change of a large set it would fill gigabytes. While changes keep coming the
// set is looked at, and printed when it changed, at most once per
// kWaitingBlockInterval, as it is then; and before the last line of the run
// (`force`) when a look is due. Looking costs what waits, so it is not done
// per change either.
void LogView::logWaitingBlock(const RunJudge& judge, bool force) {
  if (!blockPending_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - lastLookAt_ < kWaitingBlockInterval) return;
  blockPending_ = false;
  lastLookAt_ = now;
  auto update = judge.progress();
  if (update.progress.empty() || sameObjectNames(lastReported_, update.progress)) return;
  util::logLine(" ╭╴Waiting for the following resources to progress:");
  logSummary(update.progress, kWaitingBlockObjects);
  util::logLine(" ╰╴╴╴┄");
  lastReported_ = std::move(update.progress);
}

Ending logResources(const LoopSources& sources, const RunSettings& settings) {
  LogView log(settings);
  return driveWatch(sources, settings, log);
}

}  // namespace quarnctl::cli
