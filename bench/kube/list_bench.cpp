// Lists every object of one resource type across all namespaces through the
// client kit and decodes it, then prints the count and the time taken.
//   kube_list_bench KUBECONFIG GROUP VERSION RESOURCE [PAGE_SIZE [compress|plain]]
// PAGE_SIZE 0 (the default) reads the list in one response, as curl and
// `kubectl get -o json` do; "plain" turns response compression off.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/config.h"

using namespace quarnctl;

int main(int argc, char** argv) {
  if (argc < 5) {
    fmt::print(stderr, "usage: {} KUBECONFIG GROUP VERSION RESOURCE [PAGE_SIZE]\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  kube::ConnectionOptions options;
  options.kubeconfig = argv[1];
  options.qps = -1;
  options.burst = -1;
  options.disableCompression = argc > 6 && std::string(argv[6]) == "plain";
  auto config = kube::loadConfig(options);
  if (!config) {
    fmt::print(stderr, "{}\n", config.error().message());
    return 1;
  }
  auto client = kube::Client::create(*config);
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().message());
    return 1;
  }
  kube::GroupVersionResource gvr{argv[2], argv[3], argv[4]};
  kube::ListOptions list;
  list.limit = argc > 5 ? std::atoll(argv[5]) : 0;
  auto ctx = util::Context::background();
  auto result = list.limit > 0 ? (*client)->listAll(ctx, gvr, "", list) : (*client)->list(ctx, gvr, "", list);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().message());
    return 1;
  }
  // Touch every decoded object so that nothing is left undone.
  size_t named = 0;
  for (const auto& item : result->items) named += item["metadata"].contains("name");
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} objects in {:.3f}s\n", named, elapsed);
  std::fflush(stdout);
  // Leave at once like the program does, without tearing the objects down.
  std::_Exit(0);
}
