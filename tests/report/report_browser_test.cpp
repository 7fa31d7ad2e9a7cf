// Opens generated reports in headless Chromium and checks what a user sees
// and can do: bars per reconciliation, red outlines for what is not ready,
// the kind check boxes, the overview brush, the tooltip and the detail pane.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "report/report.h"
#include "support/headless_browser.h"
#include "util/local_time.h"

using nlohmann::json;
using namespace std::chrono_literals;
using namespace quarnctl;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1400;
constexpr int kHeight = 900;
const std::string kStarted = "quarnctl/reconcileStartedAt";
const std::string kCompleted = "quarnctl/reconcileCompletedAt";

// Reconcile marks relative to a base time half an hour before the report is
// written, so that the chart spans about 35 minutes.
const util::SystemTime kBase = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1800s;

std::string at(int seconds) { return util::formatLocalTimestamp(kBase + std::chrono::seconds(seconds)); }

std::string utcAt(int seconds) {
  auto t = std::chrono::system_clock::to_time_t(kBase + std::chrono::seconds(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json flux(const std::string& kind, const std::string& ns, const std::string& name, int generation, json annotations,
          const std::string& ready, int observedGeneration = -1) {
  static const std::map<std::string, std::string> apiVersions = {
      {"Kustomization", "kustomize.toolkit.fluxcd.io/v1"},
      {"HelmRelease", "helm.toolkit.fluxcd.io/v2"},
      {"HelmRepository", "source.toolkit.fluxcd.io/v1"},
      {"GitRepository", "source.toolkit.fluxcd.io/v1"},
  };
  json o = {{"apiVersion", apiVersions.at(kind)},
            {"kind", kind},
            {"metadata",
             {{"name", name},
              {"namespace", ns},
              {"generation", generation},
              {"resourceVersion", "48213"},
              {"uid", "5c0e8c1a-6f7d-4a53-9d1e-" + std::string(12 - std::min<size_t>(12, name.size()), '0') +
                          name.substr(0, 12)}}},
            {"spec", {{"interval", "10m"}, {"timeout", "5m"}}}};
  if (!annotations.empty()) o["metadata"]["annotations"] = annotations;
  if (!ready.empty()) {
    o["status"] = {{"observedGeneration", generation},
                   {"conditions",
                    json::array({{{"type", "Ready"},
                                  {"status", ready},
                                  {"reason", ready == "True" ? "ReconciliationSucceeded" : "Progressing"},
                                  {"message", ready == "True" ? "Applied revision: main@sha1:3f1c2e9"
                                                              : "Reconciliation in progress"},
                                  {"lastTransitionTime", utcAt(-300)},
                                  {"observedGeneration", observedGeneration < 0 ? generation : observedGeneration}}})}};
  }
  return o;
}

json marks(std::initializer_list<std::tuple<std::string, int, int>> runs) {
  json a = json::object();
  for (auto& [suffix, start, done] : runs) {
    a[kStarted + suffix] = at(start);
    if (done >= 0) a[kCompleted + suffix] = at(done);
  }
  return a;
}

std::vector<json> clusterObjects() {
  json oci = flux("HelmRepository", "flux-system", "podinfo-oci", 1, json::object(), "");
  oci["spec"]["type"] = "oci";
  oci["spec"]["url"] = "oci://ghcr.io/stefanprodan/charts";
  json tenantsAnnotations = {{"kustomize.toolkit.fluxcd.io/ssa", "merge"}};
  return {
      flux("GitRepository", "flux-system", "flux-system", 1, marks({{".1.q7w3e9", 0, 20}}), "True"),
      // Two completed reconciliations and one still running.
      flux("Kustomization", "flux-system", "infra", 2,
           marks({{".1.r1a2b3", 0, 125}, {".2.x9y8z7", 300, 360}, {".2.k4m5n6", 900, -1}}), "False"),
      flux("Kustomization", "flux-system", "apps", 2, marks({{".2.k4m5n6", 600, 700}}), "True"),
      // Never annotated: drawn from its Ready condition like any other.
      flux("Kustomization", "flux-system", "legacy", 1, json::object(), "True"),
      // Annotated but never marked: starts at its Ready transition.
      flux("Kustomization", "tenants", "tenants", 3, tenantsAnnotations, "True"),
      oci,
      flux("HelmRelease", "podinfo", "podinfo", 1, marks({{".1.k4m5n6", 1000, 1030}}), "True"),
      flux("HelmRelease", "monitoring", "kube-prometheus-stack", 4, marks({{".4.k4m5n6", 1100, -1}}), "False"),
  };
}

class ReportInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is not installed (scripts/setup)";
    dir_ = fs::path(QUARNCTL_BINARY_DIR) / "tests" / "report" /
           ("browser-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    browser_ = std::make_unique<e2e::HeadlessBrowser>(dir_.string(), kWidth, kHeight);
  }

  void open(const std::vector<json>& objects) {
    std::string path = (dir_ / "report.html").string();
    auto made = report::Generate(objects, path, {"aB3xYz", "kind-prod", "", ""});
    ASSERT_TRUE(made) << made.error().message();
    browser_->navigate("file://" + path);
    settle();
  }

  // Waits until every bar and label has finished its transition.
  void settle() {
    ASSERT_TRUE(browser_->waitFor(R"js(
      [...document.querySelectorAll('#chart g.entry')].every(g =>
        g.querySelector('rect').getAttribute('height') === '30' &&
        getComputedStyle(g.querySelector('text')).opacity === '1')
      && !document.querySelector('#chart g.entry rect[height="0"]'))js"));
    // Transitions end within 500 ms; leave room for the last frame.
    browser_->eval("new Promise(r => setTimeout(r, 700))");
  }

  // name -> red outline, in the order of the bars from top to bottom.
  std::vector<std::pair<std::string, bool>> bars() {
    json list = browser_->eval(R"js(
      [...document.querySelectorAll('#chart g.entry')]
        .map(g => [g.getAttribute('data-name'), g.querySelector('rect').getAttribute('stroke') === 'red',
                   +g.querySelector('rect').getAttribute('y')])
        .sort((a, b) => a[2] - b[2]).map(x => [x[0], x[1]]))js");
    std::vector<std::pair<std::string, bool>> out;
    for (auto& b : list) out.emplace_back(b[0].get<std::string>(), b[1].get<bool>());
    return out;
  }

  // Centre of the first element matching the selector, in page pixels.
  std::pair<double, double> centre(const std::string& selector) {
    json r = browser_->eval(fmt::format(R"js((() => {{
      const e = document.querySelector({});
      if (!e) return null;
      const b = e.getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2]; }})())js",
                                        json(selector).dump()));
    if (r.is_null()) throw std::runtime_error("no element " + selector);
    return {r[0].get<double>(), r[1].get<double>()};
  }

  void screenshot(const std::string& name) {
    browser_->screenshot((fs::path(QUARNCTL_BINARY_DIR) / "tests" / "report" / name).string());
  }

  void expectOffline() {
    for (const auto& url : browser_->requestedUrls()) {
      EXPECT_TRUE(url.rfind("file://", 0) == 0 || url.rfind("data:", 0) == 0 || url == "about:blank")
          << "the page loaded " << url;
    }
    EXPECT_EQ(browser_->pageErrors(), std::vector<std::string>{});
  }

  fs::path dir_;
  std::unique_ptr<e2e::HeadlessBrowser> browser_;
};

