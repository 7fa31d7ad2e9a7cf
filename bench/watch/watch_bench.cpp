// Benchmarks of `quarnctl watch --log` against the in-process test cluster:
//
//  start-up      all objects ready: wall time from launch to the end of the
//                run ("All Done: all resources are ready!") and peak memory,
//                side by side with `kubectl wait --for=condition=Ready` over
//                the same cluster; medians of a few runs and their ratios.
//  steady state  some objects progressing so the run goes on; a stream of
//                Ready-message changes made through the cluster itself, as
//                fast as possible and paced at 1,000 per second, on a small
//                and a large graph: quarnctl's CPU time per change, whether
//                every change was logged, and whether a queue overflowed.
//  burst         every Kustomization progressing, then all of them turned
//                ready at once, as a cluster-wide Flux upgrade does: the time
//                from the last change sent to the end of the run, and how
//                much log mode wrote meanwhile.
//
// Timings are printed, never asserted.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/flux_fixtures.h"
#include "watch/bench_cli.h"
#include "watch/bench_cluster.h"
#include "watch/child_process.h"
#include "watch/flux_population.h"
#include "watch/log_follower.h"

namespace {

using namespace quarnctl::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Config {
  size_t objects = 10000;
  size_t smallObjects = 1000;
  size_t events = 1000;
  int runs = 3;
  double pacedRate = 1000;  // changes per second of the paced stream
  // kubectl wait checks each object with a request of its own under its
  // client-side rate limit (about 5 per second): on a large cluster a run
  // takes minutes. It is stopped after this long and its time extrapolated.
  int kubectlWaitLimit = 60;
  size_t burstObjects = 25000;  // 15,000 of them Kustomizations
  bool startup = true;
  bool steady = true;
  bool burst = true;
  bool kubectlCompression = false;
  size_t serveObjects = 0;  // > 0: only serve such a cluster, for profiling by hand
  bool serveAllReady = false;
  std::string quarnctl = QUARNCTL_WATCH_BINARY;
  std::string kubectl = "/usr/bin/kubectl";
};

const char* kUsage = R"(watch_bench [options]
  --objects N        objects in the large cluster (10000)
  --small N          objects in the small cluster of the steady-state comparison (1000)
  --events N         status changes per steady-state run (1000)
  --runs N           start-up runs per program; medians are reported (3)
  --rate N           changes per second of the paced stream (1000)
  --wait-limit S     stop kubectl wait after S seconds and extrapolate its time (60)
  --burst N          objects in the burst cluster, three fifths Kustomizations (25000)
  --startup-only, --steady-only, --burst-only
  --kubectl-compression   let kubectl ask for gzip (the emulator's encoder is slow)
  --serve N          only serve a cluster of N objects (1% not ready) and print its
                     kubeconfig path, until interrupted: for perf, valgrind and the like
  --all-ready        with --serve: every object ready, as in the start-up benchmark
  --quarnctl PATH, --kubectl PATH
)";

Config parseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return optionValue(argc, argv, i, kUsage); };
    if (a == "--objects")
      c.objects = std::stoul(value());
    else if (a == "--small")
      c.smallObjects = std::stoul(value());
    else if (a == "--events")
      c.events = std::stoul(value());
    else if (a == "--runs")
      c.runs = std::stoi(value());
    else if (a == "--rate")
      c.pacedRate = std::stod(value());
    else if (a == "--wait-limit")
      c.kubectlWaitLimit = std::stoi(value());
    else if (a == "--burst")
      c.burstObjects = std::stoul(value());
    else if (a == "--startup-only")
      c.steady = c.burst = false;
    else if (a == "--steady-only")
      c.startup = c.burst = false;
    else if (a == "--burst-only")
      c.startup = c.steady = false;
    else if (a == "--kubectl-compression")
      c.kubectlCompression = true;
    else if (a == "--serve")
      c.serveObjects = std::stoul(value());
    else if (a == "--all-ready")
      c.serveAllReady = true;
    else if (a == "--quarnctl")
      c.quarnctl = value();
    else if (a == "--kubectl")
      c.kubectl = value();
    else {
      fmt::print(stderr, "{}", kUsage);
      std::exit(a == "--help" || a == "-h" ? 0 : 2);
    }
  }
  return c;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t countOccurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---- start-up ----

