// Start-up of `quarnctl watch --log` on large clusters, against the test
// cluster over HTTPS with its etcd latency on, side by side in one run with
//   - curl fetching the same six lists at resourceVersion=0 in parallel (what
//     the server cannot serve faster: the floor of any client);
//   - `kubectl get <the six kinds> -A -o json`.
// At each size (10,000 and 50,000 ready objects by default): wall time to
// the exit ("All Done") and peak RSS, medians of a few runs in rotating
// order, their ratios, and the requests quarnctl made. Then, at the first
// size: the growth to the last size and the memory held per object, the
// start-up against older servers (watch-list ignored or refused), and a
// relist after "410 Gone". Figures are printed, never asserted.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/flux_fixtures.h"
#include "util/files.h"
#include "watch/bench_cli.h"
#include "watch/bench_cluster.h"
#include "watch/child_process.h"

namespace {

using namespace quarnctl::bench;
using namespace std::chrono_literals;
using quarnctl::testcluster::RequestRecord;
using quarnctl::testcluster::WatchListSupport;
using Clock = std::chrono::steady_clock;

struct Config {
  std::vector<size_t> sizes{10000, 50000};
  int runs = 3;
  bool kubectlRuns = true;
  bool hold = false;
  std::string quarnctl = QUARNCTL_WATCH_BINARY;
  std::string kubectl = "/usr/bin/kubectl";
  std::string curl = "/usr/bin/curl";
};

const char* kUsage = R"(startup_bench [options]
  --sizes N,M,...    ready objects of each cluster (10000,50000); the first also
                     serves the older-server and relist runs
  --runs N           runs per program and size; medians are reported (3)
  --no-kubectl       leave kubectl out (its runs take the longest)
  --hold             start the first size's cluster, print the watch command
                     against it and wait for end of input (to profile by hand)
  --quarnctl PATH, --kubectl PATH, --curl PATH
)";

Config parseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return optionValue(argc, argv, i, kUsage); };
    if (a == "--sizes") {
      c.sizes.clear();
      std::string list = value();
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        c.sizes.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (a == "--runs") {
      c.runs = std::max(1, std::stoi(value()));
    } else if (a == "--hold") {
      c.hold = true;
    } else if (a == "--no-kubectl") {
      c.kubectlRuns = false;
    } else if (a == "--quarnctl") {
      c.quarnctl = value();
    } else if (a == "--kubectl") {
      c.kubectl = value();
    } else if (a == "--curl") {
      c.curl = value();
    } else {
      fmt::print(stderr, "{}", kUsage);
      std::exit(a == "--help" || a == "-h" ? 0 : 2);
    }
  }
  return c;
}

std::string readFile(const std::string& path) { return quarnctl::util::readFile(path).value_or(""); }

std::string tail(const std::string& text, size_t bytes = 2000) {
  return text.substr(text.size() > bytes ? text.size() - bytes : 0);
}

// ---- what quarnctl asked of the server ----

// The requests of a start-up, by the path the server took.
struct RequestCounts {
  size_t crdChecks = 0;
  size_t cacheLists = 0;       // answered whole from the watch cache
  size_t consistentReads = 0;  // pages read from etcd
  size_t continuePages = 0;    // lists that followed a continue token
  size_t watchLists = 0;       // watches streaming the initial state
  size_t watches = 0;
  size_t refused = 0;  // answered 4xx/5xx, or a watch answered by a "410 Gone" ERROR event
  size_t other = 0;
  std::set<std::string> resources;  // the paths listed or watched

  explicit RequestCounts(const std::vector<RequestRecord>& records) {
    for (const auto& r : records) {
      bool watch = r.query.find("watch=1") != std::string::npos;
      if (r.status >= 400 || (watch && r.served.empty())) {
        ++refused;
      } else if (r.path.find("/customresourcedefinitions") != std::string::npos) {
        ++crdChecks;
      } else if (r.served == "watch-cache" || r.served == "etcd") {
        ++(r.served == "etcd" ? consistentReads : cacheLists);
        if (r.query.find("continue=") != std::string::npos) ++continuePages;
        resources.insert(r.path);
      } else if (r.served == "watch-list" || r.served == "watch") {
        ++(r.served == "watch" ? watches : watchLists);
        resources.insert(r.path);
      } else {
        ++other;
      }
    }
  }

