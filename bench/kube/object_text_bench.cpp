// The work a watch does on each event line, step by step: the one pass that
// checks the line, reads its identity and writes the text the cache keeps of
// the object (against that text printed again from a parsed tree, as it once
// was), and the Flux record read from that text. Objects of the watch
// benchmarks' population (conditions, inventories, labels, annotations), in
// MODIFIED events as a server sends them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flux/flux_decoder.h"
#include "kube/watch_line.h"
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

void BM_LineScannedAndTextKept(benchmark::State& state) {
  const auto& lines = eventLines();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    auto scanned = quarnctl::kube::scanLine(line);
    if (!scanned || scanned->object.text.empty()) state.SkipWithError("a line was refused");
    bytes += line.size();
    benchmark::DoNotOptimize(scanned);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LineScannedAndTextKept);

void BM_RecordReadFromTheText(benchmark::State& state) {
  std::vector<std::shared_ptr<const std::string>> texts;
  for (const auto& line : eventLines()) {
    texts.push_back(std::make_shared<const std::string>(quarnctl::kube::scanLine(line)->object.text));
  }
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& text = texts[i++ % texts.size()];
    auto record = quarnctl::flux::decodeFluxText(text);
    if (!record || record->error) state.SkipWithError("a text was not read whole");
    bytes += text->size();
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RecordReadFromTheText);

}  // namespace

BENCHMARK_MAIN();
