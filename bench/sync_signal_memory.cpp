// Peak memory of one signal-table refill of 1,000,000 rows: the stage holds the whole table until it
// writes it. The fake signal service runs in a child process (started before any thread), so this
// process's high-water mark of resident memory (getrusage ru_maxrss) is the client's own: signed
// requests, page decoding, the rows held, the SQLite writes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "services/sync/backtest_sync_service.hpp"
#include "sync_bench.hpp"

using namespace corvane;

namespace {

constexpr int kRows = 1'000'000;
std::string g_base_url;

double max_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_SignalRefillPeakMemory(benchmark::State& state) {
  bench::SignedInApp client(g_base_url);
  const SyncEnv env = client.env();
  sqlite::Db db = client.fresh_db();
  const double before = max_rss_mib();
  uint64_t fetched = 0;
  for (auto _ : state) fetched = sync_signal_table(env, db, SIGNAL_TABLES[4]);  // coin_signals
  if (fetched != static_cast<uint64_t>(kRows)) state.SkipWithError("short");
  state.counters["peak_rss_MiB"] = max_rss_mib();
  state.counters["rss_before_MiB"] = before;
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SignalRefillPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service in a child process; returns its base URL. The child ends when `release_fd` closes.
std::string start_service_process(int& release_fd, pid_t& child) {
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
  child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    peers::FakeSyncService sync(peers::generate_sync_data(1, {.runs_per_table = 1000,
                                                              .trades_per_run = 0,
                                                              .signals_per_table = kRows,
                                                              .bars_per_table = 0,
                                                              .families = 1}));
    peers::FakeSignalService::Options options;
    options.record_requests = false;
    peers::FakeSignalService service(options, {sync.installer()});
    service.add_user(peers::demo_user());
    const std::string url = service.base_url() + "\n";
    if (::write(ready[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) ::_exit(1);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  std::string url;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(ready[0]);
  release_fd = release[1];
  return url;
}

}  // namespace

int main(int argc, char** argv) {
  int release_fd = -1;
  pid_t child = -1;
  g_base_url = start_service_process(release_fd, child);
  if (g_base_url.empty()) {
    std::fprintf(stderr, "the fake signal service did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(release_fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
