#pragma once
// Queries over the local mirror (backtest.db, with paper.db attached where a sort needs it): the run
// list, the trades of one run (fetched from the service and stored when the run is not mirrored yet),
// timing and model signals, portfolios and the dashboard overview.
//
// Every call opens its own connection; a module name never reaches SQL text (tables come from the
// fixed family list of the mirror).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "services/paper/paper_account.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/sync_records.hpp"
#include "utils/json.hpp"
#include "utils/json_text.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

inline constexpr std::string_view kQueryLogTarget = "app_lib::commands::query_commands";

// CB_SYMBOL_FILTER (backtest_db.hpp) keeps the convertible bonds among the bond rows in SQL.
// The in-memory form of the same rule: a present symbol of at least two bytes beginning "11" or "12".
bool passes_cb_symbol_filter(const std::optional<std::string>& symbol);

// ---- module tables ---------------------------------------------------------------------------------

struct ModuleTable {
  std::string_view table;
  bool cb_filter = false;  // set for "cb" only
  bool operator==(const ModuleTable&) const = default;
};

// INVALID_MODULE "未知模块: {module} (期望 coin / agu / futures / bond / cb)".
AppError invalid_module_error(std::string_view module);
// INVALID_MODULE "未知模块: {module}".
AppError invalid_module_short_error(std::string_view module);

// Throw the long INVALID_MODULE for an unknown module.
ModuleTable runs_table_for_module(std::string_view module);
std::string_view portfolio_table_for_module(std::string_view module);
// None for an unknown module.
std::optional<ModuleTable> signals_table_for_module(std::string_view module);
std::optional<std::string_view> model_signals_table_for_module(std::string_view module);
// Throws the short INVALID_MODULE for an unknown module.
std::string_view trades_table_for_module(std::string_view module);

// ---- run list ----------------------------------------------------------------------------------------

struct SortSpec {
  std::string field;
  std::string order;
  bool operator==(const SortSpec&) const = default;
};

struct BacktestRunsPage {
  int64_t total = 0;
  std::vector<BacktestRunRow> rows;
  bool operator==(const BacktestRunsPage&) const = default;
};

// The statements of one run-list page.
struct RunsPageSql {
  std::string count_sql;
  std::string page_sql;
  // page_sql as it is run: for the followed sort the run table is read by a plain scan ("r NOT
  // INDEXED"); otherwise page_sql itself. Same rows in the same order. (A followed sort whose first
  // term is "followed" is read as two ordered queries instead, one for the followed runs and one for
  // the others, giving the same page.)
  std::string run_sql;
  bool followed = false;  // the page query joins paper.db (attached as "paper") and binds ?1 = module
};
RunsPageSql build_runs_page_sql(const ModuleTable& runs, uint32_t page, uint32_t page_size,
                                std::span<const SortSpec> sorts);

BacktestRunsPage load_backtest_runs_page(std::string_view module, uint32_t page, uint32_t page_size,
                                         std::span<const SortSpec> sorts);

// ---- run trades --------------------------------------------------------------------------------------

using RunTradesPage = TradePage;

inline constexpr uint32_t kDefaultTradesLimit = 500;
inline constexpr uint32_t kMaxTradesLimit = 2000;

// Whether the run's trades are held locally (any trade row, or a trades_sync_state row).
bool is_cache_key_synced(std::string_view trades_table, std::string_view cache_key);
// One keyset page of the local trades after the cursor "entry_ts:direction".
RunTradesPage read_local_run_trades(std::string_view trades_table, std::string_view cache_key,
                                    const std::optional<std::string>& cursor, uint32_t limit);
// Stores fetched rows and the run's trades_sync_state row in one transaction (rolled back on failure).
void write_through_run_trades(sqlite::Db& db, std::string_view trades_table, std::string_view cache_key,
                              std::span<const RunTradeRow> rows, const rt::Clock& clock = rt::system_clock());
// The body of `query_run_trades`.
RunTradesPage load_run_trades(AppHandle& app, std::string_view module, std::string_view cache_key,
                              const std::optional<std::string>& cursor, std::optional<uint32_t> limit);