struct Sample {
  double seconds = 0;
  double rssMb = 0;
  bool extrapolated = false;  // stopped early: seconds is a projection, rssMb a lower bound
};

std::optional<Sample> startQuarnctl(const Config& c, const BenchCluster& bc) {
  std::string err = bc.dir.file("quarnctl.err");
  ChildProcess child(bc.quarnctlWatch(c.quarnctl), "/dev/null", err);
  auto exit = child.wait(10min);
  std::string log = readFile(err);
  bool done = log.find("All Done: all resources are ready!") != std::string::npos;
  if (exit.status != 0 || !done) {
    fmt::print("  quarnctl failed (status {}{}), last output:\n{}\n", exit.status, exit.killed ? ", killed" : "",
               log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    return std::nullopt;
  }
  return Sample{exit.seconds, exit.maxRssKb / 1024.0};
}

std::vector<std::string> kubectlArgs(const Config& c, const BenchCluster& bc, std::vector<std::string> rest) {
  std::vector<std::string> argv{c.kubectl, "--kubeconfig", bc.kubeconfig, "--cache-dir", bc.dir.file("kube-cache")};
  if (!c.kubectlCompression) argv.push_back("--disable-compression");
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// `kubectl wait --for=condition=Ready kustomizations,helmreleases --all -A`.
// When it is stopped at the limit, its time is projected from the share of
// objects it had confirmed, as it works through them at a steady rate.
std::optional<Sample> kubectlWait(const Config& c, const BenchCluster& bc, size_t expected) {
  std::string out = bc.dir.file("kubectl.out");
  std::string err = bc.dir.file("kubectl.err");
  ChildProcess child(
      kubectlArgs(c, bc,
                  {"wait", "--for=condition=Ready", "kustomizations,helmreleases", "--all", "-A", "--timeout=60m"}),
      out, err);
  auto exit = child.wait(std::chrono::seconds(c.kubectlWaitLimit));
  size_t met = countOccurrences(readFile(out), "condition met");
  if (exit.killed && met > 0) {
    return Sample{exit.seconds * double(expected) / double(met), exit.maxRssKb / 1024.0, true};
  }
  if (exit.status != 0 || met != expected) {
    fmt::print("  kubectl wait failed (status {}, {} of {} met): {}\n", exit.status, met, expected,
               readFile(err).substr(0, 2000));
    return std::nullopt;
  }
  return Sample{exit.seconds, exit.maxRssKb / 1024.0};
}

// `kubectl get kustomizations,helmreleases -A -o json`: the one list that any
// client needs to see every readiness; the floor of what kubectl can do.
std::optional<Sample> kubectlGet(const Config& c, const BenchCluster& bc) {
  ChildProcess child(kubectlArgs(c, bc, {"get", "kustomizations,helmreleases", "-A", "-o", "json"}), "/dev/null",
                     bc.dir.file("kubectl-get.err"));
  auto exit = child.wait(10min);
  if (exit.status != 0) {
    fmt::print("  kubectl get failed (status {}): {}\n", exit.status,
               readFile(bc.dir.file("kubectl-get.err")).substr(0, 2000));
    return std::nullopt;
  }
  return Sample{exit.seconds, exit.maxRssKb / 1024.0};
}

struct Series {
  std::string name;
  std::vector<double> seconds{}, rssMb{};
  bool extrapolated = false;

  void add(const std::optional<Sample>& s) {
    if (!s) return;
    seconds.push_back(s->seconds);
    rssMb.push_back(s->rssMb);
    extrapolated = extrapolated || s->extrapolated;
  }
};

std::string show(const std::optional<Sample>& s) {
  if (!s) return "  failed";
  return fmt::format("{}{:7.2f} s {:6.1f} MiB", s->extrapolated ? "~" : " ", s->seconds, s->rssMb);
}

void benchStartup(const Config& c) {
  fmt::print(
      "\n== start-up: {} ready objects: `quarnctl watch --log` until \"All Done\", "
      "`kubectl wait --for=condition=Ready kustomizations,helmreleases --all -A`, "
      "`kubectl get kustomizations,helmreleases -A -o json`{}\n",
      c.objects, c.kubectlCompression ? "" : " (kubectl with --disable-compression)");
  BenchCluster bc(c.objects, 0);
  size_t expected = bc.population.kustomizations + bc.population.helmReleases;
  // Warm kubectl's discovery cache once so that every run times the work itself.
  {
    ChildProcess warm(kubectlArgs(c, bc, {"api-resources"}), "/dev/null", "/dev/null");
    warm.wait(2min);
  }
  Series q{"quarnctl watch"}, w{"kubectl wait"}, g{"kubectl get"};
  for (int run = 1; run <= c.runs; ++run) {
    // Rotate the order so that no program always meets the warmest cluster.
    std::optional<Sample> qs, ws, gs;
    for (int i = 0; i < 3; ++i) {
      switch ((run + i) % 3) {
        case 0: qs = startQuarnctl(c, bc); break;
        case 1: ws = kubectlWait(c, bc, expected); break;
        default: gs = kubectlGet(c, bc); break;
      }
    }
    fmt::print("  run {}: quarnctl watch {}   kubectl wait {}   kubectl get {}\n", run, show(qs), show(ws), show(gs));
    q.add(qs), w.add(ws), g.add(gs);
  }
  if (q.seconds.empty()) {
    fmt::print("  quarnctl failed every run\n");
    return;
  }
  double qt = median(q.seconds), qm = median(q.rssMb);
  fmt::print("  median quarnctl watch {:7.2f} s {:6.1f} MiB\n", qt, qm);
  for (const Series* k : {&w, &g}) {
    if (k->seconds.empty()) continue;
    double kt = median(k->seconds), km = median(k->rssMb);
    fmt::print("  median {:<14} {}{:7.2f} s {:6.1f} MiB{}\n", k->name, k->extrapolated ? "~" : " ", kt, km,
               k->extrapolated
                   ? fmt::format("  (stopped after {} s; time projected, memory a lower bound)", c.kubectlWaitLimit)
                   : "");
    fmt::print("    time {}/quarnctl {:6.2f}x (goal >= 2x: {})   memory quarnctl/{} {:5.2f} (goal <= 0.33: {})\n",
               k->name, kt / qt, kt / qt >= 2 ? "met" : "NOT met", k->name, qm / km,
               qm / km <= 1.0 / 3 ? "met" : "NOT met");
  }
}

// ---- steady state ----

struct SteadyResult {
  size_t logged = 0;
  size_t queueFull = 0;
  double sendSeconds = 0;
  double drainSeconds = 0;  // first change to last line logged
  double cpuSeconds = 0;
  double rssMb = 0;
  bool complete = false;
};

nlohmann::json changePatch(const ObjectRef& ref, const std::string& tag) {
  if (ref.kind == "HelmRelease") {
    return readyMessagePatch("UpgradeSucceeded",
                             fmt::format("Helm upgrade succeeded for release {}/{} ({})", ref.ns, ref.name, tag));
  }
  return readyMessagePatch("ReconciliationSucceeded", "Applied revision: main@sha1:" + tag);
}

void patchOrThrow(BenchCluster& bc, const ObjectRef& ref, const std::string& tag) {
  auto patched = bc.cluster->patch(ref.apiVersion, ref.kind, ref.ns, ref.name, changePatch(ref, tag));
  if (!patched) throw std::runtime_error("patch: " + patched.error().message());
}

std::optional<SteadyResult> steadyRun(const Config& c, BenchCluster& bc, double rate, int round) {
  const auto& targets = bc.population.changeable;
  std::string err = bc.dir.file(fmt::format("steady-{}.err", round));
  ChildProcess child(bc.quarnctlWatch(c.quarnctl), "/dev/null", err);
  LogFollower log(err, {" state changed: ", "queue is full"});

  // The watch is live once a change made now is logged; until then changes
  // would only reach the initial listing. The first target is the probe.
  size_t warmups = 0;
  auto deadline = Clock::now() + 5min;
  while (log.count(0) == 0) {
    if (Clock::now() > deadline) {
      fmt::print("  quarnctl never logged a change; log:\n{}\n", readFile(err).substr(0, 2000));
      return std::nullopt;
    }
    patchOrThrow(bc, targets[0], fmt::format("probe-{}-{}", round, warmups++));
    for (int i = 0; i < 20 && !log.poll(); ++i) std::this_thread::sleep_for(10ms);
  }
  // Let the probe changes still in flight and the start's own writes settle.
  std::this_thread::sleep_for(1s);
  log.poll();
  size_t before = log.count(0);
  double cpuBefore = child.cpuSeconds();

  size_t stride = std::max<size_t>(1, (targets.size() - 1) / c.events);
  auto t0 = Clock::now();
  for (size_t k = 0; k < c.events; ++k) {
    if (rate > 0)
      std::this_thread::sleep_until(
          t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / rate)));
    const auto& ref = targets[1 + (k * stride) % (targets.size() - 1)];
    patchOrThrow(bc, ref, fmt::format("r{}-e{}", round, k));
  }
  SteadyResult r;
  r.sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // Wait for every change to be logged; give up after 10 s without progress.
  auto lastProgress = Clock::now();
  auto lastLine = t0;
  while (log.count(0) - before < c.events && Clock::now() - lastProgress < 10s) {
    if (log.poll())
      lastProgress = lastLine = Clock::now();
    else
      std::this_thread::sleep_for(2ms);
  }
  r.drainSeconds = std::chrono::duration<double>(lastLine - t0).count();
  r.cpuSeconds = child.cpuSeconds() - cpuBefore;
  r.rssMb = child.peakRssKb() / 1024.0;
  std::this_thread::sleep_for(200ms);  // a late duplicate or overflow line would show now
  log.poll();
  r.logged = log.count(0) - before;
  r.queueFull = log.count(1);
  r.complete = r.logged >= c.events;
  child.stop(SIGINT);
  return r;
}