  std::string describe() const {
    return fmt::format(
        "{} CRD check, {} lists from the watch cache, {} consistent reads ({} continued pages), {} watch-lists, "
        "{} watches, {} refused, {} other",
        crdChecks, cacheLists, consistentReads, continuePages, watchLists, watches, refused, other);
  }
};

// ---- the three programs ----

struct Sample {
  double seconds = 0;
  double rssMb = 0;
};

struct Series {
  std::vector<double> seconds{}, rssMb{};
  void add(const std::optional<Sample>& s) {
    if (!s) return;
    seconds.push_back(s->seconds);
    rssMb.push_back(s->rssMb);
  }
  bool empty() const { return seconds.empty(); }
  double time() const { return median(seconds); }
  double rss() const { return median(rssMb); }
};

std::string show(const std::optional<Sample>& s) {
  if (!s) return "  failed";
  return fmt::format("{:7.3f} s {:7.1f} MiB", s->seconds, s->rssMb);
}

// Runs a program to its end; a failure is printed with the end of its output.
std::optional<Sample> runToEnd(const std::vector<std::string>& argv, const std::string& errPath,
                               const std::string& mustSay = "") {
  ChildProcess child(argv, "/dev/null", errPath);
  auto exit = child.wait(10min);
  std::string err = readFile(errPath);
  if (exit.status != 0 || (!mustSay.empty() && err.find(mustSay) == std::string::npos)) {
    fmt::print("  {} failed (status {}{}): {}\n", argv[0], exit.status, exit.killed ? ", killed" : "", tail(err));
    return std::nullopt;
  }
  return Sample{exit.seconds, exit.maxRssKb / 1024.0};
}

struct Programs {
  std::vector<std::string> quarnctl, curl, kubectl;
};

// Each resource path as kubectl names it: "kustomizations.kustomize.toolkit.fluxcd.io".
std::string kubectlResources(const std::set<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    // /apis/<group>/<version>/<resource>
    std::vector<std::string> parts;
    for (size_t at = 1; at <= path.size();) {
      size_t slash = std::min(path.find('/', at), path.size());
      parts.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    if (parts.size() != 4 || parts[0] != "apis") throw std::runtime_error("unexpected resource path " + path);
    out += (out.empty() ? "" : ",") + parts[3] + "." + parts[1];
  }
  return out;
}

Programs programsFor(const Config& c, const BenchCluster& bc, const std::set<std::string>& paths) {
  Programs p;
  p.quarnctl = bc.quarnctlWatch(c.quarnctl);
  std::string ca = bc.dir.file("ca.pem");
  std::ofstream(ca) << bc.cluster->caPem();
  p.curl = {c.curl,
            "-sS",
            "--fail",
            "--parallel",
            "--parallel-immediate",
            "--cacert",
            ca,
            "-H",
            "Authorization: Bearer " + bc.cluster->token(),
            "-H",
            "Accept: application/json"};
  for (const auto& path : paths) {
    p.curl.insert(p.curl.end(), {"-o", "/dev/null", bc.cluster->url() + path + "?resourceVersion=0"});
  }
  // kubectl without gzip, as quarnctl and curl read these responses: the test
  // cluster's compressor is far slower than a real server's.
  p.kubectl = {c.kubectl,
               "--kubeconfig",
               bc.kubeconfig,
               "--cache-dir",
               bc.dir.file("kube-cache"),
               "--disable-compression",
               "get",
               kubectlResources(paths),
               "-A",
               "-o",
               "json"};
  return p;
}

// One quarnctl start-up to "All Done", with the requests it made.
std::optional<Sample> quarnctlStartup(const Programs& p, BenchCluster& bc, std::optional<RequestCounts>* counts) {
  bc.cluster->clearRequests();
  auto s = runToEnd(p.quarnctl, bc.dir.file("quarnctl.err"), "All Done: all resources are ready!");
  if (counts) counts->emplace(bc.cluster->requests());
  return s;
}

struct SizeResult {
  size_t objects = 0;
  Series quarnctl, curl, kubectl;
};

