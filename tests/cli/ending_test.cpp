// Every way a watch run ends, rendered by every view: each ending's words
// appear once, the JSON result line comes last with the status the process
// exits on, and the summary's heading names what ended the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/ending.h"
#include "cli/json_events.h"
#include "cli/log_view.h"
#include "cli/save_report.h"
#include "cli/spinner_view.h"
#include "cli/timeout_summary.h"
#include "graph_fixture.h"
#include "spinner/manager.h"
#include "util/logger.h"

using namespace quarnctl;
using namespace quarnctl::testing::graph_fixture;
using cli::EndReason;
using nlohmann::json;

namespace {

const std::string kTarget = "Kustomization/flux-system/apps";

// What each view made of one ending.
struct Rendered {
  std::vector<std::string> log;  // messages, without their header
  std::string spinner;           // the display's last line; empty when it was not shown
  std::vector<json> lines;       // the JSON lines
  std::string summary;           // standard output of the summary view
};

Rendered render(const cli::Ending& ending, graph::ObjectMap& objects, const cli::RunSettings& settings) {
  Rendered out;
  cli::RunJudge judge(objects, settings);
  util::setLogSink([&](std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS.ffffff " before the message, a line feed after it.
    std::string text(line.substr(std::min<size_t>(27, line.size())));
    if (text.ends_with('\n')) text.pop_back();
    out.log.push_back(text);
  });
  std::FILE* lines = std::tmpfile();
  cli::LogView log(settings);
  cli::JsonEvents events(lines);
  spinner::spinnerManager display{util::Context::background(), [](std::string_view) {}, [] { return 30; }};
  cli::SpinnerView spinnerView(display, settings);
  kube::Config config;
  cli::SummaryView summary(objects, settings, config, true);
  std::vector<cli::WatchView*> views{&log, &events, &summary};
  if (!ending.beforeRun) views.push_back(&spinnerView);
  cli::ViewList list(views);
  ::testing::internal::CaptureStdout();
  if (!ending.beforeRun) list.ended(ending, judge);
  list.finished(ending);
  out.summary = ::testing::internal::GetCapturedStdout();
  util::setLogSink(nullptr);
  if (!ending.beforeRun && !display.GetSpinners().empty()) out.spinner = display.GetSpinners().back()->GetMessage();
  std::rewind(lines);
  char buffer[8192];
  while (std::fgets(buffer, sizeof buffer, lines) != nullptr) out.lines.push_back(json::parse(buffer));
  std::fclose(lines);
  return out;
}

cli::Ending beforeRun(cli::Ending ending) {
  ending.beforeRun = true;
  return ending;
}

TEST(Ending, EveryViewRendersEveryEnding) {
  auto objects = graph::ObjectMap::New();
  put(*objects, repo());
  put(*objects, kustomization("apps", {.ready = "False", .reason = "InstallFailed", .message = "retries exhausted"}));
  graph::TreeNodePtr apps = objects->Get(kTarget);
  const std::string match = "Exit condition matched for unit " + kTarget + " with message: retries exhausted\n";
  struct Case {
    const char* name;
    cli::Ending ending;
    std::string words;    // the log's last word (an empty line after the match text), once; empty: none
    std::string spinner;  // the display's final line
    int status;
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
    SCOPED_TRACE(c.name);
    cli::RunSettings settings{.target = kTarget};
    Rendered r = render(c.ending, *objects, settings);
    EXPECT_EQ(c.ending.status(), c.status);
    if (c.words.empty()) {
      EXPECT_EQ(r.log, std::vector<std::string>{});
    } else {
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), c.words), 1) << ::testing::PrintToString(r.log);
    }
    if (!c.ending.beforeRun) {
      EXPECT_EQ(r.spinner, c.spinner);
    }
    ASSERT_FALSE(r.lines.empty());
    const json& result = r.lines.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["exitStatus"], c.status);
    EXPECT_EQ(result["meaning"], c.meaning);
    for (size_t i = 0; i + 1 < r.lines.size(); ++i) EXPECT_NE(r.lines[i]["type"], "result");
    EXPECT_EQ(r.summary.substr(0, r.summary.find('\n')), c.heading);
  }
}

// A report that cannot be written turns the status to 1 before the result
// line says it, whatever ended the run; the summary still names the ending.
TEST(Ending, AReportThatCannotBeWrittenFailsTheRunBeforeTheResultLine) {
  auto objects = graph::ObjectMap::New();
  put(*objects, repo());
  cli::RunSettings settings;
  cli::Ending ending{EndReason::Timeout};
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
