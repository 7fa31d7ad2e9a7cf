// quarnctl_soak: a chaos run of `quarnctl watch -o json` against the test
// cluster. About 2,000 Flux objects change status, appear and disappear at
// random while the server fails in every way it can (closed watches, 410
// expiries, 429 with Retry-After, 500/503 bursts, slow and stalled responses,
// dropped connections, a full restart on the same port); then everything
// becomes ready. It checks that
//   - quarnctl's last word on every object equals the cluster's truth,
//   - the run ends 0 once everything is ready, and a run with one object
//     left failing ends otherwise,
//   - resident memory, descriptors and threads of quarnctl stay flat.
// Exit status 0 when every check holds.
//
//   quarnctl_soak [--seconds 60] [--objects 2000] [--seed N]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/flux_fixtures.h"
#include "support/process.h"

using namespace quarnctl;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClusterFixture;
using testing::ConditionSpec;

namespace {

constexpr const char* kKsVersion = "kustomize.toolkit.fluxcd.io/v1";
constexpr const char* kSentinel = "soak-sentinel";

struct Settings {
  int seconds = 60;
  int objects = 2000;
  unsigned seed = std::random_device{}();
};

// The cluster's truth about one Kustomization: whether its Ready condition
// is True (with the observed generation current) and its reason.
struct Truth {
  bool ready = false;
  std::string reason;
};

ConditionSpec conditionFor(bool ready, const std::string& reason) {
  return {ready ? "True" : "False", reason, ready ? "Applied revision: main@sha1:1234" : "soak: " + reason};
}

// Kustomizations of one name space per 100 objects, each namespace with the
// GitRepository they all read from.
class FluxEstate {
 public:
  FluxEstate(ClusterFixture& f, int objects, std::mt19937& random) : f_(f), random_(random) {
    namespaces_ = std::max(1, objects / 100);
    for (int n = 0; n < namespaces_; ++n) f_.add(testing::gitRepository(ns(n), "repo"));
    for (int i = 0; i < objects - namespaces_; ++i) create(false);
    // Never ready before the end, so that the run cannot end during the chaos.
    f_.add(testing::kustomization(ns(0), kSentinel, {}, conditionFor(false, "Progressing")));
  }

  void create(bool mayBeReady) {
    std::string n = ns(next_ % namespaces_), name = fmt::format("ks-{}", next_);
    ++next_;
    bool ready = mayBeReady && coin();
    f_.add(testing::kustomization(n, name, {}, conditionFor(ready, ready ? "ReconciliationSucceeded" : "Progressing")));
    truth_[n + "/" + name] = {ready, ready ? "ReconciliationSucceeded" : "Progressing"};
  }

  void changeOne() {
    if (truth_.empty()) return;
    auto it = std::next(truth_.begin(), pick(truth_.size()));
    static const std::vector<std::string> reasons{"ReconciliationSucceeded", "Progressing", "BuildFailed",
                                                  "HealthCheckFailed", "DependencyNotReady"};
    std::string reason = reasons[pick(reasons.size())];
    set(it->first, reason == "ReconciliationSucceeded", reason);
  }

  void deleteOne() {
    if (truth_.size() < 10) return;
    auto it = std::next(truth_.begin(), pick(truth_.size()));
    auto [n, name] = split(it->first);
    if (auto st = f_.cluster->remove(kKsVersion, "Kustomization", n, name); !st) {
      throw std::runtime_error("delete: " + st.error().message());
    }
    truth_.erase(it);
  }

  void allReady(const std::string& except = "") {
    for (auto& [key, truth] : truth_) {
      if (key != except && (!truth.ready || truth.reason != "ReconciliationSucceeded")) {
        set(key, true, "ReconciliationSucceeded");
      }
    }
    if (except.empty()) f_.setReady(kKsVersion, "Kustomization", ns(0), kSentinel);
  }

  void set(const std::string& key, bool ready, const std::string& reason) {
    auto [n, name] = split(key);
    f_.setReady(kKsVersion, "Kustomization", n, name, conditionFor(ready, reason));
    truth_[key] = {ready, reason};
  }

  const std::map<std::string, Truth>& truth() const { return truth_; }
  size_t count() const { return truth_.size() + namespaces_ + 1; }  // with the sources and the sentinel
  std::string ns(int n) const { return fmt::format("soak-{:02}", n); }