SizeResult benchSize(const Config& c, BenchCluster& bc, size_t objects) {
  fmt::print("\n== {} ready objects, over HTTPS, etcd latency on\n", objects);
  Programs p;
  p.quarnctl = bc.quarnctlWatch(c.quarnctl);
  std::optional<RequestCounts> counts;
  // The first run is a warm-up that also names the resources to compare on.
  if (!quarnctlStartup(p, bc, &counts)) throw std::runtime_error("quarnctl cannot start");
  fmt::print("  requests at start-up: {}\n", counts->describe());
  p = programsFor(c, bc, counts->resources);
  fmt::print("  curl of the {} lists: {} ... ?resourceVersion=0\n", counts->resources.size(),
             *counts->resources.begin());
  if (c.kubectlRuns) {
    fmt::print("  kubectl get {} -A -o json\n", kubectlResources(counts->resources));
    runToEnd(p.kubectl, bc.dir.file("kubectl.err"));  // warms its discovery cache
  }
  runToEnd(p.curl, bc.dir.file("curl.err"));

  SizeResult r;
  r.objects = objects;
  int programs = c.kubectlRuns ? 3 : 2;
  for (int run = 1; run <= c.runs; ++run) {
    // Rotate the order so that no program always meets the warmest cluster.
    std::optional<Sample> q, u, k;
    for (int i = 0; i < programs; ++i) {
      switch ((run + i) % programs) {
        case 0: q = quarnctlStartup(p, bc, nullptr); break;
        case 1: u = runToEnd(p.curl, bc.dir.file("curl.err")); break;
        default: k = runToEnd(p.kubectl, bc.dir.file("kubectl.err")); break;
      }
    }
    fmt::print("  run {}: quarnctl {}   curl {}{}\n", run, show(q), show(u),
               c.kubectlRuns ? "   kubectl " + show(k) : "");
    r.quarnctl.add(q), r.curl.add(u), r.kubectl.add(k);
  }
  if (r.quarnctl.empty()) return r;
  double qt = r.quarnctl.time(), qm = r.quarnctl.rss();
  fmt::print("  median quarnctl {:7.3f} s {:7.1f} MiB\n", qt, qm);
  if (!r.curl.empty()) {
    fmt::print("  median curl     {:7.3f} s {:7.1f} MiB   quarnctl/curl time {:5.2f}x (goal <= 1.2x)\n", r.curl.time(),
               r.curl.rss(), qt / r.curl.time());
  }
  if (!r.kubectl.empty()) {
    double kt = r.kubectl.time(), km = r.kubectl.rss();
    fmt::print(
        "  median kubectl  {:7.3f} s {:7.1f} MiB   kubectl/quarnctl time {:5.2f}x (goal >= 4x), "
        "quarnctl/kubectl peak RSS {:5.2f} (goal <= 0.25)\n",
        kt, km, kt / qt, qm / km);
  }
  return r;
}

// ---- older servers and relists, on one cluster ----

void benchOlderServers(const Config& c, BenchCluster& bc, size_t objects) {
  fmt::print("\n== {} ready objects: start-up against older servers\n", objects);
  Programs p;
  p.quarnctl = bc.quarnctlWatch(c.quarnctl);
  struct Mode {
    const char* name;
    WatchListSupport watchList;
    bool watchCache;
  };
  for (Mode mode : {Mode{"watch-list supported", WatchListSupport::Supported, true},
                    Mode{"watch-list ignored (older server)", WatchListSupport::Ignored, true},
                    Mode{"watch-list refused", WatchListSupport::Refused, true},
                    Mode{"watch-list ignored, no watch cache", WatchListSupport::Ignored, false}}) {
    quarnctl::testcluster::ReadPaths paths;
    paths.watchList = mode.watchList;
    paths.watchCache = mode.watchCache;
    bc.cluster->setReadPaths(paths);
    Series s;
    std::optional<RequestCounts> counts;
    for (int run = 0; run < c.runs; ++run) s.add(quarnctlStartup(p, bc, &counts));
    if (s.empty()) continue;
    fmt::print("  {:<36} median {:7.3f} s {:7.1f} MiB; requests: {}\n", mode.name, s.time(), s.rss(),
               counts->describe());
  }
  bc.cluster->setReadPaths({});
}