// ---- raw mirror rows ---------------------------------------------------------------------------------

// The text `raw` of every row of a mirror table, in SQLite's order; NULL and non-text values are
// passed over. SQLITE_ERROR when the read cannot be prepared or stepping fails.
std::vector<std::string> load_raw_rows(sqlite::Db& db, std::string_view table);

// A symbol basket: the string elements of an array, or the trimmed non-empty pieces of a
// comma-separated string; anything else (or nothing) gives an empty list.
std::vector<std::string> parse_symbol_list(const nlohmann::json* value);

// A bar time without zone ("2024-05-01T08:00:00", "2024-05-01 08:00:00.5", …) as UTC Unix seconds.
std::optional<int64_t> parse_bar_time(std::string_view text);

// ---- timing signals ----------------------------------------------------------------------------------

struct TimingSignalRow {
  std::optional<std::string> cache_key;
  std::optional<std::string> strategy_name;
  std::optional<std::string> strategy_name_zh;
  std::optional<std::string> exchange;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<int64_t> direction;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  std::optional<std::string> status;
  std::optional<int64_t> updated_at;
  bool operator==(const TimingSignalRow&) const = default;
};

// The readable rows that pass the convertible-bond rule (when `cb_filter`), in input order.
std::vector<TimingSignalRow> parse_timing_signal_rows(std::span<const std::string> raws, bool cb_filter);
// Stable: newest entry_ts first, rows without entry_ts last.
void sort_timing_signals(std::vector<TimingSignalRow>& rows);
std::vector<TimingSignalRow> load_timing_signals(std::string_view module);
// The body of `query_timing_signals`: the list as JSON text, written from the rows as they are read
// (the text the list's value gives).
json::RawJsonText load_timing_signals_text(std::string_view module);

// ---- portfolio ---------------------------------------------------------------------------------------

struct PortfolioRow {
  std::string bar_time;
  std::string run_at;
  std::vector<std::string> long_symbols;
  std::vector<std::string> short_symbols;
  std::optional<double> gross_pnl;
  std::optional<double> cost;
  std::optional<double> bar_pnl;
  std::optional<double> equity;
  std::optional<double> equity_simple;
  std::optional<std::string> synced_at;
  bool operator==(const PortfolioRow&) const = default;
};

struct PortfolioSummary {
  std::string run_at;
  std::optional<int64_t> n_periods;
  std::optional<double> total_return;
  std::optional<double> simple_return;
  std::optional<double> ann_sharpe;
  std::optional<int64_t> long_n;
  std::optional<int64_t> short_n;
  std::optional<std::string> synced_at;
  bool operator==(const PortfolioSummary&) const = default;
};

struct PortfolioView {
  std::vector<PortfolioSummary> summaries;
  std::vector<PortfolioRow> detail;
  bool operator==(const PortfolioView&) const = default;
};

std::optional<PortfolioRow> parse_portfolio_row(std::string_view raw);
// Every parsable row of the table, by run_at then bar_time (byte-wise, stable).
std::vector<PortfolioRow> load_portfolio_rows(sqlite::Db& db, std::string_view table);
// One run's summary from its rows in the order of load_portfolio_rows.
PortfolioSummary portfolio_run_summary(std::string_view run_at, std::span<const PortfolioRow* const> rows);
// What a run's summary reads of one row.
struct BarStats {
  std::optional<int64_t> time;  // the bar_time as parse_bar_time reads it
  std::optional<double> bar_pnl;
  std::optional<double> equity;
  std::optional<double> equity_simple;
  int64_t long_n = 0;
  int64_t short_n = 0;
  std::optional<std::string_view> synced_at;
};
PortfolioSummary summarize_bars(std::string_view run_at, std::span<const BarStats> rows);
// Annualised Sharpe ratio of the bar returns (sample deviation, median positive bar gap); none when it
// cannot be computed.
std::optional<double> ann_sharpe(std::span<const double> bar_pnl, std::span<const int64_t> bar_times);
PortfolioView load_portfolio(std::string_view module);
// The same on an open backtest database (callers that read several tables open it once).
PortfolioView load_portfolio(sqlite::Db& db, std::string_view module);

