// A day of use, compressed: cycles of the minute's work against the fake signal service, and the
// process's memory after 10, 30 and 60 of them. Each cycle runs
//
//   sync        "sync_now"                          (the shared async pool, as the page's call runs)
//   paper       "paper_refresh" of the five modules (async pool)
//   dashboard   "query_dashboard_overview"          (the shell's serial lane, as synchronous commands run)
//   signals     "query_timing_signals", five modules (serial lane)
//   portfolio   "query_portfolio", four families    (serial lane)
//   jobs        the combination follow job and the position cleanup job (as the scheduler runs them)
//   backup      "create_local_backup", every third cycle (async pool, then the blocking pool), keeping 3
//
// through the program's command table and pools, so that the work is spread over the threads (and the
// allocator's arenas) it meets in the program. The service runs in a child process started before any
// thread: this process's memory is the program's own.
//
// Two modes, each in a process of its own:
//   constant   the service's data stays the same
//   growing    before each pass the service gains new runs (with their trades and timing signals), so
//              that the mirror grows about ninefold over 60 cycles
//
// At each checkpoint it prints VmRSS, RssAnon and RssFile (/proc/self/status), the heap in use
// (mallinfo2: allocated chunks, mmapped ones included), SQLite's memory in use, the arenas, and the
// mean time of each step since the checkpoint before. After the last cycle it calls malloc_trim(0)
// and prints the same figures again: what the process holds live. Last, the aims: RSS after 60 cycles
// within 1.25x of after 10 with constant data, and within the live figure plus 64 MiB with growing data.
//
//   build/bench/bench_soak [--mode=constant|growing|both] [--cycles=N] [--long] [--seed=N]
//
// The default run (60 cycles of a small mirror, both modes) takes a few minutes; --long makes every table
// four times as large.

#include <malloc.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "services/backup/backup_config.hpp"
#include "services/paper/paper_service.hpp"
#include "services/scheduler/scheduler_service.hpp"
#include "sync_bench.hpp"
#include "utils/runtime.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

constexpr int kCheckpoints[] = {10, 30, 60};
constexpr const char* kModules[] = {"coin", "agu", "futures", "bond", "cb"};
constexpr const char* kFamilyModules[] = {"coin", "agu", "futures", "bond"};
constexpr const char* kBackupPassword = "soak-backup-password";

struct Sizes {
  int runs = 150;            // runs per family at the start (growing) ...
  int constant_runs = 600;   // ... and throughout (constant)
  int runs_per_step = 20;    // runs per family the service gains before each pass (growing)
  int signals = 20;          // timing signals per family at the start ...
  int signals_per_step = 2;  // ... and gained before each pass (growing)
  int trades_per_run = 20;
  int bars = 2000;  // portfolio bars per run (5 runs per family)
};

struct Flags {
  std::vector<std::string> modes = {"constant", "growing"};
  int cycles = 60;
  bool long_run = false;
  uint64_t seed = 7;
  Sizes sizes;
};

// ---- the service, in a child process ----------------------------------------------------------------

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

peers::SyncDataOptions data_options(const Sizes& s, int runs, int signals, int64_t now_secs) {
  peers::SyncDataOptions o;
  o.runs_per_table = runs;
  o.trades_per_run = s.trades_per_run;
  o.signals_per_table = signals;
  o.bars_per_table = s.bars;
  o.families = 4;
  o.portfolio_runs = 5;
  o.now_secs = now_secs;
  return o;
}

