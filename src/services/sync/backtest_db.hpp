#pragma once
// backtest.db: the local mirror of the remote signal service. Its place and schema, the fixed lists of
// mirrored tables, the mirrored records (`BacktestRunRow`, `RunTradeRow`) with their JSON forms, the
// reading of sync pages, the run-table cursor readers and the store of the trade tables with their
// bookkeeping (`trades_sync_state`, `mirror_meta`).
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

// The three tables of one family that the trades mirror works on.
struct MirrorModuleInfo {
  std::string_view trades_table;
  std::string_view runs_table;
  std::string_view signals_table;
};

// coin, stock, future, bond — the order in which the trades mirror processes the families.
inline constexpr std::array<MirrorModuleInfo, 4> MIRROR_MODULES = {{
    {"coin_trades", "coin_runs", "coin_signals"},
    {"stock_trades", "stock_runs", "stock_signals"},
    {"future_trades", "future_runs", "future_signals"},
    {"bond_trades", "bond_runs", "bond_signals"},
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

// ---- mirrored run record -----------------------------------------------------------------------------

struct BacktestRunRow {
  std::optional<std::string> cache_key;
  std::optional<std::string> strategy_name;
  std::optional<std::string> strategy_name_zh;
  std::optional<std::string> exchange;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<double> tp_pct;
  std::optional<double> sl_pct;
  std::optional<double> initial_capital;
  std::optional<int64_t> total_trades;
  std::optional<int64_t> win_trades;
  std::optional<int64_t> loss_trades;
  std::optional<double> win_rate;
  std::optional<double> total_return_pct;
  std::optional<double> max_drawdown_pct;
  std::optional<double> sharpe_ratio;
  std::optional<double> profit_factor;
  std::optional<int64_t> max_consecutive_wins;
  std::optional<int64_t> max_consecutive_losses;
  std::optional<int64_t> tp_hits;
  std::optional<int64_t> sl_hits;
  std::optional<int64_t> source_kline_max_ts;
  std::optional<int64_t> sltp_kline_max_ts;
  std::optional<int64_t> kline_start_ts;
  std::optional<int64_t> kline_end_ts;
  std::optional<int64_t> created_at;
  std::optional<double> avg_holding_secs;

  bool operator==(const BacktestRunRow&) const = default;
};

// "cache_key, strategy_name, …, avg_holding_secs": the 27 columns in record order.
extern const std::string_view RUN_COLUMNS;

// The JSON rows of a run-table page (JSON null when the member is missing) as records. Throws AppError
// JSON_ERROR with the reader's text ("invalid type: null, expected a sequence", …).
std::vector<BacktestRunRow> deserialize_backtest_run_rows(const nlohmann::json& rows);
// Reads the first 27 columns of the current row by position. Throws SQLITE_ERROR with the typed-getter
// texts.
BacktestRunRow read_backtest_run_row(const sqlite::Stmt& row);
// Binds the 27 fields as ?1..?27 (NULL for absent fields).
void bind_run_row_params(sqlite::Stmt& st, const BacktestRunRow& r);

// A SQL value of `run_row_params`.
struct SqlValue {
  enum Kind { Null, Integer, Real, Text } kind = Null;
  int64_t i = 0;
  double f = 0;
  std::string s;
  bool operator==(const SqlValue&) const = default;
};
// The 27 values in column order.
std::vector<SqlValue> run_row_params(const BacktestRunRow& r);

// ---- mirrored trade record ---------------------------------------------------------------------------

struct RunTradeRow {
  std::optional<std::string> cache_key;
  std::optional<std::string> exchange;
  std::optional<std::string> interval;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  std::optional<int64_t> exit_ts;
  std::optional<double> exit_price;
  std::optional<int64_t> direction;
  std::optional<double> pnl_pct;
  std::optional<int64_t> is_win;
  std::optional<std::string> exit_reason;

  bool operator==(const RunTradeRow&) const = default;
};

// "cache_key, exchange, interval, entry_ts, entry_price, exit_ts, exit_price, direction, pnl_pct,
// is_win, exit_reason".
extern const std::string_view TRADE_COLUMNS;

// The JSON rows of a trade page as records; the array form needs all eleven values. Throws AppError
// JSON_ERROR with the reader's text.
std::vector<RunTradeRow> deserialize_run_trade_row(const nlohmann::json& rows);
// Reads the first 11 columns of the current row by position (SQLITE_ERROR on a type mismatch).
RunTradeRow read_run_trade_row(const sqlite::Stmt& row);

// ---- sync pages --------------------------------------------------------------------------------------

// The "rows" member of a reply, or null when the reply is not an object or has none.
const nlohmann::json& page_rows_value(const nlohmann::json& reply);
// True only for a JSON boolean true under "has_more".
bool page_has_more(const nlohmann::json& reply);
// "next_cursor" when it is a JSON string, else "".
std::string page_next_cursor(const nlohmann::json& reply);

// Generic rows, each unchanged (JSON_ERROR when the value is not an array).
std::vector<nlohmann::json> deserialize_json_rows(const nlohmann::json& rows);
// The same check without copying: the array itself (JSON_ERROR when the value is not an array).
const nlohmann::json& json_rows_array(const nlohmann::json& rows);

struct TradePage {
  std::vector<RunTradeRow> rows;
  bool has_more = false;
  std::string next_cursor;
  bool operator==(const TradePage&) const = default;
};
// Reads a trade page reply (JSON_ERROR when its rows do not decode).
TradePage read_trade_page(const nlohmann::json& reply);

struct RunPage {
  std::vector<BacktestRunRow> rows;
  bool has_more = false;
  bool operator==(const RunPage&) const = default;
};
// Reads a run page reply: its rows and has_more (JSON_ERROR when its rows do not decode).
RunPage read_run_page(const nlohmann::json& reply);

// The same pages read straight from the reply's text, without building a JSON tree: none whenever the
// text is anything but an object with a "rows" array of object rows whose members have their fields'
// types, has_more a boolean or null and next_cursor a text or null, each once. For such a text the
// result equals that of parsing it and reading the tree; for any other the caller does exactly that
// (and gets the same page, or the exact error).
std::optional<RunPage> read_run_page_text(std::string_view body);
std::optional<TradePage> read_trade_page_text(std::string_view body);

// A generic value with its object members in ascending key order at every depth, for writing.
json::Value to_sorted_value(const nlohmann::json& v);
// Compact JSON text with the members of every object in ascending byte order of their keys.
std::string compact_sorted_json(const nlohmann::json& v);

// ---- trade tables and mirror state ---------------------------------------------------------------

// Writes the records that have a non-empty cache_key, an entry_ts and a direction (INSERT OR REPLACE);
// returns how many were written. Runs in the caller's transaction; prepares its statement once.
uint64_t insert_trade_rows(sqlite::Db& db, std::string_view trades_table, std::span<const RunTradeRow> rows);
// Recounts the key's rows and upserts its trades_sync_state row with last_sync_at = now. With a stamp
// kline_max_ts is set to it; without one a new row gets -1 and an existing row keeps its value.
void upsert_trades_sync_state(sqlite::Db& db, std::string_view trades_table, std::string_view cache_key,
                              std::optional<int64_t> kline_max_ts,
                              const rt::Clock& clock = rt::system_clock());

// The two writes above for one trade table, with each statement prepared on first use and kept, for
// loops that store run after run on one connection. Works in the caller's transactions.
class TradeStore {
 public:
  TradeStore(sqlite::Db& db, std::string_view trades_table) : db_(db), table_(trades_table) {}
  sqlite::Db& db() { return db_; }
  std::string_view table() const { return table_; }
  // insert_trade_rows.
  uint64_t insert(std::span<const RunTradeRow> rows);
  // upsert_trades_sync_state.
  void upsert_state(std::string_view cache_key, std::optional<int64_t> kline_max_ts, const rt::Clock& clock);

 private:
  sqlite::Db& db_;
  std::string table_;
  sqlite::Stmt insert_, count_, state_stamped_, state_kept_;
};
// Runs of the family's run table whose trades are not current (see list_pending_runs).
int64_t count_pending_runs(sqlite::Db& db, const MirrorModuleInfo& info);
// (cache_key, source_kline_max_ts) of every pending run, in SQLite's order.
std::vector<std::pair<std::string, std::optional<int64_t>>> list_pending_runs(sqlite::Db& db,
                                                                              std::string_view runs_table);
// Up to `limit` distinct non-empty cache keys of a signal table, least recently synced first.
std::vector<std::string> list_sweep_keys(sqlite::Db& db, std::string_view signals_table, int64_t limit);

// Readers that never fail.
bool is_trades_full_sync_done(sqlite::Db& db);
bool is_fulltable_done(sqlite::Db& db, std::string_view trades_table);
std::string load_trades_cursor(sqlite::Db& db, std::string_view trades_table);
bool is_fulltable_scanning(sqlite::Db& db, std::string_view trades_table);

// Writers (SQLITE_ERROR on failure).
void set_mirror_meta(sqlite::Db& db, std::string_view trades_table, std::string_view cursor);
void delete_mirror_meta(sqlite::Db& db, std::string_view trades_table);
void mark_trades_full_sync_done(sqlite::Db& db, int flag, const rt::Clock& clock = rt::system_clock());
void mark_fulltable_done(sqlite::Db& db, std::string_view trades_table,
                         const rt::Clock& clock = rt::system_clock());
// Gives every run of the run table that has a cache key a trades_sync_state row stamped `now`, with
// kline_max_ts the run's source_kline_max_ts (row_count NULL for new rows, kept for existing ones).
void record_runs_mirrored(sqlite::Db& db, std::string_view runs_table, int64_t now);

}  // namespace corvane

namespace corvane::json {

template <>
struct Record<BacktestRunRow> {
  static constexpr std::string_view name = "BacktestRunRow";
  static const auto& fields() {
    using R = BacktestRunRow;
    static const auto f = std::make_tuple(
        field("cache_key", &R::cache_key, defaulted), field("strategy_name", &R::strategy_name, defaulted),
        field("strategy_name_zh", &R::strategy_name_zh, defaulted),
        field("exchange", &R::exchange, defaulted), field("symbol", &R::symbol, defaulted),
        field("interval", &R::interval, defaulted), field("tp_pct", &R::tp_pct, defaulted),
        field("sl_pct", &R::sl_pct, defaulted), field("initial_capital", &R::initial_capital, defaulted),
        field("total_trades", &R::total_trades, defaulted), field("win_trades", &R::win_trades, defaulted),
        field("loss_trades", &R::loss_trades, defaulted), field("win_rate", &R::win_rate, defaulted),
        field("total_return_pct", &R::total_return_pct, defaulted),
        field("max_drawdown_pct", &R::max_drawdown_pct, defaulted),
        field("sharpe_ratio", &R::sharpe_ratio, defaulted),
        field("profit_factor", &R::profit_factor, defaulted),
        field("max_consecutive_wins", &R::max_consecutive_wins, defaulted),
        field("max_consecutive_losses", &R::max_consecutive_losses, defaulted),
        field("tp_hits", &R::tp_hits, defaulted), field("sl_hits", &R::sl_hits, defaulted),
        field("source_kline_max_ts", &R::source_kline_max_ts, defaulted),
        field("sltp_kline_max_ts", &R::sltp_kline_max_ts, defaulted),
        field("kline_start_ts", &R::kline_start_ts, defaulted),
        field("kline_end_ts", &R::kline_end_ts, defaulted), field("created_at", &R::created_at, defaulted),
        field("avg_holding_secs", &R::avg_holding_secs, defaulted));
    return f;
  }
};

// Every field is optional but has no default: the array form must hold all eleven values.
template <>
struct Record<RunTradeRow> {
  static constexpr std::string_view name = "RunTradeRow";
  static const auto& fields() {
    using R = RunTradeRow;
    static const auto f = std::make_tuple(
        field("cache_key", &R::cache_key), field("exchange", &R::exchange), field("interval", &R::interval),
        field("entry_ts", &R::entry_ts), field("entry_price", &R::entry_price), field("exit_ts", &R::exit_ts),
        field("exit_price", &R::exit_price), field("direction", &R::direction), field("pnl_pct", &R::pnl_pct),
        field("is_win", &R::is_win), field("exit_reason", &R::exit_reason));
    return f;
  }
};

}  // namespace corvane::json
