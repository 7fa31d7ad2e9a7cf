// The HTML report of real `watch --save` runs: the objects it holds carry the
// reconcile marks the run wrote, and the page draws them as a user expects.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/flux_fixtures.h"
#include "support/headless_browser.h"

using namespace quarnctl;
using namespace quarnctl::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kKs = "kustomize.toolkit.fluxcd.io/v1";
const std::string kStarted = "quarnctl/reconcileStartedAt";
const std::string kCompleted = "quarnctl/reconcileCompletedAt";
const ConditionSpec kProgressing{"Unknown", "Progressing", "Reconciliation in progress"};

json annotations(const json& object) { return object["metadata"].value("annotations", json::object()); }

// The suffix of the first annotation key starting with prefix, or nothing.
std::optional<std::string> markSuffix(const json& object, const std::string& prefix) {
  json a = annotations(object);
  for (const auto& [key, value] : a.items()) {
    if (key.starts_with(prefix)) return key.substr(prefix.size());
  }
  return std::nullopt;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The data array the page's script holds.
json reportData(const fs::path& report) {
  std::string page = readFile(report);
  const std::string start = "const data = ";
  size_t from = page.find(start);
  size_t to = page.find("const endDateText", from);
  if (from == std::string::npos || to == std::string::npos) return nullptr;
  std::string text = page.substr(from + start.size(), to - from - start.size());
  while (!text.empty() && (text.back() == ';' || std::isspace(static_cast<unsigned char>(text.back())))) {
    text.pop_back();
  }
  return json::parse(text, nullptr, false);
}

std::string qualifiedName(const json& o) {
  return fmt::format("{}/{}/{}", o.value("kind", ""), o["metadata"].value("namespace", ""),
                     o["metadata"].value("name", ""));
}

using Bars = std::multiset<std::pair<std::string, bool>>;  // entry name, red outline

// The bars a user must see for these objects and kinds: one per latest
// reconcile start plus one per earlier completed one, outlined in red when
// the entry is not ready.
Bars expectedBars(const json& data, const std::set<std::string>& kinds) {
  Bars out;
  for (const auto& o : data) {
    if (!kinds.contains(o.value("kind", ""))) continue;
    std::string name = qualifiedName(o);
    if (o.value("kind", "") == "HelmRepository" && o["spec"].value("type", "") == "oci") {
      out.insert({name, false});
      continue;
    }
    json a = annotations(o);
    bool ready = false;
    for (const auto& c : o.value("status", json::object()).value("conditions", json::array())) {
      if (c.value("type", "") != "Ready") continue;
      ready = c.value("status", "") == "True" &&
              c.value("observedGeneration", int64_t{-1}) == o["metadata"].value("generation", int64_t{0});
      break;
    }
    std::string latest, latestSuffix;
    for (const auto& [key, value] : a.items()) {
      if (!key.starts_with(kStarted)) continue;
      if (latestSuffix.empty() || value.get<std::string>() > latest) {
        latest = value.get<std::string>();
        latestSuffix = key.substr(kStarted.size());
      }
    }
    for (const auto& [key, value] : a.items()) {
      if (!key.starts_with(kStarted)) continue;
      std::string suffix = key.substr(kStarted.size());
      if (suffix != latestSuffix && a.contains(kCompleted + suffix)) out.insert({name + suffix, false});
    }
    out.insert({name + latestSuffix, !ready});
  }
  return out;
}

// What a Flux controller does at the end of a reconciliation: the Ready
// condition, and the reconcile request (if any) marked as handled.
void reconciled(ClusterFixture& f, const std::string& name, const ConditionSpec& c = {}) {
  json current = f.get(kKs, "Kustomization", "flux-system", name);
  int64_t generation = current["metadata"].value("generation", int64_t{1});
  json patch = {{"status",
                 {{"observedGeneration", generation},
                  {"conditions", json::array({readyCondition(c, generation)})},
                  {"lastHandledReconcileAt", annotations(current).value("reconcile.fluxcd.io/requestedAt", "")}}}};
  ASSERT_TRUE(f.cluster->patch(kKs, "Kustomization", "flux-system", name, patch));
}

class SavedReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is not installed (scripts/setup)";
    dir_ = fs::path(QUARNCTL_BINARY_DIR) / "tests" / "cli" / "report_e2e" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void open(const fs::path& report) {
    browser_ = std::make_unique<e2e::HeadlessBrowser>(dir_.string(), 1400, 900);
    browser_->navigate("file://" + report.string());
    settle();
  }

  // Waits until every bar and label has finished its transition.
  void settle() {
    ASSERT_TRUE(browser_->waitFor(R"js(
      [...document.querySelectorAll('#chart g.entry')].every(g =>
        g.querySelector('rect').getAttribute('height') === '30' &&
        getComputedStyle(g.querySelector('text')).opacity === '1'))js"));
    browser_->eval("new Promise(r => setTimeout(r, 700))");
  }

  Bars bars() {
    json list = browser_->eval(R"js(
      [...document.querySelectorAll('#chart g.entry')].map(g =>
        [g.getAttribute('data-name'), g.querySelector('rect').getAttribute('stroke') === 'red']))js");
    Bars out;
    for (const auto& b : list) out.insert({b[0].get<std::string>(), b[1].get<bool>()});
    return out;
  }

  void tick(const std::string& kind) {
    json r = browser_->eval(fmt::format(R"js((() => {{
      const b = document.querySelector('#kinds input[value={}]').getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2]; }})())js",
                                        kind));
    browser_->click(r[0].get<double>(), r[1].get<double>());
    settle();
  }

  std::set<std::string> kindsInData(const json& data) {
    std::set<std::string> kinds;
    for (const auto& o : data) kinds.insert(o.value("kind", ""));
    return kinds;
  }

  fs::path dir_;
  std::unique_ptr<e2e::HeadlessBrowser> browser_;
};

