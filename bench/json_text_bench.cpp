// Parsing and rendering the state file's text, without any file access: the
// CPU share of every state store operation.
#include <string>

#include <benchmark/benchmark.h>

#include "state/json_text.h"

namespace {

zolvane::Json sample_state() {
  zolvane::Json doc = zolvane::Json::object();
  doc["schema_version"] = 1;
  doc["installed_at"] = "2026-05-14T09:30:05.000250+00:00";
  doc["registered"] = true;
  doc["uid"] = "8d1c1a3e-5a0f-4a64-9f7e-1f0b5c3d2e10";
  doc["user_data"] = {{"email", "member@example.org"}, {"age", 41}, {"city", "K\xc3\xb6ln"}};
  doc["data_sharing"] = {{"automotive", true}, {"internet", true}, {"medical", false}};
  zolvane::Json watermarks = zolvane::Json::object();
  for (int i = 0; i < 50; ++i) watermarks["Chrome::Profile " + std::to_string(i)] = "2026-05-14T09:30:05.123Z";
  doc["browser_watermarks"] = watermarks;
  doc["stats"] = {{"urls_uploaded", 123456}, {"last_upload_at", "2026-05-14T09:33:05+00:00"}, {"last_error", nullptr}};
  return doc;
}

void BM_ParseStateText(benchmark::State& state) {
  const std::string text = zolvane::to_state_text(sample_state(), "\n");
  for (auto _ : state) {
    benchmark::DoNotOptimize(zolvane::parse_json(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStateText);

void BM_WriteStateText(benchmark::State& state) {
  const zolvane::Json doc = sample_state();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zolvane::to_state_text(doc, "\n"));
  }
}
BENCHMARK(BM_WriteStateText);

}  // namespace

BENCHMARK_MAIN();