const std::string kInfra = "Kustomization/flux-system/infra";

// The Kustomization bars of clusterObjects(), earliest start first; true
// where the outline is red.
using Bars = std::vector<std::pair<std::string, bool>>;
const Bars kTickedBars{
    {"Kustomization/flux-system/legacy", false},  // ready since its Ready transition
    {"Kustomization/tenants/tenants", false},           {kInfra + ".1.r1a2b3", false}, {kInfra + ".2.x9y8z7", false},
    {"Kustomization/flux-system/apps.2.k4m5n6", false}, {kInfra + ".2.k4m5n6", true},
};

}  // namespace

TEST_F(ReportInBrowser, ShowsOneBarPerReconciliationOfTheTickedKinds) {
  open(clusterObjects());
  EXPECT_EQ(browser_->eval("document.title.replace(/, \\d{4}-.*$/, '')"),
            "quarnctl watch report: run aB3xYz, context kind-prod");
  // The embedded font is the one in use.
  EXPECT_EQ(browser_->eval("document.fonts.ready.then(() => document.fonts.check('16px Inconsolata') && "
                           "[...document.fonts].some(f => f.family.includes('Inconsolata') && f.status === 'loaded'))"),
            true);
  EXPECT_EQ(browser_->eval("[...document.querySelectorAll('text, label, button')]"
                           ".filter(e => !getComputedStyle(e).fontFamily.startsWith('Inconsolata')).length"),
            0);
  EXPECT_EQ(browser_->eval("[...document.querySelectorAll('#kinds input')].map(i => [i.value, i.checked])"),
            json::parse(R"([["GitRepository",false],["Kustomization",true],["HelmRepository",false],
                            ["HelmRelease",false]])"));

  // Earliest start first; red outline exactly where the entry is not ready.
  EXPECT_EQ(bars(), kTickedBars);
  // Labels show the display name, red when not ready.
  EXPECT_EQ(browser_->eval(R"js(
      [...document.querySelectorAll('#chart g.entry')]
        .filter(g => ['Kustomization/flux-system/legacy', 'Kustomization/flux-system/infra.2.k4m5n6']
                       .includes(g.getAttribute('data-name')))
        .map(g => [g.querySelector('text').textContent, g.querySelector('text').getAttribute('fill') === 'red'])
        .sort())js"),
            json::parse(R"([["Kustomization/flux-system/infra",true],["Kustomization/flux-system/legacy",false]])"));
  // The overview holds one 2 px line per kept entry, and its height follows.
  EXPECT_EQ(browser_->eval("document.querySelectorAll('#overview g.lines rect').length"), 6);
  EXPECT_EQ(browser_->eval("document.getElementById('overview').getBoundingClientRect().height"), 35 + 2 * 6 + 16);

  // Ticking HelmRelease like a user adds its two bars.
  auto [cx, cy] = centre("#kinds input[value=HelmRelease]");
  browser_->click(cx, cy);
  settle();
  auto withReleases = bars();
  ASSERT_EQ(withReleases.size(), 8u);
  EXPECT_EQ(withReleases[6], std::make_pair(std::string("HelmRelease/podinfo/podinfo.1.k4m5n6"), false));
  EXPECT_EQ(withReleases[7],
            std::make_pair(std::string("HelmRelease/monitoring/kube-prometheus-stack.4.k4m5n6"), true));

  // The OCI HelmRepository is ready, at the end date.
  std::tie(cx, cy) = centre("#kinds input[value=HelmRepository]");
  browser_->click(cx, cy);
  settle();
  EXPECT_EQ(bars().back(), std::make_pair(std::string("HelmRepository/flux-system/podinfo-oci"), false));
  screenshot("report.png");

  // A smaller window: everything is sized again.
  browser_->call("Emulation.setDeviceMetricsOverride",
                 {{"width", 1000}, {"height", 700}, {"deviceScaleFactor", 1}, {"mobile", false}});
  EXPECT_TRUE(browser_->waitFor("document.querySelector('#chart svg').getAttribute('width') === '1000'"));
  EXPECT_EQ(browser_->eval("document.getElementById('chart').getBoundingClientRect().height"),
            700 - 60 - (35 + 2 * 9 + 16));
  EXPECT_EQ(browser_->eval("document.querySelector('#overview svg').getAttribute('width')"), "1000");
  expectOffline();
}

