// What one rebuild of the tray costs (the menu and the title, each reading
// the state document afresh) on a registered member's realistic state: 50
// browser profiles with watermarks, a registration profile and counters.
// Every wrapped menu action pays this once more after its callback.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/config.h"
#include "bench_home.h"
#include "state/storage.h"
#include "ui/tray.h"

namespace {

void BM_MenuAndTitle(benchmark::State& state) {
  static BenchHome home;
  zolvane::tray::TrayController tray({});
  for (auto _ : state) {
    zolvane::tray::Menu menu = tray._build_menu();
    std::string title = tray._status_title();
    benchmark::DoNotOptimize(menu.data());
    benchmark::DoNotOptimize(title.data());
  }
}
BENCHMARK(BM_MenuAndTitle)->Unit(benchmark::kMicrosecond);

void BM_FallbackIcon(benchmark::State& state) {
  for (auto _ : state) {
    zolvane::tray::IconImage image = zolvane::tray::IconImage::black_square();
    benchmark::DoNotOptimize(image.path().c_str());
  }
}
BENCHMARK(BM_FallbackIcon)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