 private:
  static std::pair<std::string, std::string> split(const std::string& key) {
    auto slash = key.find('/');
    return {key.substr(0, slash), key.substr(slash + 1)};
  }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool coin() { return pick(2) == 0; }

  ClusterFixture& f_;
  std::mt19937& random_;
  int namespaces_ = 1;
  int next_ = 0;
  std::map<std::string, Truth> truth_;  // the Kustomizations that change, by "namespace/name"
};

// Every fault the test cluster can make, one at a time.
class FaultInjector {
 public:
  FaultInjector(testcluster::Cluster& cluster, std::mt19937& random) : cluster_(cluster), random_(random) {}

  void injectOne() {
    switch (std::uniform_int_distribution<int>(0, 8)(random_)) {
      case 0: cluster_.closeWatches(), count("watches closed"); break;
      case 1: cluster_.expireResourceVersions(), cluster_.closeWatches(), count("410 expiries"); break;
      case 2: fail(429, 5, 1, "429 with Retry-After"); break;
      case 3: fail(500, 20, 0, "500 bursts"); break;
      case 4: fail(503, 20, 1, "503 bursts"); break;
      case 5: slow(); break;
      case 6: stall(); break;
      case 7: cluster_.faults().resetConnections(3), count("connection resets"); break;
      case 8: restart(); break;
    }
  }

  void clear() {
    cluster_.faults().clearFailures();
    cluster_.faults().resetConnections(0);
    cluster_.setLatency(0ms);
    cluster_.faults().setStallWatches(false);
  }

  const std::map<std::string, int>& counts() const { return counts_; }
  int total() const {
    int n = 0;
    for (const auto& [kind, c] : counts_) n += c;
    return n;
  }

 private:
  void count(const std::string& kind) { ++counts_[kind]; }
  void fail(int status, int times, int retryAfter, const std::string& kind) {
    testcluster::FailureRule rule;
    rule.count = times;
    rule.status = status;
    rule.retryAfterSeconds = retryAfter;
    cluster_.failRequests(rule);
    count(kind);
  }
  void slow() {
    cluster_.setLatency(std::chrono::milliseconds(200 + std::uniform_int_distribution<int>(0, 800)(random_)));
    std::this_thread::sleep_for(2s);
    cluster_.setLatency(0ms);
    count("slow responses");
  }
  void stall() {
    cluster_.faults().setStallWatches(true);
    cluster_.closeWatches();
    std::this_thread::sleep_for(3s);
    cluster_.faults().setStallWatches(false);
    cluster_.closeWatches();
    count("stalled watches");
  }
  void restart() {
    // At most one outage every 15 s, so that the run is not only outages.
    auto now = std::chrono::steady_clock::now();
    if (now - lastRestart_ < 15s) {
      cluster_.closeWatches();
      count("watches closed");
      return;
    }
    lastRestart_ = now;
    cluster_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + std::uniform_int_distribution<int>(0, 2500)(random_)));
    if (auto st = cluster_.restart(); !st) throw std::runtime_error("restart: " + st.error().message());
    count("server restarts");
  }

  testcluster::Cluster& cluster_;
  std::mt19937& random_;
  std::map<std::string, int> counts_;
  std::chrono::steady_clock::time_point lastRestart_{};
};

// The quarnctl process among our children, found by its parent in /proc.
pid_t childNamed(const std::string& comm) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (auto* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && line.substr(open + 1, close - open - 1) == comm) found = std::stoi(entry->d_name);
  }
  closedir(proc);
  return found;
}

struct Sample {
  double seconds = 0;
  double rssMiB = 0;
  double fds = 0;
  double threads = 0;
};

std::optional<Sample> sample(pid_t pid, double seconds) {
  Sample s{seconds};
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  bool any = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024, any = true;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stod(line.substr(8));
  }
  if (!any) return std::nullopt;
  if (DIR* fds = opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (auto* entry = readdir(fds)) s.fds += entry->d_name[0] != '.';
    closedir(fds);
  }
  return s;
}

// Least-squares slope of a series, per minute.
double slopePerMinute(const std::vector<Sample>& samples, double Sample::*field) {
  if (samples.size() < 2) return 0;
  double n = double(samples.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    sx += s.seconds, sy += s.*field, sxx += s.seconds * s.seconds, sxy += s.seconds * (s.*field);
  }
  double d = n * sxx - sx * sx;
  return d == 0 ? 0 : 60 * (n * sxy - sx * sy) / d;
}

