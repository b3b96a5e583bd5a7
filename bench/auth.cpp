// Costs paid on every signed request and every sign-in: the request signature and the device identity.
#include <benchmark/benchmark.h>

#include <string>

#include "services/auth/device_identity.hpp"
#include "services/auth/signed_client.hpp"

namespace {

// Times request signing with an empty body and with a large one, then the two device identity
// computations. Each result goes through DoNotOptimize so that the compiler cannot drop the call.
void BM_SignRequestEmptyBody(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::sign_request("a-session-secret-of-forty-characters-xx", 1700000000,
                                                   "GET", "/api/client/runs?page=12&page_size=500", ""));
}
BENCHMARK(BM_SignRequestEmptyBody);

void BM_SignRequestBody64KiB(benchmark::State& state) {
  // Built before the loop so that its allocation stays untimed: 64 * 1024 = 65,536 bytes, the same
  // string signed in each iteration.
  std::string body(64 * 1024, 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::sign_request("secret", 1700000000, "POST", "/api/client/x", body));
}
BENCHMARK(BM_SignRequestBody64KiB);

void BM_ComputeDeviceId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvane::compute_device_id());
}
BENCHMARK(BM_ComputeDeviceId);

void BM_ComputeDeviceName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvane::compute_device_name());
}
BENCHMARK(BM_ComputeDeviceName);

}  // namespace

BENCHMARK_MAIN();
