/*
 * Declares the plain data that passes between the combo engine, the database layer and the JSON
 * layer. Trades are read from a trades table as ComboTrade values, grouped into ComboOrder windows
 * and summarised as ComboStats; the result structs bundle those for one computation or for a whole
 * auto search. The Record specialisations at the end map members to JSON keys, for the types that
 * have one. ComboAutoResult is also the payload kept in the database, so a renamed key affects
 * rows that are already stored as well as new output.
 */
#pragma once
// Records of the strategy combination engine, their JSON forms, the run cache-key parser and the
// module's backtest.db tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace corvane {

// One mirrored trade as the engine sees it (never serialised).
struct ComboTrade {
  // Strategy and symbol are taken from the parsed run cache key, not from columns of the trade
  // row.
  std::string strategy_name;
  std::string symbol;
  int64_t direction = 0;
  int64_t entry_ts = 0;
  // A NULL in the table is loaded as 0.0, so a zero here can also mean that no value was stored.
  double pnl_pct = 0.0;

  // Compares every member, and the doubles exactly: there is no tolerance, and a NaN makes a value
  // unequal even to itself.
  bool operator==(const ComboTrade&) const = default;
};

// One strategy's trade inside an order.
struct ComboMember {
  std::string strategy_name;
  int64_t entry_ts = 0;
  double pnl_pct = 0.0;

  bool operator==(const ComboMember&) const = default;
};

// One combination window of one symbol and direction.
struct ComboOrder {
  std::string symbol;
  int64_t direction = 0;
  int64_t window_ts = 0;
  // Holds only what differs between the trades of the window; symbol and direction are kept once,
  // on the order.
  std::vector<ComboMember> members;
  double combo_pnl_pct = 0.0;

  bool operator==(const ComboOrder&) const = default;
};

// Statistics of a list of orders.
struct ComboStats {
  uint64_t total_orders = 0;
  uint64_t win_count = 0;
  double win_rate = 0.0;
  double avg_pnl_pct = 0.0;
  double total_pnl_pct = 0.0;
  // Optional so that a ratio without a value stays distinct from a real 0.0; test for presence
  // before reading either of these two.
  std::optional<double> profit_factor;
  std::optional<double> sharpe;

  bool operator==(const ComboStats&) const = default;
};

// A default-constructed value, with zero stats and no orders, is also a valid answer:
// compute_combo returns it when no cache keys are given.
struct ComboComputeResult {
  ComboStats stats;
  std::vector<ComboOrder> orders;

  bool operator==(const ComboComputeResult&) const = default;
};

// One evaluated auto-search candidate (in memory only).
struct ComboCandidate {
  std::vector<std::string> strategies;
  ComboStats stats;
  ComboStats stats_recent;

  bool operator==(const ComboCandidate&) const = default;
};

// Repeats the three members of ComboCandidate and adds the orders behind them. Unlike the
// candidate it has a JSON form, because it is part of the stored result.
struct ComboAutoEntry {
  std::vector<std::string> strategies;
  ComboStats stats;
  ComboStats stats_recent;
  std::vector<ComboOrder> orders;

  bool operator==(const ComboAutoEntry&) const = default;
};

// Saved as one JSON payload per module. A payload that no longer parses makes
// load_combo_auto_result delete the row, so changing this type or anything nested in it can
// discard saved searches.
struct ComboAutoResult {
  std::vector<ComboAutoEntry> top_pnl;
  std::vector<ComboAutoEntry> top_sharpe;
  std::vector<ComboAutoEntry> recommended;

  bool operator==(const ComboAutoResult&) const = default;
};

// Payload of the event "combo-auto-progress".
struct ComboAutoProgress {
  std::string phase;  // "loading" or "running"
  uint32_t done = 0;
  uint32_t total = 0;
};

// Progress of the trade mirror for one module, filled by get_combo_coverage from separate counting
// queries.
struct ComboCoverage {
  bool full_sync_done = false;
  // Counts a run only while its sync state carries the same source timestamp as the run itself, so
  // a run that has changed since its sync drops out again.
  uint64_t synced_runs = 0;
  uint64_t total_runs = 0;
  uint64_t total_trade_rows = 0;
  // Sum of the trade totals that the runs report, to be held against the rows actually present in
  // total_trade_rows.
  uint64_t expected_trade_rows = 0;
  bool scanning = false;

  bool operator==(const ComboCoverage&) const = default;
};

// One row per strategy name, aggregated over all its runs that have a cache key.
struct StrategySummary {
  std::string strategy_name;
  std::optional<std::string> strategy_name_zh;
  uint64_t run_count = 0;
  // NULL win rates are left out of the average; absent when no run of the strategy has one.
  std::optional<double> avg_win_rate;
  uint64_t total_trades = 0;
  // Distinct symbols without a guaranteed order; empty when every run has a NULL symbol.
  std::vector<std::string> symbols;

  bool operator==(const StrategySummary&) const = default;
};

