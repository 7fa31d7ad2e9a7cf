/*
 * Writes the workflow commands around a run: started opens the fold, ended closes it, and finished
 * prints the annotations, which stand outside the fold when the calls come in that order. Names
 * and messages pass through neutralise and then the escaping for their place, title or data,
 * before they enter a command.
 */
#include "cli/github_annotations.h"

#include <fmt/format.h>

#include "cli/ci_escaping.h"
#include "util/logger.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

// The annotation's text keeps the message's lines: the runner shows them as
// lines, and data escaping keeps them inside the one command.
std::string commandData(std::string_view text) { return workflowData(util::neutralise(text, {.keepLineFeeds = true})); }
std::string commandProperty(std::string_view text) { return workflowProperty(util::neutralise(text)); }

std::string objectError(const RecordedObject& object) {
  std::string text = object.readyText();
  if (!object.whyLeaf.empty()) text += "\n" + object.whyLeaf;
  return fmt::format("::error title={}::{}", commandProperty(object.qualifiedName()), commandData(text));
}

}  // namespace

std::vector<std::string> annotationLines(const Ending& ending, const RunRecord& record) {
  // An unsaved report makes the status a failure, so even a run that ended with its objects ready
  // can get past this check.
  if (ending.status() == kFinished) return {};
  std::vector<std::string> lines;
  size_t blamed = 0;
  for (const auto& object : record.objects) {
    if (object.outcome != ObjectOutcome::Failed && object.outcome != ObjectOutcome::Waiting) continue;
    // Counting goes on past the limit for the notice's sake: 13 objects give ten errors and a
    // notice of 3 more.
    if (++blamed <= kAnnotationLimit) lines.push_back(objectError(object));
  }
  if (blamed > kAnnotationLimit) {
    lines.push_back(fmt::format("::notice title=quarnctl watch::{} more objects were not ready: see the job log",
                                blamed - kAnnotationLimit));
  }
  // With no object to blame, the line is built from the ending. A failed start has no words, so
  // its error is added separately: "failed: could not start: " and then the message.
  if (blamed == 0) {
    std::string words = endingWords(ending, record.target);
    std::string text = std::string(endingMeaning(ending));
    if (!words.empty()) text += ": " + words;
    if (ending.reason == EndReason::StartFailed) text += ": " + ending.message;
    if (!ending.reportFailure.empty()) text += ": " + ending.reportFailure;
    lines.push_back("::error title=quarnctl watch::" + commandData(text));
  }
  return lines;
}

std::string groupLine(const std::string& target) {
  return "::group::quarnctl watch: " + commandData(watchedName(target));
}

void GithubAnnotations::started(const FirstLook&) {
  util::logBareLine(groupLine(settings_.target));
  grouped_ = true;
}

void GithubAnnotations::ended(const Ending&, const RunJudge&) {
  // The flag keeps an endgroup from being written without an open group, or twice.
  if (grouped_) util::logBareLine("::endgroup::");
  grouped_ = false;
}

void GithubAnnotations::finished(const Ending& ending) {
  for (const auto& line : annotationLines(ending, recorder_.recordOf(ending))) util::logBareLine(line);
}

}  // namespace quarnctl::cli
