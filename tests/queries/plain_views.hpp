/*
 * Turns stored JSON texts into rows, sorts them, and condenses portfolio rows into one summary per
 * run. A text that cannot give a row is dropped without failing the rest. The sort order carries
 * meaning from step to step: run_summary takes the last row it is given as the final state of the
 * run, and overview takes the newest run and the newest model signal from the ends of sorted
 * lists. Only overview reads the database; the other functions work on what they are passed and
 * keep no state.
 */
#pragma once
// The data views computed the plain way, step by step as their descriptions give them: every `raw`
// text parsed whole (nlohmann::json::parse for portfolio and model rows, the record reader for timing
// signals), whole lists built and stably sorted, then cut. The fast paths must give exactly these
// results.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/queries/local_data_service.hpp"
#include "utils/json.hpp"
#include "utils/sqlite.hpp"

namespace corvane::plain {

// Null means the key is absent; a key holding JSON null still gives a pointer. The pointer leads
// into `obj`, so it must not outlive it.
inline const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// Integers count as numbers too, but a number written as a string, such as "1.5", gives nothing.
inline std::optional<double> number_member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
inline std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
inline std::optional<nlohmann::json> object_of(const std::string& raw) {
  // The `false` turns parse exceptions off: a malformed text comes back as a discarded value,
  // which the next line rejects along with arrays and scalars.
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

inline std::optional<PortfolioRow> portfolio_row(const std::string& raw) {
  auto obj = object_of(raw);
  if (!obj) return std::nullopt;
  auto bar_time = string_member(*obj, "bar_time");
  auto run_at = string_member(*obj, "run_at");
  // These two are the sort and grouping keys, so a row without them is dropped; every other field
  // may be missing.
  if (!bar_time || !run_at) return std::nullopt;
  PortfolioRow row;
  row.bar_time = *bar_time;
  row.run_at = *run_at;
  row.long_symbols = parse_symbol_list(member(*obj, "long_symbols"));
  row.short_symbols = parse_symbol_list(member(*obj, "short_symbols"));
  row.gross_pnl = number_member(*obj, "gross_pnl");
  row.cost = number_member(*obj, "cost");
  row.bar_pnl = number_member(*obj, "bar_pnl");
  row.equity = number_member(*obj, "equity");
  row.equity_simple = number_member(*obj, "equity_simple");
  row.synced_at = string_member(*obj, "synced_at");
  return row;
}

inline std::vector<PortfolioRow> portfolio_rows(const std::vector<std::string>& raws) {
  std::vector<PortfolioRow> rows;
  for (const std::string& raw : raws)
    if (auto row = portfolio_row(raw)) rows.push_back(std::move(*row));
  std::stable_sort(rows.begin(), rows.end(), [](const PortfolioRow& a, const PortfolioRow& b) {
    // Both keys compare as text. Rows of one run end up side by side with bar times ascending, so
    // the last row of a run is its latest bar.
    if (int c = a.run_at.compare(b.run_at); c != 0) return c < 0;
    return a.bar_time < b.bar_time;
  });
  return rows;
}

// Expects the rows of a single run in ascending bar time, because the totals and symbol counts
// come from the last one.
inline PortfolioSummary run_summary(const std::string& run_at, const std::vector<const PortfolioRow*>& rows) {
  PortfolioSummary s;
  s.run_at = run_at;
  s.n_periods = static_cast<int64_t>(rows.size());
  if (!rows.empty()) {
    const PortfolioRow& last = *rows.back();
    // Equity is a multiple of the starting capital: 1.25 gives a return of 0.25. Without an equity
    // on the last row the return stays unset, even if earlier rows have one.
    if (last.equity) s.total_return = *last.equity - 1.0;
    if (last.equity_simple) s.simple_return = *last.equity_simple - 1.0;
    s.long_n = static_cast<int64_t>(last.long_symbols.size());
    s.short_n = static_cast<int64_t>(last.short_symbols.size());
  }
  std::vector<double> pnl;
  std::vector<int64_t> times;
  for (const PortfolioRow* r : rows) {
    // Keeps the greatest `synced_at` by text order, which need not be on the last row.
    if (r->synced_at && (!s.synced_at || *r->synced_at > *s.synced_at)) s.synced_at = r->synced_at;
    if (r->bar_pnl) pnl.push_back(*r->bar_pnl);
    if (auto t = parse_bar_time(r->bar_time)) times.push_back(*t);
  }
  s.ann_sharpe = ann_sharpe(pnl, times);
  return s;
}

inline PortfolioView portfolio(const std::vector<std::string>& raws) {
  PortfolioView view;
  view.detail = portfolio_rows(raws);
  std::vector<std::string> order;
  // The pointers lead into `view.detail`, which must not grow or be reordered while they are in
  // use.
  std::map<std::string, std::vector<const PortfolioRow*>> by_run;
  for (const PortfolioRow& r : view.detail) {
    auto [it, fresh] = by_run.try_emplace(r.run_at);
    if (fresh) order.push_back(r.run_at);
    it->second.push_back(&r);
  }
  for (const std::string& run : order) view.summaries.push_back(run_summary(run, by_run[run]));
  // Summaries go newest run first, while `detail` stays oldest first.
  std::stable_sort(view.summaries.begin(), view.summaries.end(),
                   [](const PortfolioSummary& a, const PortfolioSummary& b) { return a.run_at > b.run_at; });
  return view;
}

inline std::optional<ModelSignalRow> model_row(const std::string& raw) {
  auto obj = object_of(raw);
  if (!obj) return std::nullopt;
  auto bar_time = string_member(*obj, "bar_time");
  if (!bar_time) return std::nullopt;
  ModelSignalRow row;
  row.bar_time = *bar_time;
  row.long_symbols = parse_symbol_list(member(*obj, "long_symbols"));
  row.short_symbols = parse_symbol_list(member(*obj, "short_symbols"));
  row.synced_at = string_member(*obj, "synced_at");
  return row;
}

inline std::vector<ModelSignalRow> model_signals(const std::vector<std::string>& raws) {
  std::vector<ModelSignalRow> rows;
  for (const std::string& raw : raws)
    if (auto row = model_row(raw)) rows.push_back(std::move(*row));
  // Newest bar first, which lets overview take the front row as the current signal; equal times
  // keep their input order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ModelSignalRow& a, const ModelSignalRow& b) { return a.bar_time > b.bar_time; });
  return rows;
}

inline std::vector<TimingSignalRow> timing_signals(const std::vector<std::string>& raws, bool cb_filter) {
  std::vector<TimingSignalRow> rows;
  for (const std::string& raw : raws) {
    TimingSignalRow row;
    try {
      row = json::from_str<TimingSignalRow>(raw);
    } catch (const json::Error&) {
      // An unreadable text costs only its own row.
      continue;
    }
    if (cb_filter && !passes_cb_symbol_filter(row.symbol)) continue;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TimingSignalRow& a, const TimingSignalRow& b) {
    // Rows without an entry time go last, in input order: 5, none, 9 becomes 9, 5, none. Testing
    // `a` first also makes two such rows equal, as a sort comparison must.
    if (!a.entry_ts) return false;
    if (!b.entry_ts) return true;
    return *a.entry_ts > *b.entry_ts;
  });
  return rows;
}

// The backtest parts of one module's dashboard overview (runs, signals, portfolio, model signal).
inline ModuleOverview overview(sqlite::Db& db, std::string_view module, int64_t window_start) {
  ModuleOverview o;
  o.module = std::string(module);
  o.runs = load_runs_summary(db, runs_table_for_module(module));
  // The result is dereferenced directly, so `module` must be one that has a signals table.
  const auto signals = *signals_table_for_module(module);
  std::vector<TimingSignalRow> sig = timing_signals(load_raw_rows(db, signals.table), signals.cb_filter);
  for (const TimingSignalRow& r : sig)
    if (r.entry_ts && *r.entry_ts >= window_start) ++o.signals_24h;
  // Cut only after the count above, which has to cover the whole list and not just the latest
  // rows.
  if (sig.size() > kLatestSignals) sig.resize(kLatestSignals);
  o.latest_signals = sig;
  const std::vector<PortfolioRow> rows =
      portfolio_rows(load_raw_rows(db, portfolio_table_for_module(module)));
  if (!rows.empty()) {
    // Rows are sorted by run first, so the last one belongs to the newest run. Picking its rows in
    // list order keeps the bar times ascending, as run_summary needs.
    const std::string newest = rows.back().run_at;
    std::vector<const PortfolioRow*> run;
    for (const PortfolioRow& r : rows)
      if (r.run_at == newest) run.push_back(&r);
    o.portfolio = run_summary(newest, run);
  }
  const auto models = model_signals(load_raw_rows(db, *model_signals_table_for_module(module)));
  if (!models.empty()) o.model_signal = models.front();
  return o;
}

}  // namespace corvane::plain
