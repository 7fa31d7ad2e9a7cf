// Cost of drawing the spinner display: one frame of a large block, and the
// render task's CPU while nothing changes (it still redraws ten times a second).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "spinner/manager.h"

using namespace std::chrono_literals;
using namespace quarnctl;
using namespace quarnctl::spinner;

namespace {

void fill(spinnerManager& m, int lines) {
  for (int i = 0; i < lines; ++i) {
    auto l = m.AddSpinner("");
    l->UpdateMessagef("Kustomization/flux-system/app-{:04} - Applied revision: main@sha1:0123456789abcdef", i);
    l->SetStatus(i % 3 == 0 ? statusInProgress : statusSuccess);
  }
}

void BM_RenderFrame2000Lines(benchmark::State& state) {
  size_t bytes = 0;
  spinnerManager m(
      util::Context::background(), [&](std::string_view s) { bytes += s.size(); }, [] { return 0; });
  fill(m, 2000);
  for (auto _ : state) m.renderFrame(true);
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderFrame2000Lines)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The process sleeps on its main thread, so its CPU time is the render task's.
void BM_IdleRenderTask(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    size_t frames = 0;
    spinnerManager m(
        util::Context::background(), [&](std::string_view) { ++frames; }, [] { return 50; });
    fill(m, lines);
    m.Start();
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    double cpu = cpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.Stop();
    state.counters["cpu%"] = 100.0 * cpu / wall;
    state.counters["writes/s"] = static_cast<double>(frames) / wall;
  }
}
BENCHMARK(BM_IdleRenderTask)->Arg(50)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