TEST_F(SavedReport, RunWithReconciliationsShowsTheirMarks) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "infra", {}, kProgressing));
  f.add(kustomization("flux-system", "apps", {"infra"}, kProgressing));
  f.add(kustomization("flux-system", "other", {}, kProgressing));
  fs::path report = dir_ / "report.html";
  Process p(f.quarnctl({"watch", "--log", "--reconcile", "--save", report.string(), "Kustomization/flux-system/apps"}));

  auto get = [&](const std::string& name) { return f.get(kKs, "Kustomization", "flux-system", name); };
  ASSERT_TRUE(eventually([&] { return markSuffix(get("infra"), kStarted).has_value(); })) << p.errSoFar();
  // Marks have whole seconds: let each reconciliation last a few, so that
  // the bars have a length.
  std::this_thread::sleep_for(2500ms);
  reconciled(f, "infra");
  ASSERT_TRUE(eventually([&] {
    return markSuffix(get("infra"), kCompleted).has_value() && markSuffix(get("apps"), kStarted).has_value();
  })) << p.errSoFar();
  std::this_thread::sleep_for(2500ms);
  // A visible change after the marks: once it is logged, the watched cache
  // holds the marks too (one ordered stream for the kind).
  reconciled(f, "apps", {"Unknown", "Progressing", "Health check in progress"});
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/apps state changed: Progressing - Health check in progress", 60s))
      << p.errSoFar();
  p.signal(SIGINT);
  auto r = p.wait(60s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(logMessages(r.err).back(), "Command was interrupted");

  // The target's tree only, without managed fields, with the run's marks.
  json data = reportData(report);
  ASSERT_TRUE(data.is_array()) << readFile(report).substr(0, 2000);
  std::set<std::string> names;
  for (const auto& o : data) {
    names.insert(qualifiedName(o));
    EXPECT_FALSE(o["metadata"].contains("managedFields")) << o.dump();
  }
  EXPECT_EQ(names, (std::set<std::string>{"GitRepository/flux-system/repo", "Kustomization/flux-system/infra",
                                          "Kustomization/flux-system/apps"}));
  json infra, apps;
  for (const auto& o : data) {
    if (qualifiedName(o) == "Kustomization/flux-system/infra") infra = o;
    if (qualifiedName(o) == "Kustomization/flux-system/apps") apps = o;
  }
  auto infraSuffix = markSuffix(infra, kStarted);
  ASSERT_TRUE(infraSuffix) << infra.dump();
  EXPECT_TRUE(annotations(infra).contains(kCompleted + *infraSuffix)) << infra.dump();
  auto appsSuffix = markSuffix(apps, kStarted);
  ASSERT_TRUE(appsSuffix) << apps.dump();
  EXPECT_FALSE(markSuffix(apps, kCompleted)) << apps.dump();

  open(report);
  // Only Kustomizations are ticked at first: infra's completed run, and apps
  // still running and not ready.
  Bars want{{"Kustomization/flux-system/infra" + *infraSuffix, false},
            {"Kustomization/flux-system/apps" + *appsSuffix, true}};
  EXPECT_EQ(bars(), want);
  EXPECT_EQ(bars(), expectedBars(data, {"Kustomization"}));
  // The repository was ready before the run and never marked: no
  // annotations at all, drawn from its Ready condition, not red.
  tick("GitRepository");
  want.insert({"GitRepository/flux-system/repo", false});
  EXPECT_EQ(bars(), want);

  // Clicking apps opens its YAML.
  json c = browser_->eval(fmt::format(R"js((() => {{
      const b = document.querySelector("#chart g.entry[data-name='{}'] rect").getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2]; }})())js",
                                      "Kustomization/flux-system/apps" + *appsSuffix));
  browser_->click(c[0].get<double>(), c[1].get<double>());
  ASSERT_TRUE(browser_->waitFor("getComputedStyle(document.getElementById('detail')).display !== 'none'")) << c.dump();
  std::string yaml = browser_->eval("document.getElementById('yaml').textContent");
  EXPECT_NE(yaml.find("kind: Kustomization"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("name: apps"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find(kStarted + *appsSuffix), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Health check in progress"), std::string::npos) << yaml;
  EXPECT_EQ(browser_->pageErrors(), std::vector<std::string>{});
  browser_->screenshot((dir_ / "report.png").string());
}

// The demo fleet brought up by the Flux simulator, watched to the end.
TEST_F(SavedReport, DemoRun) {
  testcluster::Options options;
  options.timeScale = 2;
  ClusterFixture f(options);
  auto loaded = f.cluster->loadFile(std::string(QUARNCTL_SOURCE_DIR) + "/testcluster/scenarios/demo.yaml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  fs::path report = dir_ / "report.html";
  auto r = runProcess(f.quarnctl({"watch", "--log", "--reconcile", "--save", report.string()}), {}, 240s);
  ASSERT_EQ(r.status, 0) << r.err;

  json data = reportData(report);
  ASSERT_TRUE(data.is_array());
  size_t marked = 0;
  for (const auto& o : data) marked += markSuffix(o, kCompleted).has_value();
  EXPECT_GE(marked, 8u) << data.dump(1);

  open(report);
  EXPECT_EQ(bars(), expectedBars(data, {"Kustomization"}));
  for (const auto& kind : kindsInData(data)) {
    if (kind != "Kustomization") tick(kind);
  }
  EXPECT_EQ(bars(), expectedBars(data, kindsInData(data)));
  EXPECT_EQ(browser_->pageErrors(), std::vector<std::string>{});
  browser_->screenshot((dir_ / "demo-report.png").string());
}

TEST(SavedReportFailure, UnwritablePathInLogModeIsOneLogLineAndStatus1) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  auto r = runProcess(f.quarnctl({"watch", "--log", "--save", "/nonexistent-dir/report.html"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto lines = logMessages(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[1], "All Done: all resources are ready!");
  EXPECT_NE(lines[2].find("/nonexistent-dir/report.html"), std::string::npos) << r.err;
}

}  // namespace