inline constexpr std::string_view kComboAutoProgressEvent = "combo-auto-progress";
inline constexpr std::string_view kComboLogTarget = "app_lib::services::combo_service";

// (strategy name, symbol) of a run cache key, or nothing when the text is not a run key.
std::optional<std::pair<std::string, std::string>> parse_cache_key(std::string_view key);

// True when `part` reads as a number: optional sign, then digits with at most one point (at least one
// digit) and an optional exponent, or inf / infinity / nan in any letter case.
bool is_number_text(std::string_view part);

// The views own no text, so they must point at storage that outlives their use. The names are
// pasted into SQL, since a table name cannot be bound as a parameter, and so must be fixed
// identifiers.
struct ComboTables {
  std::string_view trades;
  std::string_view runs;
};

// The module's trades and runs tables (those of its family, mirror_module_for); INVALID_MODULE
// "未知模块: {}" for any other name.
ComboTables combo_tables_for_module(std::string_view module);

}  // namespace corvane

namespace corvane::json {

// The string in each field() is the JSON key and the member pointer says where its value lives.
// The tuple is a function-local static: it is built on first use, once even when several threads
// arrive together, which matters because orders and their members are converted in parallel.
template <>
struct Record<ComboMember> {
  static constexpr std::string_view name = "ComboMember";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("strategy_name", &ComboMember::strategy_name),
                        field("entry_ts", &ComboMember::entry_ts), field("pnl_pct", &ComboMember::pnl_pct));
    return f;
  }
};

template <>
struct Record<ComboOrder> {
  static constexpr std::string_view name = "ComboOrder";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("symbol", &ComboOrder::symbol), field("direction", &ComboOrder::direction),
                        field("window_ts", &ComboOrder::window_ts), field("members", &ComboOrder::members),
                        field("combo_pnl_pct", &ComboOrder::combo_pnl_pct));
    return f;
  }
};

template <>
struct Record<ComboStats> {
  static constexpr std::string_view name = "ComboStats";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("total_orders", &ComboStats::total_orders), field("win_count", &ComboStats::win_count),
        field("win_rate", &ComboStats::win_rate), field("avg_pnl_pct", &ComboStats::avg_pnl_pct),
        field("total_pnl_pct", &ComboStats::total_pnl_pct),
        field("profit_factor", &ComboStats::profit_factor), field("sharpe", &ComboStats::sharpe));
    return f;
  }
};

template <>
struct Record<ComboComputeResult> {
  static constexpr std::string_view name = "ComboComputeResult";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("stats", &ComboComputeResult::stats),
                                          field("orders", &ComboComputeResult::orders));
    return f;
  }
};

template <>
struct Record<ComboAutoEntry> {
  static constexpr std::string_view name = "ComboAutoEntry";
  static const auto& fields() {
    // Of the four fields only stats_recent carries the defaulted mark. Stored payloads are read
    // back through this record, so decide deliberately whether a new field needs the mark too.
    static const auto f = std::make_tuple(field("strategies", &ComboAutoEntry::strategies),
                                          field("stats", &ComboAutoEntry::stats),
                                          field("stats_recent", &ComboAutoEntry::stats_recent, defaulted),
                                          field("orders", &ComboAutoEntry::orders));
    return f;
  }
};

template <>
struct Record<ComboAutoResult> {
  static constexpr std::string_view name = "ComboAutoResult";
  static const auto& fields() {
    // The recommended list is marked defaulted and the two rankings are not.
    static const auto f = std::make_tuple(field("top_pnl", &ComboAutoResult::top_pnl),
                                          field("top_sharpe", &ComboAutoResult::top_sharpe),
                                          field("recommended", &ComboAutoResult::recommended, defaulted));
    return f;
  }
};

template <>
struct Record<ComboAutoProgress> {
  static constexpr std::string_view name = "ComboAutoProgress";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("phase", &ComboAutoProgress::phase), field("done", &ComboAutoProgress::done),
                        field("total", &ComboAutoProgress::total));
    return f;
  }
};

template <>
struct Record<ComboCoverage> {
  static constexpr std::string_view name = "ComboCoverage";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("full_sync_done", &ComboCoverage::full_sync_done),
                                          field("synced_runs", &ComboCoverage::synced_runs),
                                          field("total_runs", &ComboCoverage::total_runs),
                                          field("total_trade_rows", &ComboCoverage::total_trade_rows),
                                          field("expected_trade_rows", &ComboCoverage::expected_trade_rows),
                                          field("scanning", &ComboCoverage::scanning));
    return f;
  }
};

template <>
struct Record<StrategySummary> {
  static constexpr std::string_view name = "StrategySummary";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("strategy_name", &StrategySummary::strategy_name),
                                          field("strategy_name_zh", &StrategySummary::strategy_name_zh),
                                          field("run_count", &StrategySummary::run_count),
                                          field("avg_win_rate", &StrategySummary::avg_win_rate),
                                          field("total_trades", &StrategySummary::total_trades),
                                          field("symbols", &StrategySummary::symbols));
    return f;
  }
};

}  // namespace corvane::json
