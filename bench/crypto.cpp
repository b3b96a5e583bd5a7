// Costs of the security helpers: the lock password hash, credential protection, backup key derivation
// and bulk AES-256-GCM.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>

#include <string>

#include "platform/credential_store.hpp"
#include "services/settings/lock_password.hpp"
#include "utils/crypto.hpp"

namespace {

// Runs the security helpers on fixed inputs inside the timed loop and hands the results to
// DoNotOptimize, so the compiler cannot drop the calls. Passwords' hash, salt, keys and payloads
// that a loop needs are built ahead of it and stay out of the figures. The bulk benchmarks take
// their payload size from the argument and report throughput, while the credential one works on a
// key file in a temporary folder.
void BM_HashPasswordCost12(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvane::hash_password("correct horse"));
}
BENCHMARK(BM_HashPasswordCost12)->Unit(benchmark::kMillisecond);

void BM_VerifyPasswordCost12(benchmark::State& state) {
  // Hashed once ahead of the loop, so the iterations time verification alone, with the matching
  // password.
  const std::string hash = corvane::hash_password("correct horse");
  for (auto _ : state) benchmark::DoNotOptimize(corvane::verify_password_hash("correct horse", hash));
}
BENCHMARK(BM_VerifyPasswordCost12)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2_100k(benchmark::State& state) {
  const std::string salt(32, 's');
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::crypto::pbkdf2_hmac_sha256("backup password", salt, 100000, 32));
}
BENCHMARK(BM_Pbkdf2_100k)->Unit(benchmark::kMillisecond);

void BM_AesGcmSeal(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string data(static_cast<std::size_t>(state.range(0)), 'd');
  for (auto _ : state) benchmark::DoNotOptimize(corvane::crypto::aes256gcm_seal(key, data));
  // Counts payload bytes, not the key: 10 iterations of 1 << 20 report 10,485,760 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'd');
  for (auto _ : state) benchmark::DoNotOptimize(corvane::crypto::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20);

// One credential field protected and read back with the key in a file (what each settings store / load
// pays per credential).
void BM_CredentialRoundTripKeyFile(benchmark::State& state) {
  // The process id in the name keeps two simultaneous runs from sharing, or deleting, one key
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("corvane_bench_keys_" + std::to_string(::getpid()));
  corvane::CredentialStore store(corvane::CredentialStore::Options{false, dir / "credential.key"});
  for (auto _ : state)
    benchmark::DoNotOptimize(store.unprotect(store.protect("sk-0123456789abcdef0123456789")));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CredentialRoundTripKeyFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
