// What one rebuild of the tray costs (the menu and the title, each reading
// the state document afresh) on a registered member's realistic state: 50
// browser profiles with watermarks, a registration profile and counters.
// Every wrapped menu action pays this once more after its callback.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "config.h"
#include "storage.h"
#include "tray.h"

namespace {

namespace fs = std::filesystem;

class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "zolvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    zolvane::set_config(zolvane::load_config(zolvane::Platform::Other,
                                             zolvane::Env::from_map({{"HOME", path_.string()}})));
    zolvane::storage::initialize_if_needed();
    zolvane::Json profile = {{"email", "member@example.org"}, {"age", 41}, {"country", "DE"}};
    zolvane::storage::mark_registered("8d1c1a3e-5a0f-4a64-9f7e-1f0b5c3d2e10", profile);
    for (int i = 0; i < 50; ++i) {
      zolvane::storage::set_watermark("Chrome::Profile " + std::to_string(i), "2026-05-14T09:30:05.123Z");
    }
    zolvane::storage::bump_stats(1234567);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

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
