// Every way a watch run ends, rendered by every view: each ending's words
// appear once, the JSON result line comes last with the status the process
// exits on, and the summary's heading names what ended the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/ci_escaping.h"
#include "cli/ending.h"
#include "cli/github_annotations.h"
#include "cli/json_events.h"
#include "cli/junit_view.h"
#include "cli/log_view.h"
#include "cli/run_record.h"
#include "cli/save_report.h"
#include "cli/spinner_view.h"
#include "cli/step_summary.h"
#include "cli/timeout_summary.h"
#include "diagnose/dependency_picture.h"
#include "graph_fixture.h"
#include "spinner/manager.h"
#include "util/files.h"
#include "util/logger.h"
#include "util/neutralise.h"

using namespace quarnctl;
using namespace quarnctl::testing::graph_fixture;
using cli::EndReason;
using nlohmann::json;

namespace {

// Key of the Kustomization that the first tests put in their map. It serves as the run's target,
// as the lookup key for the node, and inside the expected texts, so all three have to keep the
// same spelling.
const std::string kTarget = "Kustomization/flux-system/apps";

// What each view made of one ending.
struct Rendered {
  std::vector<std::string> log;  // messages, without their header
  std::string spinner;           // the display's last line; empty when it was not shown
  std::vector<json> lines;       // the JSON lines
  std::string summary;           // standard output of the summary view
};

// Builds a fresh set of views, sends one ending through them in the order a run does, then
// collects what they left in the log sink, the JSON file, standard output and the display. An
// ending marked beforeRun gets finished() alone and no spinner view.
Rendered render(const cli::Ending& ending, graph::ObjectMap& objects, const cli::RunSettings& settings) {
  Rendered out;
  cli::RunJudge judge(objects, settings);
  util::setLogSink([&](std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS.ffffff " before the message, a line feed after it.
    std::string text(line.substr(std::min<size_t>(27, line.size())));
    // One line feed is removed and no more. A message that ends in its own line feed, such as the
    // exit condition text, arrives with two and keeps one, which is why that case expects a
    // trailing "\n" in the log.
    if (text.ends_with('\n')) text.pop_back();
    out.log.push_back(text);
  });
  // The JSON view writes to a C stream, so an unnamed temporary file stands behind it and can be
  // read back afterwards. Closing it also deletes it.
  std::FILE* lines = std::tmpfile();
  cli::LogView log(settings);
  cli::JsonEvents events(lines);
  // The display's output callback discards its text. The final line is therefore read from the
  // last spinner's message and not from terminal output.
  spinner::spinnerManager display{util::Context::background(), [](std::string_view) {}, [] { return 30; }};
  cli::SpinnerView spinnerView(display, settings);
  kube::Config config;
  cli::SummaryView summary(objects, settings, config, true);
  // The list holds plain pointers to the locals above, so those have to stay alive until both
  // calls on the list have returned.
  std::vector<cli::WatchView*> views{&log, &events, &summary};
  if (!ending.beforeRun) views.push_back(&spinnerView);
  cli::ViewList list(views);
  ::testing::internal::CaptureStdout();
  // ended() comes before finished(), and standard output is captured around both, so the summary
  // is collected whichever of the two calls prints it.
  if (!ending.beforeRun) list.ended(ending, judge);
  list.finished(ending);
  out.summary = ::testing::internal::GetCapturedStdout();
  // The sink is process-wide while its lambda refers to this function's local result. It has to be
  // taken out before the return, or a later log line would write to a dead object.
  util::setLogSink(nullptr);
  if (!ending.beforeRun && !display.GetSpinners().empty()) out.spinner = display.GetSpinners().back()->GetMessage();
  // The stream was written last. C requires a reposition or flush before reading from it, and the
  // rewind also brings the first JSON line back into reach.
  std::rewind(lines);
  // One fgets result is parsed as one JSON document, so a line has to fit in 8191 characters, line
  // feed included. A longer one would come back in pieces and make the parse throw.
  char buffer[8192];
  while (std::fgets(buffer, sizeof buffer, lines) != nullptr) out.lines.push_back(json::parse(buffer));
  std::fclose(lines);
  return out;
}

// Takes the ending by value and returns the marked copy, so it can wrap a temporary directly
// inside a case table.
cli::Ending beforeRun(cli::Ending ending) {
  ending.beforeRun = true;
  return ending;
}

// Runs a table of endings through render() and compares the outputs with the expected words,
// status and heading. A new end reason needs a row here.
TEST(Ending, EveryViewRendersEveryEnding) {
  auto objects = graph::ObjectMap::New();
  put(*objects, repo());
  // The map is the same for the whole table, so apps is not ready even where the ending says all
  // is ready. The expected texts thus follow from the ending, not from the state of the objects.
  put(*objects, kustomization("apps", {.ready = "False", .reason = "InstallFailed", .message = "retries exhausted"}));
  graph::TreeNodePtr apps = objects->Get(kTarget);
  const std::string match = "Exit condition matched for unit " + kTarget + " with message: retries exhausted\n";
  struct Case {
    const char* name;
    cli::Ending ending;
    std::string words;    // the log's last word (an empty line after the match text), once; empty: none
    // Not compared for endings marked beforeRun, because render() shows them no display.
    std::string spinner;  // the display's final line
    // The table pins the exit codes: 0 for the ready endings, 2 for both timeouts, 3 for the exit
    // condition and the two revision endings, and 1 for the rest.
    int status;
    // The two revision endings share the wording "exit condition matched" with the exit condition
    // itself, just as they share status 3. Log words and summary heading are what tell them apart.
    std::string meaning;
    std::string heading;  // the summary's first line; empty: no summary
  } cases[] = {
      {"all ready at once", cli::Ending{EndReason::AllReady, nullptr, "", true}, "All Done: all resources are ready!",
       "All Done!", 0, "finished", ""},
      {"all ready after waiting", cli::Ending{EndReason::AllReady}, "", "All Done!", 0, "finished", ""},
      {"target ready", cli::Ending{EndReason::TargetReady, apps}, "All Done: resource " + kTarget + " is ready!",
       "All Done: resource " + kTarget + " is ready!", 0, "finished", ""},
      {"target not found", cli::Ending{EndReason::TargetNotFound, nullptr, "", true},
       "Flux object " + kTarget + " not found in this cluster", "Flux object " + kTarget + " not found in this cluster",
       1, "failed: not found", ""},
      {"exit condition", cli::Ending{EndReason::ExitCondition, apps, match}, match, match, 3, "exit condition matched",
       "Following resources were not ready when exit condition matched:"},
      {"unit timeout", cli::Ending{EndReason::UnitTimeout, nullptr, "unit x did not became ready after 5m0s"},
       "Unit timeout exceeded: unit x did not became ready after 5m0s",
       "Unit timeout exceeded: unit x did not became ready after 5m0s", 1, "failed: unit timeout", ""},
      {"timeout", cli::Ending{EndReason::Timeout}, "Command timeout exceeded", "Command timeout exceeded", 2, "timeout",
       "Timed-out waiting for the following resources to be ready:"},
      {"timeout while the cluster was read", beforeRun(cli::Ending{EndReason::Timeout}), "Command timeout exceeded", "",
       2, "timeout", ""},
      {"interrupt", cli::Ending{EndReason::Interrupted}, "Command was interrupted", "Command was interrupted", 1,
       "failed: interrupted", ""},
      {"revision failed", cli::Ending{EndReason::RevisionFailed, apps, "apps failed at revision r"},
       "apps failed at revision r", "apps failed at revision r", 3, "exit condition matched",
       "Following resources were not ready when the revision failed:"},
      {"revision superseded", cli::Ending{EndReason::RevisionSuperseded, nullptr, "Revision r was superseded"},
       "Revision r was superseded", "Revision r was superseded", 3, "exit condition matched",
       "Following resources were not ready when the revision was superseded:"},
      {"start failed", beforeRun(cli::Ending{EndReason::StartFailed, nullptr, "connection refused"}), "", "", 1,
       "failed: could not start", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure reported inside this iteration, since the assertions below
    // are the same lines for all rows.
    SCOPED_TRACE(c.name);
    cli::RunSettings settings{.target = kTarget};
    Rendered r = render(c.ending, *objects, settings);
    EXPECT_EQ(c.ending.status(), c.status);
    if (c.words.empty()) {
      // Without expected words the log must be completely empty; a stray message of any kind fails
      // the case.
      EXPECT_EQ(r.log, std::vector<std::string>{});
    } else {
      // Compares whole messages, not parts of them. Other messages may stand beside the expected
      // one, but a second identical copy raises the count to 2 and fails.
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), c.words), 1) << ::testing::PrintToString(r.log);
    }
    if (!c.ending.beforeRun) {
      EXPECT_EQ(r.spinner, c.spinner);
    }
    // Stops the test here when there are no lines, because back() on an empty vector is undefined.
    ASSERT_FALSE(r.lines.empty());
    const json& result = r.lines.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["exitStatus"], c.status);
    EXPECT_EQ(result["meaning"], c.meaning);
    // Written as i + 1 < size so that the last line is left out without subtracting from an
    // unsigned size. Together with the check on the last line this proves there is a single result
    // line.
    for (size_t i = 0; i + 1 < r.lines.size(); ++i) EXPECT_NE(r.lines[i]["type"], "result");
    // When the summary has no line feed, find() gives npos and substr() returns the whole text. An
    // empty summary thus compares equal to an empty heading.
    EXPECT_EQ(r.summary.substr(0, r.summary.find('\n')), c.heading);
  }
}

