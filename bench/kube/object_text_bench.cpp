// The text a watch cache keeps of each object it receives: printed again
// from the parsed tree, as it once was, against cut from the event line's
// bytes. Objects of the watch benchmarks' population (conditions,
// inventories, labels, annotations), in MODIFIED events as a server sends them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/object_text.h"
#include "watch/flux_population.h"

namespace {

using nlohmann::json;

const std::vector<std::string>& eventLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (auto& object : quarnctl::bench::makePopulation(1000).objects) {
      out.push_back(json{{"type", "MODIFIED"}, {"object", object}}.dump());
    }
    return out;
  }();
  return lines;
}

void BM_KeptTextPrintedFromTheTree(benchmark::State& state) {
  std::vector<json> objects;
  for (const auto& line : eventLines()) objects.push_back(json::parse(line)["object"]);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const json& object = objects[i++ % objects.size()];
    std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_KeptTextPrintedFromTheTree);

void BM_KeptTextCutFromTheLine(benchmark::State& state) {
  const auto& lines = eventLines();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    std::string text = quarnctl::kube::compactEventObjectText(lines[i++ % lines.size()]);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_KeptTextCutFromTheLine);

}  // namespace

BENCHMARK_MAIN();