void benchSteady(const Config& c) {
  fmt::print("\n== steady state: {} Ready-message changes made through the cluster, quarnctl watch --log\n", c.events);
  struct Row {
    size_t objects;
    std::string mode;
    SteadyResult r;
  };
  std::vector<Row> rows;
  int round = 0;
  for (size_t objects : {c.smallObjects, c.objects}) {
    BenchCluster bc(objects, 100);
    for (double rate : {0.0, c.pacedRate}) {
      auto r = steadyRun(c, bc, rate, ++round);
      if (!r) continue;
      std::string mode = rate > 0 ? fmt::format("{:.0f}/s", rate) : "burst";
      fmt::print(
          "  {:>6} objects {:>7}: sent in {:6.3f} s ({:6.0f}/s), logged {}/{} after {:6.3f} s, "
          "queue full {}, CPU {:6.3f} s = {:7.3f} ms/change, peak RSS {:6.1f} MiB{}\n",
          objects, mode, r->sendSeconds, c.events / r->sendSeconds, r->logged, c.events, r->drainSeconds, r->queueFull,
          r->cpuSeconds, 1000 * r->cpuSeconds / c.events, r->rssMb, r->complete ? "" : "  CHANGES NOT LOGGED");
      rows.push_back({objects, mode, *r});
    }
  }
  // Growth of the per-change cost with the graph, stream mode by stream mode.
  for (const auto& small : rows) {
    for (const auto& large : rows) {
      if (small.objects != c.smallObjects || large.objects != c.objects || small.mode != large.mode) continue;
      double ratio = small.r.cpuSeconds > 0 ? large.r.cpuSeconds / small.r.cpuSeconds : 0;
      fmt::print("  CPU per change, {} vs {} objects ({}): {:5.2f}x for {:.0f}x the objects\n", large.objects,
                 small.objects, small.mode, ratio, double(large.objects) / small.objects);
    }
  }
}