// The body of `query_portfolio`: the PortfolioView of the module as JSON text, written from the rows as
// they are read (the same text the view's value gives), without building the rows first.
json::RawJsonText load_portfolio_text(std::string_view module);

// The records as JSON values with their members in ascending key order (non-finite floats as null).
nlohmann::json portfolio_row_to_value(const PortfolioRow& row);
nlohmann::json portfolio_summary_to_value(const PortfolioSummary& summary);

// ---- model signals -----------------------------------------------------------------------------------

struct ModelSignalRow {
  std::string bar_time;
  std::vector<std::string> long_symbols;
  std::vector<std::string> short_symbols;
  std::optional<std::string> synced_at;
  bool operator==(const ModelSignalRow&) const = default;
};

std::optional<ModelSignalRow> parse_model_signal_row(std::string_view raw);
// Newest bar_time first (byte-wise, stable).
std::vector<ModelSignalRow> load_model_signals(std::string_view module);
std::vector<ModelSignalRow> load_model_signals(sqlite::Db& db, std::string_view module);
// The body of `query_model_signals`: the list as JSON text, written from the rows as they are read
// (the text the list's value gives).
json::RawJsonText load_model_signals_text(std::string_view module);
nlohmann::json model_signal_row_to_value(const ModelSignalRow& row);

// ---- dashboard ---------------------------------------------------------------------------------------

inline constexpr int64_t kDashboardWindowMs = 86'400'000;
inline constexpr std::size_t kLatestSignals = 3;
inline constexpr std::size_t kCurveMaxPoints = 120;

struct RunsSummary {
  int64_t count = 0;
  std::optional<double> avg_win_rate;
  std::optional<double> avg_total_return_pct;
  std::optional<double> avg_max_drawdown_pct;
  std::optional<double> best_sharpe;
  std::optional<int64_t> latest_created_at;
  bool operator==(const RunsSummary&) const = default;
};

struct FollowedPaperAccount {
  double equity = 0;
  double equity_compound = 0;
  double total_return_pct = 0;
  double total_return_pct_compound = 0;
  int64_t open_count = 0;
  int64_t closed_count = 0;
  int64_t followed_timing = 0;
  bool followed_model = false;
  int64_t updated_at = 0;
  std::vector<EquityPoint> curve_simple;
  std::vector<EquityPoint> curve_compound;
  bool operator==(const FollowedPaperAccount&) const = default;
};

struct ModuleOverview {
  std::string module;
  RunsSummary runs;
  int64_t signals_24h = 0;
  std::vector<TimingSignalRow> latest_signals;
  std::optional<PortfolioSummary> portfolio;
  std::optional<ModelSignalRow> model_signal;
  std::optional<FollowedPaperAccount> paper;
  bool operator==(const ModuleOverview&) const = default;
};

// At most 121 points: every ⌈n/120⌉-th point, plus the last one, when there are more than 120.
std::vector<EquityPoint> downsample_curve(std::span<const EquityPoint> points);
RunsSummary load_runs_summary(sqlite::Db& db, const ModuleTable& runs);
std::vector<ModuleOverview> load_dashboard_overview(const rt::Clock& clock = rt::system_clock());

}  // namespace corvane

namespace corvane::json {

template <>
struct Record<SortSpec> {
  static constexpr std::string_view name = "SortSpec";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("field", &SortSpec::field), field("order", &SortSpec::order));
    return f;
  }
};

template <>
struct Record<BacktestRunsPage> {
  static constexpr std::string_view name = "BacktestRunsPage";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("total", &BacktestRunsPage::total), field("rows", &BacktestRunsPage::rows));
    return f;
  }
};

