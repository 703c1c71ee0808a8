#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/logging.h"

namespace {

namespace fs = std::filesystem;
using namespace zolvane::logging;

fs::path fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "zolvane-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

void BM_FormatLine(benchmark::State& state) {
  const std::string message(static_cast<size_t>(state.range(0)), 'm');
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(format_line(t, Level::Info, "zolvane_panel.uploader", message));
}
BENCHMARK(BM_FormatLine)->Arg(40)->Arg(400);

// One record written to the file, rotating at the production limit; with
// several threads, all log through the same handler.
void BM_InfoRecordToFile(benchmark::State& state) {
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = fresh_dir();
    setup(dir / "agent.log", "\n", false);
  }
  Logger& log = get_logger("zolvane_panel");
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) log.info("Uploaded %d visits %s", 500, payload.c_str());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    shutdown();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_InfoRecordToFile)->Arg(40)->Arg(400)->ThreadRange(1, 4)->UseRealTime();

void BM_DebugRecordDropped(benchmark::State& state) {
  Logger& log = get_logger("zolvane_panel");
  for (auto _ : state) log.debug("No new visits %d", 1);
}
BENCHMARK(BM_DebugRecordDropped);

}  // namespace

BENCHMARK_MAIN();
