#pragma once
// The sync pass of backtest.db: the single-run guard, the run-table and signal-table stages (the trades
// mirror is in trades_mirror_service), the sync after a sign-in, the background sync thread and the
// sync status. The schema and the records are in backtest_db.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/sync_records.hpp"
#include "services/sync/sync_remote.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

inline constexpr int64_t SYNC_PAGE_LIMIT = 5000;
// The background thread looks once a minute and starts a pass when the stamp is this old.
inline constexpr std::chrono::seconds SYNC_THREAD_PERIOD{60};
inline constexpr int64_t SYNC_STALE_AFTER_SECS = 1800;

// ---- stages ------------------------------------------------------------------------------------------

// "UPDATE sync_meta SET last_created_at = 0, last_cache_key = '' WHERE table_name = ?1".
void reset_run_table_cursor(sqlite::Db& db, std::string_view table);
// The prepared insert of run rows into `table` (a run table).
sqlite::Stmt prepare_run_insert(sqlite::Db& db, std::string_view table);
// One received page in one transaction: its rows that carry a cache key (through `insert`, prepared
// for `table`), then the table's sync_meta row with `cursor`, the row count and `now_secs`.
void store_run_page(sqlite::Db& db, std::string_view table, sqlite::Stmt& insert,
                    std::span<const BacktestRunRow> rows, const std::pair<int64_t, std::string>& cursor,
                    int64_t now_secs);
// Pages one run table into backtest.db, one transaction per page; returns the rows received.
uint64_t sync_run_table(const SyncEnv& env, sqlite::Db& db, std::string_view table);

// The text of a key member of a signal row: a string unchanged, an integer in decimal, another number
// in its shortest form; nothing for a missing member, null, booleans, arrays and objects.
std::optional<std::string> json_key_text(const nlohmann::json& row, std::string_view key);
// Downloads a whole signal table and replaces the local one in one transaction; returns the rows
// received. AppError INVALID_TABLE when the service does not serve the table.
uint64_t sync_signal_table(const SyncEnv& env, sqlite::Db& db, const SignalTableInfo& info);

// ---- the pass ----------------------------------------------------------------------------------------

// One pass: run tables, signal tables, trades mirror. Returns `counts` (keys in ascending order); an
// empty object when no session is stored.
nlohmann::json sync_backtest_data(const SyncEnv& env);

// Runs one pass unless one is running (then returns at once). Sends "backtest-sync-done" {counts} or
// "backtest-sync-error" {code, message} and rethrows the pass's AppError. Any failure, expected or not,
// clears the single-run flag and is reported as an error, never as success.
void run_backtest_sync(const SyncEnv& env);
void run_backtest_sync(AppHandle& app);

// Whether a pass is running in this process.
bool backtest_sync_running();

// The sync after a successful sign-in: runs a pass and only logs a failure.
void run_initial_sync_after_login(AppHandle& app);
// The same as a task of the shared pool, without waiting for it.
void spawn_initial_sync_after_login(AppHandle& app);

// ---- background thread -------------------------------------------------------------------------------

// Whether a pass is due at `now` for the newest run-table stamp: 30 minutes old or older, or a stamp
// in the future (the clock was set back).
bool backtest_sync_due(int64_t now_secs, int64_t stamp_secs);
// The thread body: every 60 s (on env.sleeper), with a stored session and a due stamp, run a pass.
// Returns when env.stop is requested.
void backtest_sync_loop(const SyncEnv& env);
// Starts the background sync thread for `app` (which must outlive it). Stopping/destroying the returned
// thread ends the loop at its next wait.
[[nodiscard]] rt::BackgroundThread spawn_backtest_sync_thread(AppHandle& app);

// ---- status ------------------------------------------------------------------------------------------

struct SyncTableStatus {
  std::string table_name;
  int64_t row_count = 0;
  std::optional<int64_t> last_sync_at;
  bool operator==(const SyncTableStatus&) const = default;
};

// The sixteen mirrored run and signal tables with their row counts and last sync times.
std::vector<SyncTableStatus> load_sync_status();

}  // namespace corvane

namespace corvane::json {
template <>
struct Record<SyncTableStatus> {
  static constexpr std::string_view name = "SyncTableStatus";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("table_name", &SyncTableStatus::table_name),
                                          field("row_count", &SyncTableStatus::row_count),
                                          field("last_sync_at", &SyncTableStatus::last_sync_at));
    return f;
  }
};
}  // namespace corvane::json
