/*
 * Builds JSON for Flux objects that look already reconciled and feeds such objects to a test
 * cluster. Each builder fills in apiVersion, kind, metadata and spec, then hands the object to
 * withStatus, which adds the status part. ClusterFixture starts the cluster first and writes a
 * kubeconfig for it into its own temporary directory; after that, objects are added, read and
 * patched, and a failed cluster call becomes an exception that ends the test. The last two
 * functions cut captured stderr into lines that can be compared without their timestamps.
 */
#include "support/flux_fixtures.h"

#include <regex>
#include <sstream>
#include <stdexcept>

namespace quarnctl::testing {

// The transition time is a constant, so the same spec and generation give equal conditions on
// every run.
json readyCondition(const ConditionSpec& c, int64_t generation) {
  return {{"type", "Ready"},
          {"status", c.status},
          {"reason", c.reason},
          {"message", c.message},
          {"observedGeneration", generation},
          {"lastTransitionTime", "2026-01-01T00:00:00Z"}};
}

namespace {
// An empty c.status leaves the conditions key out altogether, which differs from an empty list.
// The observed generation of 1 matches the default generation of readyCondition.
json withStatus(json object, const ConditionSpec& c) {
  object["status"] = {{"observedGeneration", 1}};
  // json::array makes the one-element list an array for certain; plain nested braces leave it to
  // the library to choose between an array and an object.
  if (!c.status.empty()) object["status"]["conditions"] = json::array({readyCondition(c)});
  return object;
}

json meta(const std::string& ns, const std::string& name) { return {{"name", name}, {"namespace", ns}}; }
}  // namespace

json gitRepository(const std::string& ns, const std::string& name, ConditionSpec c) {
  // Only the default reason is swapped, so a reason the caller chose stays as it is. setReady
  // makes no such swap: a repository patched with a default ConditionSpec gets
  // "ReconciliationSucceeded".
  if (c.reason == "ReconciliationSucceeded") c.reason = "Succeeded";
  return withStatus({{"apiVersion", "source.toolkit.fluxcd.io/v1"},
                     {"kind", "GitRepository"},
                     {"metadata", meta(ns, name)},
                     {"spec", {{"interval", "1m"}, {"url", "https://example.com/repo.git"}}}},
                    c);
}

json kustomization(const std::string& ns, const std::string& name, const std::vector<std::string>& dependsOn,
                   ConditionSpec c, const std::string& source) {
  // Starts as an array so that no dependencies give [] and not null. With dependsOn {"infra"} the
  // result is [{"name": "infra"}], a reference without a namespace.
  json deps = json::array();
  for (const auto& d : dependsOn) deps.push_back({{"name", d}});
  return withStatus({{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
                     {"kind", "Kustomization"},
                     {"metadata", meta(ns, name)},
                     {"spec",
                      {{"interval", "10m"},
                       {"path", "./" + name},
                       {"dependsOn", deps},
                       {"sourceRef", {{"kind", "GitRepository"}, {"name", source}}}}}},
                    c);
}

// The release name doubles as the chart name, and the chart source is a HelmRepository called
// "charts", so a test that needs the source to exist must add one with that name.
json helmRelease(const std::string& ns, const std::string& name, ConditionSpec c) {
  return withStatus(
      {{"apiVersion", "helm.toolkit.fluxcd.io/v2"},
       {"kind", "HelmRelease"},
       {"metadata", meta(ns, name)},
       {"spec",
        {{"interval", "10m"},
         {"chart", {{"spec", {{"chart", name}, {"sourceRef", {{"kind", "HelmRepository"}, {"name", "charts"}}}}}}}}}},
      c);
}

json helmChart(const std::string& ns, const std::string& name, ConditionSpec c) {
  return withStatus({{"apiVersion", "source.toolkit.fluxcd.io/v1"},
                     {"kind", "HelmChart"},
                     {"metadata", meta(ns, name)},
                     {"spec", {{"chart", name}, {"sourceRef", {{"kind", "HelmRepository"}, {"name", "charts"}}}}}},
                    c);
}

json helmRepository(const std::string& ns, const std::string& name, ConditionSpec c) {
  return withStatus({{"apiVersion", "source.toolkit.fluxcd.io/v1"},
                     {"kind", "HelmRepository"},
                     {"metadata", meta(ns, name)},
                     {"spec", {{"url", "https://charts.example.com"}}}},
                    c);
}

// Throws when the cluster or its kubeconfig cannot be set up, so a constructed fixture has both.
ClusterFixture::ClusterFixture(testcluster::Options options) {
  auto started = testcluster::Cluster::start(options);
  if (!started) throw std::runtime_error("test cluster: " + started.error().message());
  cluster = std::move(*started);
  kubeconfig = dir.file("kubeconfig");
  if (auto st = cluster->writeKubeconfig(kubeconfig); !st) {
    throw std::runtime_error("kubeconfig: " + st.error().message());
  }
}

void ClusterFixture::add(const json& object) {
  auto created = cluster->create(object);
  if (!created) throw std::runtime_error("create: " + created.error().message());
}

// Reads the object first, because the condition has to carry the object's current generation to
// count as up to date. An object at generation 3 gets 3 both in status.observedGeneration and in
// the condition; one without a generation gets 1. A missing object throws in get, before anything
// is patched.
void ClusterFixture::setReady(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                              const std::string& name, ConditionSpec c) {
  auto current = get(apiVersion, kind, ns, name);
  int64_t generation = current["metadata"].value("generation", int64_t{1});
  json patch = {
      {"status", {{"observedGeneration", generation}, {"conditions", json::array({readyCondition(c, generation)})}}}};
  auto patched = cluster->patch(apiVersion, kind, ns, name, patch);
  if (!patched) throw std::runtime_error("patch: " + patched.error().message());
}

// Throws instead of returning null, so callers can index the result directly.
json ClusterFixture::get(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                         const std::string& name) const {
  auto got = cluster->get(apiVersion, kind, ns, name);
  if (!got) throw std::runtime_error("no object " + kind + "/" + ns + "/" + name);
  return *got;
}

std::vector<std::string> ClusterFixture::quarnctl(std::vector<std::string> args) const {
  std::vector<std::string> argv{quarnctlBinary(), "--kubeconfig", kubeconfig};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> logMessages(const std::string& err) {
  // Anchored at the line start and needing six fractional digits and a space, so a time further
  // along in a message stays. Static, so the pattern is compiled once.
  static const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) out.push_back(std::regex_replace(line, header, ""));
  // A line without the header is kept whole. Blank lines inside the text are kept too, but a final
  // newline adds no empty entry.
  return out;
}

// Compares whole lines, not substrings.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace quarnctl::testing
