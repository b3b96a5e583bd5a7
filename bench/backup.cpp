// Backup and restore of an app data folder: a 150 MB database, 2,000 small images and two 20 MB
// incompressible files (and, with CORVANE_BENCH_LARGE=1, a folder of about 1 GB), with 1, 2, 4 and 8
// compressing workers. Reported besides the time: the peak resident memory of the run and the peak
// space taken in the temp folder.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "services/backup/backup_config.hpp"
#include "services/backup/backup_service.hpp"
#include "support/backup_bench.hpp"
#include "utils/error.hpp"
#include "utils/sqlite.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Measures a whole local backup and a whole restore over a generated data folder. Both benchmarks
// call prepare() first, which sets up the shared environment, fills the folder and saves the
// backup settings, and returns early while the scale stays the same. Each iteration resets the
// peak memory mark, starts a TempSampler thread, runs the operation and then reads both. The
// maxima become counters after the loop.
bench::BackupBenchEnv& env() {
  static bench::BackupBenchEnv e("corvane-bench-backup");
  return e;
}

using bench::folder_size;
using bench::peak_rss_mb;
using bench::random_bytes_of;
using bench::reset_peak_rss;

// Fills the app data folder with the set: `scale` 1 is the small set, 7 about 1 GB.
void make_set(const fs::path& app, int scale) {
  fs::remove_all(app);
  fs::create_directories(app);
  // The fixed seed gives the same number sequence in each process, which keeps runs comparable.
  std::mt19937_64 rng(42);
  {
    auto db = sqlite::Db::open(app / "backtest.db");
    db.exec(
        "PRAGMA journal_mode=WAL; CREATE TABLE trades(id INTEGER PRIMARY KEY, symbol TEXT, side TEXT, price "
        "REAL, note TEXT)");
    // One transaction holds all the inserts; without it SQLite would commit each of the 1,100,000
    // * scale rows separately.
    sqlite::Transaction tx(db);
    auto st = db.prepare("INSERT INTO trades(symbol, side, price, note) VALUES (?1, ?2, ?3, ?4)");
    const int64_t rows = 1'100'000LL * scale;
    for (int64_t i = 0; i < rows; ++i) {
      st.bind_all("SYM" + std::to_string(i % 500), i % 2 ? "buy" : "sell",
                  static_cast<double>(rng() % 100000) / 100.0,
                  "signal " + std::to_string(rng() % 1000000) + " run " + std::to_string(i / 1000));
      st.execute();
    }
    tx.commit();
  }
  // At scale 1 this gives 50 folders of 40 files, each 4,096 to 20,479 bytes long.
  for (int i = 0; i < 2000 * scale; ++i)
    write_file(app / "media" / "note" / std::to_string(i % 50) / "image" / (std::to_string(i) + ".png"),
               random_bytes_of(4096 + rng() % 16384, rng));
  for (int i = 0; i < 2 * scale; ++i)
    write_file(app / ("blob" + std::to_string(i) + ".bin"), random_bytes_of(20u << 20, rng));
}

// Samples the size of the temp folder, and of a restore's folder beside the app data folder, while it lives.
class TempSampler {
 public:
  explicit TempSampler(fs::path dir, fs::path beside = {})
      : thread_([this, dir, beside] {
          while (!stop_) {
            // Only this thread writes the peaks, so a separate load and store cannot lose an
            // update. A file that comes and goes between two samples is not seen.
            peak_tmp_ = std::max<uint64_t>(peak_tmp_, folder_size(dir));
            if (!beside.empty()) {
              uint64_t s = 0;
              for (const auto& e : fs::directory_iterator(beside))
                if (e.path().filename().string().find(".restore-") != std::string::npos)
                  s += folder_size(e.path());
              peak_beside_ = std::max<uint64_t>(peak_beside_, s);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  // The join is required, as destroying a joinable std::thread ends the program. It waits for the
  // current sample and its 20 ms pause.
  ~TempSampler() {
    stop_ = true;
    thread_.join();
  }
  double tmp_mb() const { return static_cast<double>(peak_tmp_) / 1e6; }
  double beside_mb() const { return static_cast<double>(peak_beside_) / 1e6; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_tmp_{0};
  std::atomic<uint64_t> peak_beside_{0};
  // Must stay the last member: members are initialised in declaration order, and the thread uses
  // stop_ and the peaks as soon as it starts.
  std::thread thread_;
};

int prepared_scale = 0;

void prepare(int scale) {
  // Comes before any use of app_data_dir(), since make_set deletes that folder.
  env();
  if (prepared_scale == scale) return;
  make_set(app_data_dir(), scale);
  BackupConfig c;
  c.local.backup_dir = (env().root / "backups").string();
  c.local.max_backups = 0;
  save_backup_config(c);
  prepared_scale = scale;
}

void BM_Backup(benchmark::State& state) {
  int scale = static_cast<int>(state.range(1));
  prepare(scale);
  unsigned workers = static_cast<unsigned>(state.range(0));
  double rss = 0, tmp = 0;
  uint64_t size = 0;
  for (auto _ : state) {
    reset_peak_rss();
    TempSampler sampler(env().root / "tmp");
    LocalBackupResult r = run_local_backup("bench password", BuildOptions{.workers = workers});
    size = r.size;
    rss = std::max(rss, peak_rss_mb());
    tmp = std::max(tmp, sampler.tmp_mb());
    // Deleting the archive is untimed, and it keeps archives from piling up over the iterations.
    state.PauseTiming();
    fs::remove(r.path);
    state.ResumeTiming();
  }
  state.counters["data_MB"] = static_cast<double>(folder_size(app_data_dir())) / 1e6;
  state.counters["backup_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_rss_MB"] = rss;
  state.counters["tmp_peak_MB"] = tmp;
}

void BM_Restore(benchmark::State& state) {
  int scale = static_cast<int>(state.range(0));
  prepare(scale);
  // One archive, made before the timed loop, serves every iteration and is deleted at the end.
  LocalBackupResult r = run_local_backup("bench password", BuildOptions{.workers = 8});
  double rss = 0, tmp = 0, staging = 0;
  for (auto _ : state) {
    reset_peak_rss();
    TempSampler sampler(env().root / "tmp", app_data_dir().parent_path());
    restore_backup_file(r.path, "bench password");
    rss = std::max(rss, peak_rss_mb());
    tmp = std::max(tmp, sampler.tmp_mb());
    staging = std::max(staging, sampler.beside_mb());
  }
  state.counters["backup_MB"] = static_cast<double>(r.size) / 1e6;
  state.counters["peak_rss_MB"] = rss;
  state.counters["tmp_peak_MB"] = tmp;
  state.counters["staging_peak_MB"] = staging;
  fs::remove(r.path);
}

void backup_args(benchmark::internal::Benchmark* b) {
  // Only the presence of the variable counts, so even CORVANE_BENCH_LARGE=0 adds the large set.
  bool large = std::getenv("CORVANE_BENCH_LARGE") != nullptr;
  // Scale is the outer loop so that the four worker counts share one prepared set: {1, 1}, {2, 1},
  // {4, 1}, {8, 1}, then {1, 7} and so on.
  for (int scale : large ? std::vector<int>{1, 7} : std::vector<int>{1})
    for (int workers : {1, 2, 4, 8}) b->Args({workers, scale});
}

// Wall time is used because the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_Backup)->Apply(backup_args)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Restore)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(1);
      if (std::getenv("CORVANE_BENCH_LARGE")) b->Arg(7);
    })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
