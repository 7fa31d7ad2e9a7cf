// quarn-testcluster: serves an emulated Kubernetes API on a loopback port for
// the demo, manual runs with kubectl and the benchmarks, until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "testcluster/cluster.h"

using namespace quarnctl;

// Starts the cluster, loads the scenarios and writes the kubeconfig in that order, then sleeps
// until a signal. A failure in these steps returns 1 before the listening line is printed, so that
// line means setup is complete.
int main(int argc, char** argv) {
  // Signals are taken with sigwait below: block them before any thread starts
  // so that no server thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, and a blocked signal that arrives
  // during setup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{"Kubernetes API server emulator for quarnctl's tests, demo and benchmarks"};
  testcluster::Options options;
  std::vector<std::string> scenarios;
  std::string kubeconfigOut;
  std::string auth = "token";
  std::string ns;
  app.add_option("--port", options.port, "port on 127.0.0.1 (0: any free port)");
  // The "!" marks a negated flag: --no-tls stores false in the same variable.
  app.add_flag("--tls,!--no-tls", options.tls, "serve HTTPS with a generated CA (default true)");
  app.add_option("--scenario", scenarios, "scenario YAML/JSON file to load (repeatable)");
  app.add_option("--kubeconfig-out", kubeconfigOut, "write a kubeconfig for this cluster here");
  app.add_option("--auth", auth, "credentials in the kubeconfig: token or cert")
      ->check(CLI::IsMember({"token", "cert"}));
  app.add_option("--namespace", ns, "namespace of the kubeconfig's context");
  app.add_option("--token", options.token, "bearer token accepted by the server");
  app.add_option("--flux-profile", options.fluxProfile,
                 "the Flux release whose API versions are served: current (2.8 and later), 2.5 or 2.2")
      ->check(CLI::IsMember({"current", "2.5", "2.2"}));
  app.add_option("--time-scale", options.timeScale, "speed of simulated controllers relative to the wall clock")
      ->check(CLI::PositiveNumber);
  // These values, 2 ms and 1 us, overwrite the defaults of ReadPaths even when no option is given,
  // so for this program the defaults are set here.
  double etcdLatencyMs = 2;
  double etcdPerObjectUs = 1;
  bool watchCache = true;
  std::string watchList = "supported";
  app.add_option("--etcd-latency", etcdLatencyMs, "milliseconds each page of a consistent list costs (2)");
  app.add_option("--etcd-per-object", etcdPerObjectUs, "microseconds each object in such a page costs (1)");
  app.add_flag("--watch-cache,!--no-watch-cache", watchCache,
               "answer lists at resourceVersion 0 whole from the watch cache (default true)");
  app.add_option("--watch-list", watchList, "watches with sendInitialEvents: supported, ignored or refused")
      ->check(CLI::IsMember({"supported", "ignored", "refused"}));
  try {
    // A request for help also arrives as a ParseError; app.exit prints the help or the error and
    // gives the exit code.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // Multiplying before the cast keeps fractions: 0.5 ms becomes 500 us, where casting first would
  // give 0.
  options.readPaths.etcdLatency = std::chrono::microseconds(static_cast<int64_t>(etcdLatencyMs * 1000));
  options.readPaths.etcdPerObject = std::chrono::nanoseconds(static_cast<int64_t>(etcdPerObjectUs * 1000));
  options.readPaths.watchCache = watchCache;
  // IsMember has limited the value to three words, so the last branch can only be "supported".
  options.readPaths.watchList = watchList == "ignored"   ? testcluster::WatchListSupport::Ignored
                                : watchList == "refused" ? testcluster::WatchListSupport::Refused
                                                         : testcluster::WatchListSupport::Supported;
  auto cluster = testcluster::Cluster::start(options);
  if (!cluster) {
    fmt::print(stderr, "quarn-testcluster: {}\n", cluster.error().message());
    return 1;
  }
  // Files load in command-line order into the cluster already started.
  for (const auto& file : scenarios) {
    if (auto st = (*cluster)->loadFile(file); !st) {
      fmt::print(stderr, "quarn-testcluster: {}\n", st.error().message());
      return 1;
    }
  }
  if (!kubeconfigOut.empty()) {
    auto kind = auth == "cert" ? testcluster::Auth::ClientCert : testcluster::Auth::Token;
    if (auto st = (*cluster)->writeKubeconfig(kubeconfigOut, kind, ns); !st) {
      fmt::print(stderr, "quarn-testcluster: {}\n", st.error().message());
      return 1;
    }
  }
  fmt::print("quarn-testcluster listening on {}\n", (*cluster)->url());
  if (!kubeconfigOut.empty()) fmt::print("kubeconfig written to {}\n", kubeconfigOut);
  // Output to a pipe or file is normally buffered in full, so without the flush a script waiting
  // for the URL would see nothing while sigwait blocks.
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  fmt::print("quarn-testcluster: received {}, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  // Drops the cluster here, after the message, rather than when main's locals go out of scope.
  cluster->reset();
  return 0;
}
