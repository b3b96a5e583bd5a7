// Cost of reading settings.json, which every settings reader (including each signed service request)
// pays on every call.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "platform/credential_store.hpp"
#include "services/settings/settings.hpp"
#include "utils/error.hpp"

namespace {

void BM_LoadSettings(benchmark::State& state) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/corvane-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  corvane::CredentialStore::Options opts;
  opts.use_keyring = false;
  opts.key_file = dir / "keys" / "credential.key";
  corvane::set_credential_store(std::make_shared<corvane::CredentialStore>(opts));

  corvane::Settings s = corvane::load_settings();  // creates the file
  s.deepseek_api.api_key = "sk-bench";
  s.coin_settings.binance.api_secret = "secret";
  corvane::store_settings(s);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::load_settings());
  fs::remove_all(dir);
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