template <>
struct Record<TimingSignalRow> {
  static constexpr std::string_view name = "TimingSignalRow";
  static const auto& fields() {
    using R = TimingSignalRow;
    static const auto f = std::make_tuple(
        field("cache_key", &R::cache_key), field("strategy_name", &R::strategy_name),
        field("strategy_name_zh", &R::strategy_name_zh), field("exchange", &R::exchange),
        field("symbol", &R::symbol), field("interval", &R::interval), field("direction", &R::direction),
        field("entry_ts", &R::entry_ts), field("entry_price", &R::entry_price), field("status", &R::status),
        field("updated_at", &R::updated_at));
    return f;
  }
};

template <>
struct Record<PortfolioRow> {
  static constexpr std::string_view name = "PortfolioRow";
  static const auto& fields() {
    using R = PortfolioRow;
    static const auto f = std::make_tuple(
        field("bar_time", &R::bar_time), field("run_at", &R::run_at), field("long_symbols", &R::long_symbols),
        field("short_symbols", &R::short_symbols), field("gross_pnl", &R::gross_pnl), field("cost", &R::cost),
        field("bar_pnl", &R::bar_pnl), field("equity", &R::equity), field("equity_simple", &R::equity_simple),
        field("synced_at", &R::synced_at));
    return f;
  }
};

template <>
struct Record<PortfolioSummary> {
  static constexpr std::string_view name = "PortfolioSummary";
  static const auto& fields() {
    using R = PortfolioSummary;
    static const auto f =
        std::make_tuple(field("run_at", &R::run_at), field("n_periods", &R::n_periods),
                        field("total_return", &R::total_return), field("simple_return", &R::simple_return),
                        field("ann_sharpe", &R::ann_sharpe), field("long_n", &R::long_n),
                        field("short_n", &R::short_n), field("synced_at", &R::synced_at));
    return f;
  }
};

template <>
struct Record<PortfolioView> {
  static constexpr std::string_view name = "PortfolioView";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("summaries", &PortfolioView::summaries),
                                          field("detail", &PortfolioView::detail));
    return f;
  }
};

template <>
struct Record<ModelSignalRow> {
  static constexpr std::string_view name = "ModelSignalRow";
  static const auto& fields() {
    using R = ModelSignalRow;
    static const auto f =
        std::make_tuple(field("bar_time", &R::bar_time), field("long_symbols", &R::long_symbols),
                        field("short_symbols", &R::short_symbols), field("synced_at", &R::synced_at));
    return f;
  }
};

template <>
struct Record<RunsSummary> {
  static constexpr std::string_view name = "RunsSummary";
  static const auto& fields() {
    using R = RunsSummary;
    static const auto f = std::make_tuple(field("count", &R::count), field("avg_win_rate", &R::avg_win_rate),
                                          field("avg_total_return_pct", &R::avg_total_return_pct),
                                          field("avg_max_drawdown_pct", &R::avg_max_drawdown_pct),
                                          field("best_sharpe", &R::best_sharpe),
                                          field("latest_created_at", &R::latest_created_at));
    return f;
  }
};

template <>
struct Record<FollowedPaperAccount> {
  static constexpr std::string_view name = "FollowedPaperAccount";
  static const auto& fields() {
    using R = FollowedPaperAccount;
    static const auto f =
        std::make_tuple(field("equity", &R::equity), field("equity_compound", &R::equity_compound),
                        field("total_return_pct", &R::total_return_pct),
                        field("total_return_pct_compound", &R::total_return_pct_compound),
                        field("open_count", &R::open_count), field("closed_count", &R::closed_count),
                        field("followed_timing", &R::followed_timing),
                        field("followed_model", &R::followed_model), field("updated_at", &R::updated_at),
                        field("curve_simple", &R::curve_simple), field("curve_compound", &R::curve_compound));
    return f;
  }
};

template <>
struct Record<ModuleOverview> {
  static constexpr std::string_view name = "ModuleOverview";
  static const auto& fields() {
    using R = ModuleOverview;
    static const auto f = std::make_tuple(
        field("module", &R::module), field("runs", &R::runs), field("signals_24h", &R::signals_24h),
        field("latest_signals", &R::latest_signals), field("portfolio", &R::portfolio),
        field("model_signal", &R::model_signal), field("paper", &R::paper));
    return f;
  }
};

}  // namespace corvane::json
