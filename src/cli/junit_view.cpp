/*
 * Writes a finished watch run as a JUnit XML report. checkJunitPath looks at the target folder
 * beforehand; at the end JunitWriter::save takes the run's record, has junitXml render it, and
 * puts the text in place of the file. junitXml renders the cases before the enclosing elements,
 * because objectCase counts failures and skips as it goes and the totals stand in the opening
 * tags. Texts from the run pass through attribute or body, which neutralise and then escape them.
 */
#include "cli/junit_view.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cli/ci_escaping.h"
#include "cli/save_report.h"
#include "util/files.h"
#include "util/neutralise.h"

namespace quarnctl::cli {

namespace {

// An attribute value: one line.
std::string attribute(std::string_view text) { return xmlText(util::neutralise(text)); }
// Element text: the why chain keeps its lines.
std::string body(std::string_view text) { return xmlText(util::neutralise(text, {.keepLineFeeds = true})); }

// Seconds with three decimals: 1500 ms gives "1.500".
std::string seconds(util::Duration d) { return fmt::format("{:.3f}", std::chrono::duration<double>(d).count()); }

struct Counts {
  size_t tests = 0, failures = 0, errors = 0, skipped = 0;
};

// What an ending that stops the run short says, as an error case; empty when
// it says nothing of the kind.
std::string_view errorType(const Ending& ending) {
  switch (ending.reason) {
    case EndReason::StartFailed: return "StartFailed";
    case EndReason::Interrupted: return "Interrupted";
    case EndReason::ContextEnded: return "ContextEnded";
    // During the run a timeout shows as failures of the objects still waiting, so only one before
    // the run becomes an error case.
    case EndReason::Timeout: return ending.beforeRun ? "Timeout" : "";
    default: return "";
  }
}

bool interrupted(const Ending& ending) {
  return ending.reason == EndReason::Interrupted || ending.reason == EndReason::ContextEnded;
}

// `out` holds a testcase tag that is still open. Each branch must finish it: "/>" for a pass, or
// one of the lambdas, whose text starts with ">" and ends with the closing tag.
std::string objectCase(const RecordedObject& object, const Ending& ending, Counts& counts) {
  std::string out = fmt::format(R"(    <testcase classname="{}" name="{}" time="{}")", attribute(object.kind),
                                attribute(object.ns + "/" + object.name), seconds(object.reconcileTime));
  std::string message = object.readyText();
  // Counts as it renders, so it must be called exactly once per failed case, as `skipped` must be
  // for a skipped one.
  auto failure = [&](std::string_view type, std::string text) {
    ++counts.failures;
    return fmt::format(">\n      <failure type=\"{}\" message=\"{}\">{}</failure>\n    </testcase>\n", attribute(type),
                       attribute(message), body(text));
  };
  auto skipped = [&](std::string_view why) {
    ++counts.skipped;
    return fmt::format(">\n      <skipped message=\"{}\"/>\n    </testcase>\n", attribute(why));
  };
  switch (object.outcome) {
    case ObjectOutcome::Ready: return out + "/>\n";
    case ObjectOutcome::Failed: {
      std::string text = ending.message;
      // Keeps the why chain on a line of its own when the message does not end with a line feed.
      if (!text.empty() && !text.ends_with('\n')) text += '\n';
      return out +
             failure(object.reason.empty() ? std::string(endingMeaning(ending)) : object.reason, text + object.why);
    }
    case ObjectOutcome::Waiting:
      // Checked before the failure: an interrupted run says nothing about whether the object would
      // have become ready.
      if (interrupted(ending)) return out + skipped("not ready when the run was interrupted: " + object.status);
      return out + failure(ending.reason == EndReason::Timeout ? "timeout" : "NotReady", object.why);
    case ObjectOutcome::Skipped:
      return out + skipped(object.suspended ? "suspended" : "not waited for: " + object.status);
  }
  return out + "/>\n";
}

}  // namespace

util::Status checkJunitPath(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name such as "report.xml" has no parent path and means the current folder.
  if (folder.empty()) folder = ".";
  std::error_code error;
  // The error_code overload does not throw; a missing folder and a path that is no folder both
  // give false.
  if (!std::filesystem::is_directory(folder, error)) {
    return util::fail(util::errorf("--junit {}: the folder {} does not exist", path, folder.string()));
  }
  if (::access(folder.c_str(), W_OK) != 0) {
    return util::fail(util::errorf("--junit {}: the folder {} cannot be written to: {}", path, folder.string(),
                                   std::strerror(errno)));
  }
  return {};
}

std::string junitXml(const Ending& ending, const RunRecord& record) {
  Counts counts;
  std::string cases;
  for (const auto& object : record.objects) {
    ++counts.tests;
    cases += objectCase(object, ending, counts);
  }
  // This case belongs to no object, so it raises the number of tests too: three objects in an
  // interrupted run give tests="4" and errors="1".
  if (std::string_view type = errorType(ending); !type.empty()) {
    ++counts.tests;
    ++counts.errors;
    std::string words = endingWords(ending, record.target);
    // The ending's own message comes first, then the words for this target, then the general
    // meaning.
    std::string message = ending.message.empty() ? words : ending.message;
    if (message.empty()) message = endingMeaning(ending);
    cases += fmt::format(
        "    <testcase classname=\"quarnctl\" name=\"watch\" time=\"{}\">\n      <error type=\"{}\" "
        "message=\"{}\"/>\n    </testcase>\n",
        seconds(record.elapsed), type, attribute(message));
  }
  std::string name = "quarnctl watch: " + watchedName(record.target);
  // Used for both the outer element and its single suite, so their totals agree.
  std::string totals = fmt::format(R"(tests="{}" failures="{}" errors="{}" skipped="{}" time="{}")", counts.tests,
                                   counts.failures, counts.errors, counts.skipped, seconds(record.elapsed));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"quarnctl watch\" {0}>\n"
      "  <testsuite name=\"{1}\" {0}>\n{2}  </testsuite>\n</testsuites>\n",
      totals, attribute(name), cases);
}

void JunitWriter::save(Ending& ending) const {
  // The XML is complete before the file is touched, and describes the ending as it was before a
  // failed write is reported on it.
  std::string xml = junitXml(ending, recorder_.recordOf(ending));
  auto written = util::replaceFile(path_, [&](int fd) -> util::Status {
    // writeAll returns an errno value, 0 for success; the failure goes back through replaceFile to
    // the check below.
    if (int err = util::writeAll(fd, xml); err != 0) {
      return util::fail(util::errorf("write {}: {}", path_, std::strerror(err)));
    }
    return {};
  });
  if (!written) reportNotSaved(ending, written.error());
}

}  // namespace quarnctl::cli