// The fake signal service in a child process. grow() has it add one step of new runs (with their
// trades and timing signals) and answers once the new data is served.
class ServiceProcess {
 public:
  ServiceProcess(const Flags& f, bool growing) {
    int ready[2], orders[2];
    if (::pipe(ready) != 0 || ::pipe(orders) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(orders[1]);
      serve(f, growing, ready[1], orders[0]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(orders[0]);
    ready_ = ready[0];
    orders_ = orders[1];
    char c;
    while (::read(ready_, &c, 1) == 1 && c != '\n') url_ += c;
    if (url_.empty()) throw std::runtime_error("the fake signal service did not start");
  }
  ~ServiceProcess() {
    ::close(orders_);
    ::close(ready_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  const std::string& url() const { return url_; }
  void grow() {
    char c = 'g';
    if (::write(orders_, &c, 1) != 1 || ::read(ready_, &c, 1) != 1) throw std::runtime_error("service gone");
  }

 private:
  static void serve(const Flags& f, bool growing, int ready, int orders) {
    const Sizes& s = f.sizes;
    // Growing: the data's present moves a minute a step and ends near now after the planned cycles.
    const int64_t start = unix_now() - (growing ? int64_t{f.cycles} * 60 : 0);
    const int first_runs = growing ? s.runs : s.constant_runs;
    peers::FakeSyncService sync(
        peers::generate_sync_data(f.seed, data_options(s, first_runs, s.signals, start)));
    peers::FakeSignalService::Options options;
    options.record_requests = false;
    peers::FakeSignalService service(options, {sync.installer()});
    service.add_user(peers::demo_user());
    const std::string line = service.base_url() + "\n";
    if (::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    char c;
    for (int step = 1; ::read(orders, &c, 1) == 1; ++step) {
      // New runs of new keys, their trades and timing signals; the portfolio and model tables keep
      // their size.
      peers::FakeSyncData more = peers::generate_sync_data(
          f.seed + static_cast<uint64_t>(step),
          data_options(s, s.runs_per_step, s.signals_per_step, start + int64_t{step} * 60));
      sync.edit([&](peers::FakeSyncData& d) {
        for (auto& [table, rows] : more.run_tables)
          d.run_tables[table].insert(d.run_tables[table].end(), rows.begin(), rows.end());
        for (auto& [table, rows] : more.trade_tables)
          d.trade_tables[table].insert(d.trade_tables[table].end(), rows.begin(), rows.end());
        for (auto& [table, rows] : more.signal_tables)
          if (table.ends_with("_signals") && !table.starts_with("model_"))
            d.signal_tables[table].insert(d.signal_tables[table].end(), rows.begin(), rows.end());
      });
      if (::write(ready, &c, 1) != 1) return;
    }
  }

  pid_t child_ = -1;
  int ready_ = -1;
  int orders_ = -1;
  std::string url_;
};

// ---- the page's calls --------------------------------------------------------------------------------

// Calls commands as the page does: synchronous ones on a serial lane of their own (as the shell runs
// them), the others handed to the dispatcher, which runs them on the async pool. Waits for the answer;
// a rejection is an error.
class Page {
 public:
  explicit Page(AppHandle& app) : app_(app) {}

  std::size_t call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto done = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> answer = done->get_future();
    InvokeCall c;
    c.command = name;
    c.args = std::move(args);
    c.resolve = [done](const nlohmann::ordered_json& v) { done->set_value(v.dump().size()); };
    c.resolve_text = [done](std::string&& text) { done->set_value(text.size()); };
    c.reject = [done, name](const nlohmann::ordered_json& v) {
      done->set_exception(std::make_exception_ptr(std::runtime_error(name + " failed: " + v.dump())));
    };
    if (is_sync_command(name))
      lane_.post([this, c = std::move(c)]() mutable { dispatch(app_, std::move(c)); });
    else
      dispatch(app_, std::move(c));
    return answer.get();
  }

 private:
  AppHandle& app_;
  rt::SerialLane lane_{"shell-commands"};
};

// ---- figures -----------------------------------------------------------------------------------------

struct Memory {
  double rss = 0, anon = 0, file = 0;  // MiB
  double heap_in_use = 0;              // MiB
  double sqlite = 0;                   // MiB
  int arenas = 0;
};

double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (!out) return 0;
  ::malloc_info(0, out);
  std::fclose(out);
  int n = 0;
  for (std::string_view s(text, size); (s = s.substr(std::min(s.size(), s.find("<heap nr=")))).size(); ++n)
    s.remove_prefix(1);
  std::free(text);
  return n;
}

Memory memory_now() {
  Memory m;
  m.rss = status_mib("VmRSS");
  m.anon = status_mib("RssAnon");
  m.file = status_mib("RssFile");
  const struct mallinfo2 mi = ::mallinfo2();
  m.heap_in_use = static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
  m.sqlite = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
  m.arenas = arena_count();
  return m;
}

void print_memory(const char* label, const Memory& m) {
  std::printf(
      "  %-14s RSS %7.1f  anon %7.1f  file %6.1f  heap in use %7.1f  sqlite %5.1f  arenas %2d (MiB)\n", label,
      m.rss, m.anon, m.file, m.heap_in_use, m.sqlite, m.arenas);
}

// The time of each step since the last report.
class StepTimes {
 public:
  template <class F>
  void time(const std::string& step, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    auto& [sum, n] = steps_[step];
    sum += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  void print_and_reset() {
    std::printf("  mean ms:");
    for (const auto& [step, t] : steps_) std::printf("  %s %.0f", step.c_str(), t.first / t.second);
    std::printf("\n");
    steps_.clear();
  }

 private:
  std::map<std::string, std::pair<double, int>> steps_;
};

// ---- one mode ----------------------------------------------------------------------------------------

int run_mode(const Flags& f, const std::string& mode) {
  const bool growing = mode == "growing";
  ServiceProcess service(f, growing);  // before any thread of this process
  rt::tune_allocator();                // as the program does at start

  bench::SignedInApp client(service.url());
  AppHandle& app = client.app();
  const fs::path backups = app_data_dir().parent_path() / "soak-backups";
  {
    BackupConfig config;
    config.local.enabled = true;
    config.local.backup_dir = backups.string();
    config.local.max_backups = 3;
    save_backup_config(config);
  }
  for (const char* m : kModules) upsert_follow_pref(m, "timing", "*", true);
  Page page(app);

  std::printf("\n== %s data, %d cycles%s ==\n", mode.c_str(), f.cycles, f.long_run ? " (long)" : "");
  print_memory("at start", memory_now());
  std::fflush(stdout);
  StepTimes times;
  std::map<int, Memory> at;
  for (int cycle = 1; cycle <= f.cycles; ++cycle) {
    if (growing && cycle > 1) service.grow();
    times.time("sync", [&] { page.call("sync_now"); });
    times.time("paper", [&] {
      for (const char* m : kModules) page.call("paper_refresh", {{"module", m}});
    });
    times.time("dashboard", [&] { page.call("query_dashboard_overview"); });
    times.time("signals", [&] {
      for (const char* m : kModules) page.call("query_timing_signals", {{"module", m}});
    });
    times.time("portfolio", [&] {
      for (const char* m : kFamilyModules) page.call("query_portfolio", {{"module", m}});
    });
    times.time("jobs", [&] {
      run_job(app, kComboAutoFollowJob);
      run_job(app, kTimeoutCleanupJob);
    });
    if (cycle % 3 == 0)
      times.time("backup", [&] { page.call("create_local_backup", {{"password", kBackupPassword}}); });
    const bool checkpoint =
        std::find(std::begin(kCheckpoints), std::end(kCheckpoints), cycle) != std::end(kCheckpoints) ||
        cycle == f.cycles;
    if (checkpoint) {
      const Memory m = memory_now();
      at[cycle] = m;
      const std::string label = "after " + std::to_string(cycle);
      print_memory(label.c_str(), m);
      times.print_and_reset();
      std::fflush(stdout);
    }
  }
  const fs::path db = app_data_dir() / "backtest.db";
  std::error_code ec;
  std::printf("  backtest.db %.1f MiB\n", static_cast<double>(fs::file_size(db, ec)) / (1024.0 * 1024.0));

  ::malloc_trim(0);
  const Memory live = memory_now();
  print_memory("live (trimmed)", live);
  const Memory& last = at.rbegin()->second;
  if (at.count(10))
    std::printf("  RSS last/after 10: %.2fx (aim with constant data: <= 1.25x)\n", last.rss / at[10].rss);
  std::printf("  RSS last - live: %.1f MiB (aim with growing data: <= 64 MiB)\n", last.rss - live.rss);
  std::fflush(stdout);
  return 0;
}

bool read_flags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a.rfind(std::string(name) + "=", 0) == 0) return a.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--mode")) {
      if (*v == "both")
        f.modes = {"constant", "growing"};
      else if (*v == "constant" || *v == "growing")
        f.modes = {*v};
      else
        return false;
    } else if (auto c = value("--cycles")) {
      f.cycles = std::max(1, std::atoi(c->c_str()));
    } else if (auto s = value("--seed")) {
      f.seed = std::stoull(*s);
    } else if (a == "--long") {
      f.long_run = true;
    } else {
      return false;
    }
  }
  if (f.long_run) {
    f.sizes.runs *= 4;
    f.sizes.constant_runs *= 4;
    f.sizes.runs_per_step *= 4;
    f.sizes.bars *= 4;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!read_flags(argc, argv, flags)) {
    std::fprintf(stderr,
                 "usage: bench_soak [--mode=constant|growing|both] [--cycles=N] [--long] [--seed=N]\n");
    return 2;
  }
  // Each mode in a process of its own, so that one's heap does not carry into the other.
  int failed = 0;
  for (const std::string& mode : flags.modes) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      int rc = 1;
      try {
        rc = run_mode(flags, mode);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
      }
      std::fflush(nullptr);
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed ? 1 : 0;
}