// The JSON lines quarnctl printed: its last status line per object and the
// result line.
struct Stream {
  std::map<std::string, json> last;  // by "namespace/name" of Kustomizations
  json result;
  size_t events = 0;
};

Stream readStream(const std::string& out) {
  Stream s;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto type = j.value("type", "");
    if (type == "status") {
      ++s.events;
      if (j.value("kind", "") == "Kustomization") s.last[j.value("namespace", "") + "/" + j.value("name", "")] = j;
    } else if (type == "result") {
      s.result = j;
    }
  }
  return s;
}

// Objects whose readiness in quarnctl's last word differs from the cluster's
// (the run's verdict), and those whose Ready reason alone differs: the
// informer passes on a change only when readiness or the status text change,
// and a ready object whose controller reports Progressing keeps its verdict,
// so the reason of its next success is never written.
struct Differences {
  int readiness = 0;
  int reasonOnly = 0;
};

Differences differences(const Stream& stream, const std::map<std::string, Truth>& truth) {
  Differences d;
  for (const auto& [key, t] : truth) {
    auto it = stream.last.find(key);
    bool ready = it != stream.last.end() && it->second.value("ready", false);
    std::string reason = it != stream.last.end() ? it->second.value("reason", "") : "(never seen)";
    if (ready != t.ready && ++d.readiness <= 10) {
      fmt::print("  difference: {} quarnctl ready={} reason={}, cluster ready={} reason={}\n", key, ready, reason,
                 t.ready, t.reason);
    }
    d.reasonOnly += ready == t.ready && reason != t.reason;
  }
  return d;
}

int relists(const testcluster::Cluster& cluster) {
  int n = 0;
  for (const auto& r : cluster.requests()) n += r.served == "watch-cache" || r.served == "etcd";
  return n;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") s.seconds = std::stoi(argv[i + 1]);
    if (flag == "--objects") s.objects = std::stoi(argv[i + 1]);
    if (flag == "--seed") s.seed = unsigned(std::stoul(argv[i + 1]));
  }
  return s;
}

