#pragma once
// backtest.db: the local mirror of the remote signal service. Its place and schema, the fixed lists of
// mirrored tables and the run-table cursor readers. The mirrored records and the sync pages are in
// sync_records.hpp, the store of the trade tables with its bookkeeping in trade_store.hpp.
//
// Every function that takes a connection works on the caller's connection (or the caller's
// transaction on it) and opens nothing itself. Table names always come from the fixed lists below.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

// ---- fixed lists -------------------------------------------------------------------------------------

// The four run tables, in the order in which a pass mirrors them.
inline constexpr std::array<std::string_view, 4> RUN_TABLES = {"coin_runs", "stock_runs", "future_runs",
                                                               "bond_runs"};
// The condition that keeps convertible bonds among the bond runs (and signals): symbols beginning "11"
// or "12". The run list filters by this text, and the bond runs have partial indexes over the same text.
inline constexpr std::string_view CB_SYMBOL_FILTER = "(symbol LIKE '11%' OR symbol LIKE '12%')";
// The four trade tables, in family order.
inline constexpr std::array<std::string_view, 4> TRADE_TABLES = {"coin_trades", "stock_trades",
                                                                 "future_trades", "bond_trades"};

// One signal table: its name (local and remote) and its key columns (primary key, all TEXT).
struct SignalTableInfo {
  std::string_view table;
  std::span<const std::string_view> key_columns;
};

namespace detail {
inline constexpr std::string_view kPortfolioKeys[] = {"bar_time", "run_at"};
inline constexpr std::string_view kSignalKeys[] = {"cache_key", "entry_ts"};
inline constexpr std::string_view kModelKeys[] = {"bar_time"};
}  // namespace detail

// The twelve signal tables, in the order in which a pass mirrors them.
inline constexpr std::array<SignalTableInfo, 12> SIGNAL_TABLES = {{
    {"portfolio_backtest_crypto", detail::kPortfolioKeys},
    {"portfolio_backtest_stock", detail::kPortfolioKeys},
    {"portfolio_backtest_future", detail::kPortfolioKeys},
    {"portfolio_backtest_bond", detail::kPortfolioKeys},
    {"coin_signals", detail::kSignalKeys},
    {"stock_signals", detail::kSignalKeys},
    {"future_signals", detail::kSignalKeys},
    {"bond_signals", detail::kSignalKeys},
    {"model_signals_crypto", detail::kModelKeys},
    {"model_signals_stock", detail::kModelKeys},
    {"model_signals_future", detail::kModelKeys},
    {"model_signals_bond", detail::kModelKeys},
}};

// The tables of one family: the three that the trades mirror works on, and the family's portfolio and
// model-signal tables.
struct MirrorModuleInfo {
  std::string_view trades_table;
  std::string_view runs_table;
  std::string_view signals_table;
  std::string_view portfolio_table;
  std::string_view model_signals_table;
};

// coin, stock, future, bond — the order in which the trades mirror processes the families.
inline constexpr std::array<MirrorModuleInfo, 4> MIRROR_MODULES = {{
    {"coin_trades", "coin_runs", "coin_signals", "portfolio_backtest_crypto", "model_signals_crypto"},
    {"stock_trades", "stock_runs", "stock_signals", "portfolio_backtest_stock", "model_signals_stock"},
    {"future_trades", "future_runs", "future_signals", "portfolio_backtest_future", "model_signals_future"},
    {"bond_trades", "bond_runs", "bond_signals", "portfolio_backtest_bond", "model_signals_bond"},
}};

// The family of a front-end module ("coin", "agu", "futures", "bond", "cb"); nullptr for any other name.
const MirrorModuleInfo* mirror_module_for(std::string_view module);

bool is_run_table(std::string_view name);
// SQLITE_ERROR "no such runs table: {name}" for any name that is not a run table (before a name goes
// into SQL text).
void check_run_table(std::string_view name);
bool is_trade_table(std::string_view name);

// ---- the file ----------------------------------------------------------------------------------------

// <app data folder>/backtest.db.
std::filesystem::path backtest_db_path();

// Opens backtest.db in the app data folder (read-write, created when missing, busy timeout 5000 ms)
// with its schema in place. DIR_ERROR / IO_ERROR from the app data folder, SQLITE_ERROR otherwise.
sqlite::Db open_backtest_db();
// The same on a file of the caller's choice (tools, tests, benchmarks).
sqlite::Db open_backtest_db_at(const std::filesystem::path& path);

// Brings the schema of an open connection up to date. The statements that write (the migration, the
// drops and deletes of obsolete tables, the creation of missing tables) run only when a read-only look
// at the catalogue finds something missing or obsolete, so opening an up-to-date file never waits for
// another connection's write lock. A migration that another connection made first counts as done.
void ensure_backtest_schema(sqlite::Db& db);

// Gives the connection of a sync pass a page cache large enough for its bulk writes (up to 64 MiB,
// taken only as pages are used). With SQLite's default of 2 MiB, inserting a page of runs or trades
// into a large table evicts and re-reads index pages all the time and spills dirty pages to the
// file before the commit. Nothing stored or how it is stored changes.
void use_bulk_write_cache(sqlite::Db& db);

// The statements of the schema script, in order (without the conditional migration ALTERs).
std::vector<std::string> backtest_schema_statements();

// ---- run-table bookkeeping ---------------------------------------------------------------------------

// (last_created_at, last_cache_key) of a run table; (0, "") when sync_meta has no row for it.
std::pair<int64_t, std::string> read_sync_cursor(sqlite::Db& db, std::string_view table);
// The newest last_sync_at of sync_meta in Unix seconds; 0 when there is none or on any failure.
int64_t last_backtest_sync_at();
int64_t last_backtest_sync_at(sqlite::Db& db);

}  // namespace corvane