// A report that cannot be written turns the status to 1 before the result
// line says it, whatever ended the run; the summary still names the ending.
TEST(Ending, AReportThatCannotBeWrittenFailsTheRunBeforeTheResultLine) {
  auto objects = graph::ObjectMap::New();
  put(*objects, repo());
  cli::RunSettings settings;
  // A timeout has status 2 by itself, so the 1 expected below can come only from the failed
  // report.
  cli::Ending ending{EndReason::Timeout};
  // save() reports its failure by filling in reportFailure on the ending it is given. It has to
  // run before render(), because the result line takes its status, meaning and error from that
  // ending.
  cli::ReportSaver("/nonexistent-dir/report.html", *objects, settings, "abcdef", "").save(ending);
  EXPECT_NE(ending.reportFailure.find("/nonexistent-dir/report.html"), std::string::npos) << ending.reportFailure;
  EXPECT_EQ(ending.status(), cli::kFailed);
  Rendered r = render(ending, *objects, settings);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back()["exitStatus"], 1);
  EXPECT_EQ(r.lines.back()["meaning"], "failed: report not saved");
  EXPECT_EQ(r.lines.back()["error"], ending.reportFailure);
  EXPECT_TRUE(r.summary.starts_with("Timed-out waiting for the following resources to be ready:\n")) << r.summary;
}

}  // namespace