// Waits until the records satisfy `done`; false after `limit`.
template <typename Done>
bool waitForRequests(BenchCluster& bc, Done done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done(RequestCounts(bc.cluster->requests()))) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// quarnctl runs with one object held back from ready; once its state is in,
// every resource version expires and every watch is closed: each cache
// meets "410 Gone" and relists with a consistent read. Timed from the fault
// to the last new watch; then the held-back object becomes ready and
// quarnctl must see it and finish, which proves the watches live again.
void benchRelist(const Config& c, BenchCluster& bc, size_t objects) {
  fmt::print("\n== {} objects: relist after \"410 Gone\"\n", objects);
  const ObjectRef& held = bc.population.changeable.back();
  namespace fx = quarnctl::testing;
  auto readyPatch = [](const fx::ConditionSpec& spec) {
    return nlohmann::json{{"status", {{"conditions", nlohmann::json::array({fx::readyCondition(spec)})}}}};
  };
  const std::string heldMessage = "held back by the relist benchmark";
  if (!bc.cluster->patch(held.apiVersion, held.kind, held.ns, held.name,
                         readyPatch({"Unknown", "Progressing", heldMessage}))) {
    throw std::runtime_error("cannot hold back " + held.name);
  }

  bc.cluster->clearRequests();
  std::string errPath = bc.dir.file("relist.err");
  ChildProcess child(bc.quarnctlWatch(c.quarnctl), "/dev/null", errPath);
  for (auto deadline = Clock::now() + 5min; readFile(errPath).find(heldMessage) == std::string::npos;) {
    if (Clock::now() > deadline)
      throw std::runtime_error("quarnctl never showed its state: " + tail(readFile(errPath)));
    std::this_thread::sleep_for(10ms);
  }
  RequestCounts start(bc.cluster->requests());
  size_t streams = start.watchLists + start.watches;

  bc.cluster->clearRequests();
  auto t0 = Clock::now();
  bc.cluster->expireResourceVersions();
  bc.cluster->closeWatches();
  bool relisted = waitForRequests(
      bc, [&](const RequestCounts& r) { return r.watches >= streams; }, 2min);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  RequestCounts relist(bc.cluster->requests());

  bc.cluster->patch(held.apiVersion, held.kind, held.ns, held.name,
                    readyPatch({"True", "UpgradeSucceeded", "released after the relist"}));
  auto exit = child.wait(1min);
  fmt::print("  relist {} in {:.3f} s; requests: {}\n", relisted ? "done" : "NOT done", seconds, relist.describe());
  fmt::print("  after it, the held-back object's change {} (status {})\n",
             exit.status == 0 ? "was seen and quarnctl finished" : "was NOT seen", exit.status);
}

void printGrowth(const SizeResult& small, const SizeResult& large) {
  if (small.quarnctl.empty() || large.quarnctl.empty()) return;
  double objects = double(large.objects) / double(small.objects);
  double time = large.quarnctl.time() / small.quarnctl.time();
  double rss = large.quarnctl.rss() / small.quarnctl.rss();
  double held = (large.quarnctl.rss() - small.quarnctl.rss()) * 1024 * 1024 / double(large.objects - small.objects);
  fmt::print("\n== growth from {} to {} objects ({:.1f}x)\n", small.objects, large.objects, objects);
  fmt::print("  quarnctl time {:5.2f}x, peak RSS {:5.2f}x (goal each <= 5.5x)\n", time, rss);
  if (!small.curl.empty() && !large.curl.empty()) {
    fmt::print("  curl time {:5.2f}x\n", large.curl.time() / small.curl.time());
  }
  fmt::print("  memory held per object: {:.0f} bytes (peak RSS difference over the objects added)\n", held);
}

}  // namespace

int main(int argc, char** argv) {
  Config c = parseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also through a pipe
  try {
    std::vector<SizeResult> results;
    for (size_t objects : c.sizes) {
      BenchCluster bc(objects, 0);
      if (c.hold) {
        std::string command;
        for (const auto& arg : bc.quarnctlWatch(c.quarnctl)) command += arg + " ";
        fmt::print("{}\n(end of input stops the cluster)\n", command);
        while (std::getchar() != EOF) {
        }
        return 0;
      }
      results.push_back(benchSize(c, bc, objects));
      if (results.size() > 1) continue;
      benchOlderServers(c, bc, objects);
      benchRelist(c, bc, objects);  // last: it changes an object
    }
    if (results.size() > 1) printGrowth(results.front(), results.back());
  } catch (const std::exception& e) {
    fmt::print(stderr, "startup_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