// ---- burst ----

nlohmann::json progressingPatch(const std::string& message) {
  return {{"status",
           {{"conditions",
             nlohmann::json::array({quarnctl::testing::readyCondition({"Unknown", "Progressing", message})})}}}};
}

struct BurstResult {
  double afterLastChange = 0;  // seconds from the last change sent to the exit
  double lastLogged = 0;       // ... to the line of the last change (-1: not seen)
  double cpuSeconds = 0;       // quarnctl's CPU time from the first change sent to the exit
  double sendSeconds = 0;
  size_t stderrBytes = 0;
  size_t stateLines = 0;
  int status = -1;  // -1: killed at the limit
};

std::optional<BurstResult> burstRun(const Config& c, BenchCluster& bc, int round) {
  const auto& targets = bc.population.progressing;
  std::string err = bc.dir.file(fmt::format("burst-{}.err", round));
  ChildProcess child(bc.quarnctlWatch(c.quarnctl), "/dev/null", err);
  LogFollower log(err, {" state changed: "});
  // Live once a change made now is logged.
  size_t probes = 0;
  auto deadline = Clock::now() + 5min;
  while (log.count(0) == 0) {
    if (Clock::now() > deadline) {
      fmt::print("  quarnctl never logged a change; log:\n{}\n", readFile(err).substr(0, 2000));
      return std::nullopt;
    }
    auto patched = bc.cluster->patch(targets[0].apiVersion, targets[0].kind, targets[0].ns, targets[0].name,
                                     progressingPatch(fmt::format("probe {}-{}", round, probes++)));
    if (!patched) throw std::runtime_error("patch: " + patched.error().message());
    for (int i = 0; i < 20 && !log.poll(); ++i) std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  BurstResult r;
  log.poll();
  size_t allLogged = log.count(0) + targets.size();
  double cpuBefore = child.cpuSeconds();
  auto t0 = Clock::now();
  for (const auto& ref : targets) {
    auto patched = bc.cluster->patch(ref.apiVersion, ref.kind, ref.ns, ref.name, readyPatch());
    if (!patched) throw std::runtime_error("patch: " + patched.error().message());
  }
  auto sent = Clock::now();
  r.sendSeconds = std::chrono::duration<double>(sent - t0).count();
  // The last change logged and the exit apart: what comes between is the
  // end of the run (the summary, the reconcile marks still being written).
  r.lastLogged = -1;
  for (auto limit = sent + 1min; Clock::now() < limit; std::this_thread::sleep_for(1ms)) {
    log.poll();
    if (log.count(0) >= allLogged) {
      r.lastLogged = std::chrono::duration<double>(Clock::now() - sent).count();
      break;
    }
  }
  auto exit = child.wait(5min);
  r.afterLastChange = std::chrono::duration<double>(Clock::now() - sent).count();
  r.cpuSeconds = exit.cpuSeconds - cpuBefore;
  r.status = exit.killed ? -1 : exit.status;
  std::string text = readFile(err);
  r.stderrBytes = text.size();
  r.stateLines = countOccurrences(text, " state changed: ");
  // Progressing again for the next run.
  for (const auto& ref : targets) {
    auto patched = bc.cluster->patch(ref.apiVersion, ref.kind, ref.ns, ref.name, progressingPatch("upgrading"));
    if (!patched) throw std::runtime_error("patch: " + patched.error().message());
  }
  return r;
}

void benchBurst(const Config& c) {
  fmt::print("\n== burst: every Kustomization progressing, then all turned ready at once; quarnctl watch --log\n");
  BenchCluster bc(c.burstObjects, 1);
  std::vector<double> after, bytes;
  for (int run = 1; run <= c.runs; ++run) {
    auto r = burstRun(c, bc, run);
    if (!r) continue;
    fmt::print(
        "  run {}: {} changes sent in {:6.2f} s; all logged {:6.2f} s and exit {} {:6.2f} s after the last one "
        "(goal <= 2 s), CPU {:5.2f} s, stderr {:7.2f} MB (goal <= 5 MB), {} state lines\n",
        run, bc.population.progressing.size(), r->sendSeconds, r->lastLogged, r->status, r->afterLastChange,
        r->cpuSeconds, r->stderrBytes / 1e6, r->stateLines);
    after.push_back(r->afterLastChange);
    bytes.push_back(double(r->stderrBytes));
  }
  if (after.empty()) return;
  fmt::print("  median: exit {:6.2f} s after the last change ({}), stderr {:7.2f} MB ({})\n", median(after),
             median(after) <= 2 ? "met" : "NOT met", median(bytes) / 1e6, median(bytes) <= 5e6 ? "met" : "NOT met");
}

void serve(size_t objects, bool allReady) {
  BenchCluster bc(objects, allReady ? 0 : 100);
  fmt::print("serving at {}; kubeconfig {}\n", bc.cluster->url(), bc.kubeconfig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace

int main(int argc, char** argv) {
  Config c = parseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also through a pipe
  try {
    if (c.serveObjects > 0) {
      serve(c.serveObjects, c.serveAllReady);
      return 0;
    }
    if (c.startup) benchStartup(c);
    if (c.steady) benchSteady(c);
    if (c.burst) benchBurst(c);
  } catch (const std::exception& e) {
    fmt::print(stderr, "watch_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