// The CI reports of every kind of ending: the JUnit file parses and its
// counts agree with its cases, the annotations blame the objects that held
// the run back, the job summary leads with the outcome and draws the graph.
namespace {

// The same key is the lookup key in the map and the title expected on the object's annotation.
const std::string kInfra = "Kustomization/flux-system/infra";
const std::string kApps = "Kustomization/flux-system/apps";

// The status is what pclose() returns, so 0 means the command ran and succeeded. The output mixes
// standard output and standard error, as the command joins them.
struct Xmllint {
  int status;
  std::string output;
};

// Writes the text to a temporary file and runs xmllint on it through the shell. With the default
// argument it only checks that the XML is well formed. The arguments are pasted into the command
// as they are, so a caller has to quote an XPath itself.
Xmllint xmllint(const std::string& xml, const std::string& arguments = "--noout") {
  auto path = std::filesystem::temp_directory_path() / ("junit-" + std::to_string(::getpid()) + ".xml");
  { std::ofstream(path) << xml; }
  // The braces around the stream above close it first, so the text is fully on disk before the
  // command opens the file.
  std::string command = "xmllint " + arguments + " " + path.string() + " 2>&1";
  Xmllint out{0, ""};
  std::FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.output.append(buffer, n);
  // pclose() waits for the command to end; the file is removed only after that.
  out.status = ::pclose(pipe);
  std::filesystem::remove(path);
  return out;
}

// The search resumes one character after a match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The value of `name="..."` on the testsuite element.
size_t suiteCount(const std::string& xml, const std::string& name) {
  // The space after the name keeps a surrounding testsuites element from matching. The attribute
  // search then starts from here, so equal attributes further up are passed over.
  size_t suite = xml.find("<testsuite ");
  // The 3 covers the leading space, the equals sign and the opening quote, so the position ends on
  // the first digit of the value.
  size_t at = xml.find(" " + name + "=\"", suite) + name.size() + 3;
  return std::stoul(xml.substr(at, xml.find('"', at) - at));
}

// Decodes in a single pass and does not look again at what it produced: "%250A" becomes the three
// characters "%0A", not a line feed. The test on unusual messages relies on this. A percent sign
// followed by no hex digit makes stoi throw.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 1) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One clock value in whole seconds, shared by troubled() and recordOf(). Infra's start lies 30 s
// before it and the record is taken at it, which gives the exact time="30.000" the JUnit test
// looks for.
const auto kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

// A source, infra failing its health check 30 s into its reconciliation,
// apps waiting for it, and a suspended object.
graph::ObjectMapPtr troubled(const std::string& message = "Deployment/web not ready") {
  auto objects = graph::ObjectMap::New();
  put(*objects, repo());
  put(*objects,
      kustomization("infra", {.ready = "False",
                              .reason = "HealthCheckFailed",
                              .message = message,
                              .annotations = {{"quarnctl/reconcileStartedAt.1.abc",
                                               util::formatLocalTimestamp(kNow - std::chrono::seconds(30))}}}));
  // The dependency on infra is what gives apps its chain: its annotation is expected to add a
  // "waits for" line that names infra.
  put(*objects, kustomization("apps", {.dependsOn = {"infra"},
                                       .ready = "False",
                                       .reason = "DependencyNotReady",
                                       .message = "dependency 'flux-system/infra' is not ready"}));
  // Accounts for the one skipped test case that the troubled map yields next to its two failures.
  put(*objects, kustomization("paused", {.suspend = true}));
  return objects;
}

// The duration is fixed at 42 s so that the job summary's "42s" can be compared exactly.
cli::RunRecord recordOf(const cli::Ending& ending, graph::ObjectMap& objects) {
  cli::RunSettings settings;
  return cli::recordRun(ending, objects, settings, nullptr, std::chrono::seconds(42), kNow);
}

TEST(CiReports, EveryEndingThroughTheThreeReports) {
  // The case table below holds raw pointers to the maps, so these two locals have to own them for
  // the whole test.
  auto ready = graph::ObjectMap::New();
  put(*ready, repo());
  put(*ready, kustomization("apps"));
  auto trouble = troubled();
  graph::TreeNodePtr infra = trouble->Get(kInfra);
  const std::string infraError = "::error title=" + kInfra + "::HealthCheckFailed: Deployment/web not ready";
  // Only the beginning of the line, ending where infra's own state would follow. The break between
  // the two sentences appears as %0A because an annotation has to stay on one line.
  const std::string appsError = "::error title=" + kApps +
                                "::DependencyNotReady: dependency 'flux-system/infra' is not ready%0Awaits for " +
                                kInfra + ": ";
  struct Case {
    const char* name;
    cli::Ending ending;
    graph::ObjectMap* objects;
    // The troubled map has four objects: the source passes, infra and apps fail, paused is
    // skipped, hence 4, 2, 0, 1. An interrupt blames no object: both unready ones join paused as
    // skipped, and a fifth case carries the error. A start failure gives one error case and none
    // for the objects.
    size_t tests, failures, errors, skipped;
    std::string infraCase;                 // what infra's test case holds; empty: it passes or is absent
    std::vector<std::string> annotations;  // each line begins so
    std::string headline;
  } cases[] = {
      {"all ready",
       cli::Ending{EndReason::AllReady},
       ready.get(),
       2,
       0,
       0,
       0,
       "",
       {},
       "### ✅ quarnctl watch: finished"},
      {"timeout with a chain",
       cli::Ending{EndReason::Timeout},
       trouble.get(),
       4,
       2,
       0,
       1,
       R"(<failure type="timeout" message="HealthCheckFailed: Deployment/web not ready">)",
       {infraError, appsError},
       "### ⏱️ quarnctl watch: timeout"},
      {"exit condition",
       cli::Ending{EndReason::ExitCondition, infra, "Exit condition matched for unit infra\n"},
       trouble.get(),
       4,
       2,
       0,
       1,
       "<failure type=\"HealthCheckFailed\" message=\"HealthCheckFailed: Deployment/web not ready\">Exit condition "
       "matched for unit infra\n",
       {infraError, appsError},
       "### ❌ quarnctl watch: exit condition matched"},
      {"failed at a revision",
       cli::Ending{EndReason::RevisionFailed, infra, "infra failed at revision r"},
       trouble.get(),
       4,
       2,
       0,
       1,
       "<failure type=\"HealthCheckFailed\"",
       {infraError, appsError},
       "### ❌ quarnctl watch: exit condition matched"},
      {"superseded",
       cli::Ending{EndReason::RevisionSuperseded, nullptr, "Revision r was superseded"},
       trouble.get(),
       4,
       2,
       0,
       1,
       "<failure type=\"NotReady\"",
       {infraError, appsError},
       "### ❌ quarnctl watch: exit condition matched"},
      {"unit timeout",
       cli::Ending{EndReason::UnitTimeout, infra, "unit infra did not became ready after 5s"},
       trouble.get(),
       4,
       2,
       0,
       1,
       "unit infra did not became ready after 5s\n",
       {infraError, appsError},
       "### ❌ quarnctl watch: failed: unit timeout"},
      {"interrupt",
       cli::Ending{EndReason::Interrupted},
       trouble.get(),
       5,
       0,
       1,
       3,
       R"(<skipped message="not ready when the run was interrupted: )",
       {infraError, appsError},
       "### ❌ quarnctl watch: failed: interrupted"},
      {"start failure",
       beforeRun(cli::Ending{EndReason::StartFailed, nullptr, "connection refused"}),
       ready.get(),
       1,
       0,
       1,
       0,
       "",
       {"::error title=quarnctl watch::failed: could not start: connection refused"},
       "### ❌ quarnctl watch: failed: could not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three reports are made from this one record, so they describe the same state of the
    // objects.
    cli::RunRecord record = recordOf(c.ending, *c.objects);

    std::string xml = cli::junitXml(c.ending, record);
    Xmllint lint = xmllint(xml);
    EXPECT_EQ(lint.status, 0) << lint.output << xml;
    EXPECT_EQ(suiteCount(xml, "tests"), c.tests) << xml;
    EXPECT_EQ(suiteCount(xml, "failures"), c.failures) << xml;
    EXPECT_EQ(suiteCount(xml, "errors"), c.errors) << xml;
    EXPECT_EQ(suiteCount(xml, "skipped"), c.skipped) << xml;
    // Counts the elements themselves, so the totals in the suite's attributes are checked against
    // the content and not just against the table.
    EXPECT_EQ(occurrences(xml, "<testcase "), c.tests);
    EXPECT_EQ(occurrences(xml, "<failure "), c.failures);
    EXPECT_EQ(occurrences(xml, "<error "), c.errors);
    EXPECT_EQ(occurrences(xml, "<skipped "), c.skipped);
    if (!c.infraCase.empty()) {
      // Finds infra's case by name and time together, which also checks the 30 s. The text is then
      // cut at the closing tag so that a match in another object's case does not count.
      size_t at = xml.find(R"(name="flux-system/infra" time="30.000")");
      ASSERT_NE(at, std::string::npos) << xml;
      EXPECT_NE(xml.substr(at, xml.find("</testcase>", at) - at).find(c.infraCase), std::string::npos) << xml;
    }

    std::vector<std::string> lines = cli::annotationLines(c.ending, record);
    // The loop below indexes the expected list by the actual lines, so the sizes have to agree
    // before it starts.
    ASSERT_EQ(lines.size(), c.annotations.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.annotations[i])) << lines[i];

    std::string summary = cli::stepSummary(c.ending, record);
    EXPECT_EQ(summary.substr(0, summary.find('\n')), c.headline);
    EXPECT_NE(summary.find("**Duration:** 42s"), std::string::npos) << summary;
    // A run that ended before it began has no graph to draw, and the continue also skips the table
    // checks.
    if (c.ending.beforeRun) {
      EXPECT_EQ(summary.find("```mermaid"), std::string::npos) << summary;
      continue;
    }
    // The graph is rendered again here from the same map, and the summary has to contain exactly
    // that text inside its fence.
    std::string drawn = diagnose::renderMermaid(diagnose::pictureOf(*c.objects->SortDependencies()));
    EXPECT_NE(summary.find("```mermaid\n" + drawn + "```\n"), std::string::npos) << summary;
    // Every object has its row, what held the run back first.
    size_t table = summary.find("| --- |");
    ASSERT_NE(table, std::string::npos) << summary;
    // Starts right after the table's separator line, so the text begins with the first object row.
    std::string rows = summary.substr(summary.find('\n', table) + 1);
    // The first row has no line feed before it in this text and is not counted, hence one less
    // than the number of objects: 3 for the troubled map.
    EXPECT_EQ(occurrences(rows, "\n| "), c.objects->Size() - 1) << rows;
    // An interrupt and a fully ready map have no failures, so the order of their rows is left
    // open.
    if (c.failures > 0) {
      EXPECT_TRUE(rows.starts_with("| ❌ failed") || rows.starts_with("| ⏳ not ready")) << rows;
    }
  }
}