TEST_F(ReportInBrowser, TooltipAndDetailPane) {
  open(clusterObjects());
  auto [bx, by] = centre(fmt::format("#chart g.entry[data-name='{}.1.r1a2b3'] rect", kInfra));
  browser_->mouseMove(bx, by);
  ASSERT_TRUE(browser_->waitFor("getComputedStyle(document.getElementById('tooltip')).display === 'block'"));
  EXPECT_EQ(browser_->eval("document.getElementById('tooltip').textContent"), "Reconcile delay: 0h:2m:5s");
  // Right of the pointer when there is room, at its height.
  json tip = browser_->eval(
      "(() => { const b = document.getElementById('tooltip').getBoundingClientRect();"
      " return [b.left, b.top]; })()");
  EXPECT_NEAR(tip[0].get<double>(), bx + 10, 1);
  EXPECT_NEAR(tip[1].get<double>(), by, 1);

  // Clicking a bar opens the pane with the object as YAML; the chart narrows.
  auto [ax, ay] = centre("#chart g.entry[data-name='Kustomization/flux-system/apps.2.k4m5n6'] rect");
  browser_->click(ax, ay);
  ASSERT_TRUE(browser_->waitFor("getComputedStyle(document.getElementById('detail')).display !== 'none'"));
  std::string yaml = browser_->eval("document.getElementById('yaml').textContent");
  EXPECT_NE(yaml.find("kind: Kustomization\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  name: apps\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find(kStarted + ".2.k4m5n6: '" + at(600) + "'"), std::string::npos) << yaml;
  EXPECT_NEAR(browser_->eval("document.getElementById('left').getBoundingClientRect().width").get<double>(),
              kWidth * 0.65, 1);
  EXPECT_NEAR(browser_->eval("document.getElementById('detail').getBoundingClientRect().width").get<double>(),
              kWidth * 0.35, 1);
  settle();

  // Another bar replaces the content.
  std::tie(ax, ay) = centre(fmt::format("#chart g.entry[data-name='{}.2.k4m5n6'] rect", kInfra));
  browser_->click(ax, ay);
  ASSERT_TRUE(browser_->waitFor("document.getElementById('yaml').textContent.includes('name: infra')"));
  browser_->mouseMove(ax, ay);
  settle();
  screenshot("report_detail.png");

  auto [closeX, closeY] = centre("#close");
  browser_->click(closeX, closeY);
  ASSERT_TRUE(browser_->waitFor("getComputedStyle(document.getElementById('detail')).display === 'none'"));
  EXPECT_NEAR(browser_->eval("document.getElementById('left').getBoundingClientRect().width").get<double>(), kWidth, 1);
  expectOffline();
}

TEST_F(ReportInBrowser, OverviewBrushSelectsATimeWindow) {
  open(clusterObjects());
  // The overview's drawing area is the middle half of the left column; its
  // scale runs from the earliest start (tenants, base - 300 s) to the end date
  // (about base + 1800 s). Selecting its first 40 % keeps what overlaps
  // roughly base - 300 s .. base + 540 s.
  json box = browser_->eval(
      "(() => { const b = document.querySelector('#overview svg').getBoundingClientRect();"
      " return [b.left, b.width, b.top]; })()");
  double areaLeft = box[0].get<double>() + box[1].get<double>() / 4;
  double areaWidth = box[1].get<double>() / 2;
  double y = box[2].get<double>() + 38;
  browser_->drag(areaLeft + 2, areaLeft + areaWidth * 0.4, y);
  settle();
  EXPECT_EQ(bars(), (Bars{
                        {"Kustomization/flux-system/legacy", false},
                        {"Kustomization/tenants/tenants", false},
                        {kInfra + ".1.r1a2b3", false},
                        {kInfra + ".2.x9y8z7", false},
                    }));
  // An entry that starts before the window has its label at the left edge.
  EXPECT_EQ(browser_->eval("document.querySelector(\"#chart g.entry[data-name='Kustomization/tenants/tenants'] "
                           "text\").getAttribute('x')"),
            "10");
  screenshot("report_brush.png");

  // A click without dragging clears the window.
  browser_->click(areaLeft + areaWidth * 0.8, y);
  settle();
  EXPECT_EQ(bars().size(), 6u);
  expectOffline();
}

TEST_F(ReportInBrowser, EmptyReportShowsNoEntries) {
  open({});
  EXPECT_EQ(browser_->eval("document.querySelectorAll('#chart g.entry').length"), 0);
  EXPECT_EQ(browser_->eval("document.querySelectorAll('#kinds input').length"), 0);
  expectOffline();
}

TEST_F(ReportInBrowser, WrittenInOneZoneViewedInAnother) {
  // A CI artifact: marks written in New York, the report opened in Tokyo.
  // Read in the viewer's zone the marks would move 14 hours away from the
  // Ready transitions, which are UTC instants.
  const char* saved = std::getenv("TZ");
  std::string previous = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::vector<json> objects = clusterObjects();
  std::string path = (dir_ / "report.html").string();
  auto made = report::Generate(objects, path, {"aB3xYz", "kind-prod", "", ""});
  saved ? setenv("TZ", previous.c_str(), 1) : unsetenv("TZ");
  tzset();
  ASSERT_TRUE(made) << made.error().message();
  browser_->call("Emulation.setTimezoneOverride", {{"timezoneId", "Asia/Tokyo"}});
  browser_->navigate("file://" + path);
  settle();
  EXPECT_EQ(bars(), kTickedBars);
  auto [bx, by] = centre(fmt::format("#chart g.entry[data-name='{}.1.r1a2b3'] rect", kInfra));
  browser_->mouseMove(bx, by);
  ASSERT_TRUE(browser_->waitFor("getComputedStyle(document.getElementById('tooltip')).display === 'block'"));
  EXPECT_EQ(browser_->eval("document.getElementById('tooltip').textContent"), "Reconcile delay: 0h:2m:5s");
  expectOffline();
}
