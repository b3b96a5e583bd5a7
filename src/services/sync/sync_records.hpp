#pragma once
// The mirrored records of backtest.db (`BacktestRunRow`, `RunTradeRow`) with their JSON forms, and the
// reading of sync pages.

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

// A trade page as the run-trades query answers it.
template <>
struct Record<TradePage> {
  static constexpr std::string_view name = "TradePage";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("rows", &TradePage::rows), field("has_more", &TradePage::has_more),
                        field("next_cursor", &TradePage::next_cursor));
    return f;
  }
};

}  // namespace corvane::json