// A message that tries to command the runner, format the summary or break
// the XML stays text in all three.
TEST(CiReports, HostileMessagesStayText) {
  // The samples cover commands after a line break, a percent sequence that is already spelled out,
  // Markdown and table cells, HTML, control characters, and bytes that are not valid text. The NUL
  // is appended as a separate string because inside the literal it would end the text.
  const std::string messages[] = {
      "boom\n::add-mask::hunter2",
      "done\r\n::set-output name=ok::true",
      "x\n::error title=fake::owned\n",
      "100% done %0A::warning::fake",
      "**bold** _it_ [link](https://e.example) `code` | cell | ~~gone~~",
      "<script>alert(1)</script><img src=x onerror=alert(2)> &amp;",
      "esc \x1b[31m bell \a nul " + std::string(1, '\0') + " del \x7f",
      "forbidden \xef\xbf\xbe \xef\xbf\xbf bad \xff\xfe end",
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(::testing::PrintToString(message));
    auto objects = troubled(message);
    cli::Ending ending{EndReason::Timeout};
    cli::RunRecord record = recordOf(ending, *objects);

    std::vector<std::string> lines = cli::annotationLines(ending, record);
    // Infra and apps, as in the timeout case above; a message must not add or remove a line.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      EXPECT_TRUE(line.starts_with("::error title=Kustomization/flux-system/")) << line;
    }
    // The runner decodes what the object said, made visible, and no more.
    std::string data = lines[0].substr(lines[0].find("::", 2) + 2);
    // Bytes that are no UTF-8 cannot travel in JSON: the object holds them replaced.
    auto delivered =
        nlohmann::json::parse(nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            .get<std::string>();
    // Decoding once has to give back the object's text. For the sample with "%0A" spelled out this
    // holds only if its percent sign was itself encoded, as otherwise the decoding would produce a
    // line feed.
    EXPECT_EQ(percentDecoded(data), util::neutralise("HealthCheckFailed: " + delivered, {.keepLineFeeds = true}));

    std::string summary = cli::stepSummary(ending, record);
    for (const char* markup : {"<script", "<img", "**bold", "[link]", "`code`", "~~gone", "| cell |"}) {
      EXPECT_EQ(summary.find(markup), std::string::npos) << markup << "\n" << summary;
    }
    size_t row = summary.find("| ⏳ not ready | Kustomization/flux-system/infra |");
    ASSERT_NE(row, std::string::npos) << summary;
    std::string infraRow = summary.substr(row, summary.find('\n', row) - row);
    size_t cells = 0;
    // Counts the pipes that really divide cells, leaving out those behind a backslash. The test
    // for i == 0 keeps the look at the previous character inside the string.
    for (size_t i = 0; i < infraRow.size(); ++i) cells += infraRow[i] == '|' && (i == 0 || infraRow[i - 1] != '\\');
    // Five cells have six dividers. The sample with "| cell |" would give 8 if its two pipes were
    // not escaped, and a line break left in the message would cut the row short and give fewer.
    EXPECT_EQ(cells, 6u) << infraRow;

    std::string xml = cli::junitXml(ending, record);
    Xmllint lint = xmllint(xml);
    EXPECT_EQ(lint.status, 0) << lint.output << xml;
    // Reads the attribute back through an XML parser, which shows that the failure element sits in
    // infra's case. The single quotes are for the shell, the double ones for XPath.
    Xmllint read = xmllint(xml, "--xpath 'string(//testcase[@name=\"flux-system/infra\"]/failure/@message)'");
    EXPECT_NE(read.output.find("HealthCheckFailed: "), std::string::npos) << read.output;
  }
}

