// Every failure to get credentials or an answer ends `watch` and `inventory`
// promptly with a clear error: plugins that fail, are missing or would need
// a terminal, and a server that accepts connections and never answers.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conformance/apps_scenario.h"
#include "support/process.h"
#include "support/silent_server.h"
#include "testcluster/cluster.h"
#include "util/base64.h"

namespace quarnctl::testing {
namespace {

using namespace std::chrono_literals;

// Runs each of the four cases with both commands, eight runs in all, against one cluster and one
// silent server.
TEST(NeverHang, CredentialFailuresAndSilentServersEndWatchAndInventory) {
  auto cluster = testcluster::Cluster::start({}).value();
  ASSERT_TRUE(cluster->load(kAppsScenario));
  SilentServer silent;
  TempDir dir;
  std::string fail = dir.file("fail.sh");
  // Fails without a word on stderr, so the expected message about exit code 3 has to come from
  // quarnctl itself.
  std::ofstream(fail) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(fail, std::filesystem::perms::owner_all);
  std::string ca = util::base64Encode(cluster->caPem());
  // Only the server and the user vary; the CA is the real cluster's in each case. Doubled braces
  // are literal ones for fmt.
  auto kubeconfig = [&](const std::string& server, const std::string& user) {
    return fmt::format(
        "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
        "clusters: [{{name: k, cluster: {{server: '{}', certificate-authority-data: '{}'}}}}]\n"
        "users: [{{name: u, user: {}}}]\ncontexts: [{{name: c, context: {{cluster: k, user: u}}}}]\n",
        server, ca, user);
  };
  // The mode is a parameter because the terminal case reuses the failing script with Always: its
  // expected error differs from exit code 3, which shows that the refusal comes before the plugin
  // runs.
  auto exec = [](const std::string& command, const std::string& mode) {
    return fmt::format("{{exec: {{apiVersion: client.authentication.k8s.io/v1, command: '{}', interactiveMode: {}}}}}",
                       command, mode);
  };
  struct Case {
    std::string name;
    std::string kubeconfig;
    std::string error;
  } cases[] = {
      {"plugin exits 3", kubeconfig(cluster->url(), exec(fail, "Never")), "failed with exit code 3"},
      {"plugin missing", kubeconfig(cluster->url(), exec("quarnctl-test-absent-plugin", "Never")),
       "executable quarnctl-test-absent-plugin not found"},
      {"plugin needs a terminal", kubeconfig(cluster->url(), exec(fail, "Always")), "standard input is not a terminal"},
      {"server never answers", kubeconfig(fmt::format("https://127.0.0.1:{}", silent.port()), "{token: test-token}"),
       "timeout"},
  };
  // The file is overwritten for each case, which works because the runs follow one another.
  for (const auto& c : cases) {
    std::string path = dir.file("kubeconfig");
    std::ofstream(path) << c.kubeconfig;
    for (std::vector<std::string> command :
         {std::vector<std::string>{"watch"}, std::vector<std::string>{"inventory", "Kustomization/flux-system/apps"}}) {
      SCOPED_TRACE(c.name + ", " + command.front());
      std::vector<std::string> argv{quarnctlBinary()};
      argv.insert(argv.end(), command.begin(), command.end());
      // Bounds the wait for the silent server; without it that case would depend on the program's
      // default timeout.
      argv.insert(argv.end(), {"--request-timeout", "2s"});
      auto start = std::chrono::steady_clock::now();
      auto r = runProcess(argv, {{"KUBECONFIG", path}}, 60s);
      EXPECT_FALSE(r.timedOut);
      // Generous next to the 2s request timeout, so a few retries or a slow machine pass, yet well
      // below the 60s at which the process would be stopped.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
      // Exactly 1, so a crash or a death by signal does not count as a proper error.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace quarnctl::testing