bool check(bool ok, const std::string& what) {
  fmt::print("{} {}\n", ok ? "ok  " : "FAIL", what);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  std::mt19937 random(settings.seed);
  fmt::print("soak: {} objects, {} s of chaos, seed {}\n", settings.objects, settings.seconds, settings.seed);
  std::fflush(stdout);

  testcluster::Options options;
  options.bookmarkInterval = 1s;
  ClusterFixture f(options);
  FluxEstate estate(f, settings.objects, random);
  FaultInjector faults(*f.cluster, random);

  auto timeout = fmt::format("{}s", settings.seconds + 240);
  testing::Process watch(f.quarnctl({"watch", "-o", "json", "--timeout", timeout, "--request-timeout", "5s"}));
  auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };

  std::vector<Sample> samples;
  std::atomic<bool> sampling{true};
  pid_t pid = -1;
  std::thread sampler([&] {
    while (sampling) {
      if (pid < 0) pid = childNamed("quarnctl");
      if (pid > 0) {
        if (auto s = sample(pid, elapsed())) samples.push_back(*s);
      }
      std::this_thread::sleep_for(1s);
    }
  });

  // Chaos: changes every few milliseconds, a fault every second or two.
  int changes = 0;
  auto nextFault = begin + 2s;
  while (elapsed() < settings.seconds) {
    for (int i = 0; i < 10; ++i, ++changes) {
      int what = std::uniform_int_distribution<int>(0, 19)(random);
      if (what == 0) {
        estate.create(true);
      } else if (what == 1) {
        estate.deleteOne();
      } else {
        estate.changeOne();
      }
    }
    if (std::chrono::steady_clock::now() >= nextFault) {
      faults.injectOne();
      nextFault = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::uniform_int_distribution<int>(700, 2000)(random));
    }
    std::this_thread::sleep_for(50ms);
  }
  faults.clear();
  if (!f.cluster->running()) (void)f.cluster->restart();
  double chaosEnd = elapsed();
  estate.allReady();

  auto run = watch.wait(std::chrono::seconds(settings.seconds + 300));
  sampling = false;
  sampler.join();
  auto stream = readStream(run.out);
  fmt::print("\nsoak figures (seed {}):\n", settings.seed);
  auto diffs = differences(stream, estate.truth());

  // The same cluster with one object left failing: the run must not end 0.
  auto failing = estate.truth().begin()->first;
  estate.set(failing, false, "BuildFailed");
  auto failed =
      testing::runProcess(f.quarnctl({"watch", "-o", "json", "--timeout", "5s", "--skip-inventory"}), {}, 60s);
  auto failedStream = readStream(failed.out);

  fmt::print("  objects at the end: {}; status changes made: {}\n", estate.count(), changes);
  fmt::print("  events processed (status lines): {}\n", stream.events);
  fmt::print("  faults injected: {}\n", faults.total());
  for (const auto& [kind, n] : faults.counts()) fmt::print("    {:22} {}\n", kind, n);
  fmt::print("  relists (list requests): {}\n", relists(*f.cluster));
  fmt::print("  quarnctl exit status: {} ({:.1f} s after the chaos)\n", run.status, elapsed() - chaosEnd);
  size_t dropped = 0;
  for (size_t at = 0; (at = run.err.find("queue is full", at)) != std::string::npos; ++at) ++dropped;
  fmt::print("  events quarnctl reported dropped (queue full): {}\n", dropped);
  fmt::print("  final differences: {} (and {} with only the Ready reason stale)\n", diffs.readiness, diffs.reasonOnly);

  bool ok = true;
  if (samples.size() >= 4) {
    // The first fifth is start-up (the first list); flatness is judged after it.
    std::vector<Sample> steady(samples.begin() + samples.size() / 5, samples.end());
    const auto& first = steady.front();
    const auto& last = steady.back();
    fmt::print("  at start: {:.1f} MiB resident, {} descriptors, {} threads\n", samples.front().rssMiB,
               samples.front().fds, samples.front().threads);
    fmt::print("  resident memory: {:.1f} MiB -> {:.1f} MiB (slope {:+.2f} MiB/min)\n", first.rssMiB, last.rssMiB,
               slopePerMinute(steady, &Sample::rssMiB));
    fmt::print("  descriptors:     {} -> {} (slope {:+.2f}/min)\n", first.fds, last.fds,
               slopePerMinute(steady, &Sample::fds));
    fmt::print("  threads:         {} -> {} (slope {:+.2f}/min)\n", first.threads, last.threads,
               slopePerMinute(steady, &Sample::threads));
    double peakFds = 0, peakThreads = 0;
    for (const auto& s : steady) peakFds = std::max(peakFds, s.fds), peakThreads = std::max(peakThreads, s.threads);
    ok &= check(last.fds <= first.fds + 16 && peakFds <= first.fds + 64, "descriptors flat");
    ok &= check(last.threads <= first.threads + 8 && peakThreads <= first.threads + 32, "threads flat");
    ok &= check(last.rssMiB <= first.rssMiB * 1.5 + 32, "resident memory flat");
  } else {
    ok &= check(false, "quarnctl sampled from /proc");
  }
  fmt::print("\n");
  ok &= check(run.status == 0, fmt::format("the run ends 0 once everything is ready (status {})", run.status));
  ok &= check(diffs.readiness == 0, "quarnctl's last word on every object equals the cluster's truth");
  ok &= check(
      stream.result.value("notReady", -1) == 0 && stream.result.value("ready", -1) == static_cast<int>(estate.count()),
      fmt::format("the result line counts every object of the cluster ready ({} of {})",
                  stream.result.value("ready", -1), estate.count()));
  ok &=
      check(failed.status != 0, fmt::format("a run with one object failing does not end 0 (status {})", failed.status));
  bool named = false;
  for (const auto& o : failedStream.result.value("notReadyObjects", json::array())) {
    named |= o.value("namespace", "") + "/" + o.value("name", "") == failing;
  }
  ok &= check(named && failedStream.result.value("notReady", -1) == 1, "... and names that object alone");
  if (!ok) {
    // The whole log goes to a file: the tail alone rarely shows where it went wrong.
    auto logPath = std::filesystem::temp_directory_path() / fmt::format("quarnctl-soak-{}.log", settings.seed);
    std::ofstream(logPath) << run.err;
    fmt::print("\nquarnctl's standard error (last 3000 bytes; all of it in {}):\n{}\n", logPath.string(),
               run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0));
  }
  return ok ? 0 : 1;
}