// Properties end at ':' and ',', data at a line break: both are encoded.
TEST(CiReports, EscapingOfEachFormat) {
  // The percent sign is encoded as well, so text that already looks like an escape survives
  // decoding unchanged.
  EXPECT_EQ(cli::workflowProperty("Kind/ns/a:b,c%\r\n"), "Kind/ns/a%3Ab%2Cc%25%0D%0A");
  EXPECT_EQ(cli::workflowData("a:b,c%\r\n::x"), "a:b,c%25%0D%0A::x");
  // Markup characters get a backslash, angle brackets and ampersands become entities, and the line
  // feed turns into a space because a table row has to stay on one line.
  EXPECT_EQ(cli::markdownText("a|b <i>*x*</i> & [l](u)\nnext"),
            "a\\|b &lt;i&gt;\\*x\\*&lt;/i&gt; &amp; \\[l\\]\\(u\\) next");
  EXPECT_EQ(cli::xmlText("<a href='x'>\"&\"</a>\tok\n"),
            "&lt;a href=&apos;x&apos;&gt;&quot;&amp;&quot;&lt;/a&gt;\tok\n");
  // NUL, 0x01, U+FFFE and the lone byte 0xFF each become U+FFFD, as XML cannot carry them. The
  // carriage return is written as a reference since a parser would turn a bare one into a line
  // feed. The valid two-byte character at the end passes through.
  EXPECT_EQ(cli::xmlText(std::string("nul") + '\0' + "\x01\r\xef\xbf\xbe\xff\xc3\xa9"),
            "nul\xef\xbf\xbd\xef\xbf\xbd&#13;\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9");
}

// A folder that does not exist is refused before the run; a file that
// cannot be written at the end fails the run as a report does.
TEST(CiReports, JunitPathsThatCannotBeWritten) {
  auto folder = std::filesystem::temp_directory_path() / ("junit-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The report file does not exist yet and the path is still accepted: the check concerns the
  // folder.
  EXPECT_TRUE(cli::checkJunitPath((folder / "report.xml").string()));
  auto missing = cli::checkJunitPath((folder / "absent" / "report.xml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("does not exist"), std::string::npos) << missing.error().message();

  // Checked when the run started, the folder then went away.
  cli::RunSettings settings;
  cli::RunRecorder recorder(settings);
  cli::Ending ending = beforeRun(cli::Ending{EndReason::Interrupted});
  // The folder is made and removed again so that the path is well formed but its parent is missing
  // when the writer opens it.
  std::filesystem::create_directories(folder / "gone");
  std::string path = (folder / "gone" / "report.xml").string();
  std::filesystem::remove(folder / "gone");
  cli::JunitWriter(path, recorder).save(ending);
  // The failure text is the telling check here, because an interrupt has status 1 even when its
  // report is saved.
  EXPECT_NE(ending.reportFailure.find(path), std::string::npos) << ending.reportFailure;
  EXPECT_EQ(ending.status(), cli::kFailed);

  // Written whole, in place of what was there.
  std::ofstream(folder / "report.xml") << "old";
  // A new ending is needed, since the first one still carries its reportFailure.
  cli::Ending interrupted{EndReason::Interrupted};
  cli::JunitWriter((folder / "report.xml").string(), recorder).save(interrupted);
  EXPECT_TRUE(interrupted.reportFailure.empty()) << interrupted.reportFailure;
  // Any remainder of "old" before or after the new document would make the file malformed, so a
  // successful parse shows that the content was replaced.
  EXPECT_EQ(xmllint(*util::readFile((folder / "report.xml").string())).status, 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
