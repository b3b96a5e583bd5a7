#include "services/queries/local_data_service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "services/auth/signed_client.hpp"
#include "services/paper/paper_refresh.hpp"
#include "services/paper/paper_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace {

const MirrorModuleInfo& family_or_throw(std::string_view module) {
  const MirrorModuleInfo* info = mirror_module_for(module);
  if (!info) throw invalid_module_error(module);
  return *info;
}

}  // namespace

bool passes_cb_symbol_filter(const std::optional<std::string>& symbol) {
  if (!symbol || symbol->size() < 2) return false;
  return symbol->compare(0, 2, "11") == 0 || symbol->compare(0, 2, "12") == 0;
}

// ---- module tables ---------------------------------------------------------------------------------

AppError invalid_module_error(std::string_view module) {
  return AppError("INVALID_MODULE",
                  fmt::format("未知模块: {} (期望 coin / agu / futures / bond / cb)", module));
}

AppError invalid_module_short_error(std::string_view module) {
  return AppError("INVALID_MODULE", fmt::format("未知模块: {}", module));
}

ModuleTable runs_table_for_module(std::string_view module) {
  return ModuleTable{family_or_throw(module).runs_table, module == "cb"};
}

std::string_view portfolio_table_for_module(std::string_view module) {
  return family_or_throw(module).portfolio_table;
}

std::optional<ModuleTable> signals_table_for_module(std::string_view module) {
  const MirrorModuleInfo* info = mirror_module_for(module);
  if (!info) return std::nullopt;
  return ModuleTable{info->signals_table, module == "cb"};
}

std::optional<std::string_view> model_signals_table_for_module(std::string_view module) {
  const MirrorModuleInfo* info = mirror_module_for(module);
  if (!info) return std::nullopt;
  return info->model_signals_table;
}

std::string_view trades_table_for_module(std::string_view module) {
  const MirrorModuleInfo* info = mirror_module_for(module);
  if (!info) throw invalid_module_short_error(module);
  return info->trades_table;
}

// ---- run list ----------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kFollowedExpr =
    "((fp.cache_key IS NOT NULL) OR (SELECT COUNT(*) FROM paper.follow_prefs f2 WHERE f2.module = ?1 AND "
    "f2.kind = 'timing' AND f2.cache_key = '*' AND f2.enabled = 1) > 0)";
constexpr std::string_view kFollowedJoin =
    " LEFT JOIN paper.follow_prefs fp ON fp.module = ?1 AND fp.kind = 'timing' AND fp.cache_key = "
    "r.cache_key "
    "AND fp.enabled = 1";

constexpr std::string_view kSortColumns[] = {"win_rate",        "created_at",    "total_trades",
                                             "sharpe_ratio",    "profit_factor", "total_return_pct",
                                             "max_drawdown_pct"};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string prefixed_run_columns() {
  std::string out;
  std::string_view rest = RUN_COLUMNS;
  while (true) {
    std::size_t comma = rest.find(',');
    if (!out.empty()) out += ", ";
    out += "r.";
    out += trim_white_space(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Ends the paper.db attachment of a connection, whatever happened in between.
struct PaperDetach {
  sqlite::Db& db;
  ~PaperDetach() {
    try {
      db.exec("DETACH DATABASE paper");
    } catch (...) {
    }
  }
};

}  // namespace

RunsPageSql build_runs_page_sql(const ModuleTable& runs, uint32_t page, uint32_t page_size,
                                std::span<const SortSpec> sorts) {
  const uint64_t size = std::clamp<uint32_t>(page_size, 1, 200);
  const uint64_t offset = size * (page == 0 ? 0 : uint64_t(page) - 1);
  const std::string filter = runs.cb_filter ? " WHERE " + std::string(CB_SYMBOL_FILTER) : std::string();

  RunsPageSql out;
  out.count_sql = "SELECT COUNT(*) FROM " + std::string(runs.table) + filter;

  std::string order;
  for (const SortSpec& sort : sorts) {
    std::string_view term;
    if (sort.field == "followed") {
      term = kFollowedExpr;
      out.followed = true;
    } else if (std::find(std::begin(kSortColumns), std::end(kSortColumns), sort.field) !=
               std::end(kSortColumns)) {
      term = sort.field;
    } else {
      continue;
    }
    if (!order.empty()) order += ", ";
    order += term;
    order += equals_ignore_ascii_case(sort.order, "asc") ? " ASC" : " DESC";
  }
  if (order.empty()) order = "created_at DESC";

  auto page_sql = [&](std::string_view table_hint) {
    return "SELECT " + (out.followed ? prefixed_run_columns() : std::string(RUN_COLUMNS)) + " FROM " +
           std::string(runs.table) + " r" + std::string(table_hint) +
           (out.followed ? std::string(kFollowedJoin) : std::string()) + filter + " ORDER BY " + order +
           " LIMIT " + std::to_string(size) + " OFFSET " + std::to_string(offset);
  };
  out.page_sql = page_sql("");
  // The followed term can only be sorted after the join, so every run is read and sorted anyway. Given
  // an index on a later sort column, SQLite's planner walks that index instead and then looks up every
  // run in index order, scattered over the table: several times slower than reading the table
  // straight through. NOT INDEXED only picks the plan; the rows and their order stay those of page_sql.
  out.run_sql = out.followed ? page_sql(" NOT INDEXED") : out.page_sql;
  return out;
}

BacktestRunsPage load_backtest_runs_page(std::string_view module, uint32_t page, uint32_t page_size,
                                         std::span<const SortSpec> sorts) {
  const ModuleTable runs = runs_table_for_module(module);
  check_run_table(runs.table);
  sqlite::Db db = open_backtest_db();
  const RunsPageSql sql = build_runs_page_sql(runs, page, page_size, sorts);

  BacktestRunsPage out;
  out.total = db.query_value<int64_t>(sql.count_sql);

  auto read_page = [&] {
    sqlite::Stmt st = db.prepare(sql.run_sql);
    if (sql.followed) st.bind_text(1, module);
    while (st.step()) out.rows.push_back(read_backtest_run_row(st));
  };
  if (!sql.followed) {
    read_page();
    return out;
  }
  // On a fresh folder paper.db does not exist yet: opening it through the paper store creates its
  // tables, so that the join finds an empty follow_prefs instead of failing.
  open_paper_db();
  const std::string paper_path = (app_data_dir() / "paper.db").string();
  db.execute("ATTACH DATABASE ?1 AS paper", paper_path);
  PaperDetach detach{db};
  read_page();
  return out;
}

// ---- run trades --------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kLocalTradesSql =
    "SELECT cache_key, exchange, interval, entry_ts, entry_price, exit_ts, exit_price,\n"
    "                direction, pnl_pct, is_win, exit_reason\n"
    "         FROM {}\n"
    "         WHERE cache_key = ?1\n"
    "           AND (entry_ts > ?2 OR (entry_ts = ?2 AND direction > ?3))\n"
    "         ORDER BY entry_ts ASC, direction ASC\n"
    "         LIMIT ?4";

// A decimal signed 64-bit integer with an optional sign, digits only; -1 for anything else.
int64_t cursor_part(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return -1;
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (!negative) return v <= kMax ? int64_t(v) : -1;
  if (v > kMax + 1) return -1;
  return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(v);
}

uint32_t clamp_trades_limit(std::optional<uint32_t> limit) {
  return std::clamp<uint32_t>(limit.value_or(kDefaultTradesLimit), 1, kMaxTradesLimit);
}

RunTradesPage fetch_remote_run_trades(AppHandle& app, std::string_view table, std::string_view cache_key,
                                      const std::optional<std::string>& cursor, uint32_t limit) {
  const std::string path = fmt::format("/api/client/sync/{}?cache_key={}&cursor={}&limit={}", table,
                                       url_encode_component(cache_key),
                                       url_encode_component(cursor.value_or(std::string())), limit);
  const nlohmann::json reply = signed_request_json(app, path);
  RunTradesPage page = read_trade_page(reply);

  // Only a whole run is stored: a first page that is also the last. Storing part of a run would make
  // it count as mirrored, and the next page would then be read from the incomplete local copy.
  const bool whole_run = (!cursor || cursor->empty()) && !page.has_more;
  if (!whole_run) return page;

  std::optional<sqlite::Db> db;
  try {
    db.emplace(open_backtest_db());
  } catch (const AppError& e) {
    log::warn(kQueryLogTarget, fmt::format("trades write-through failed ({}): {}", cache_key, e.to_text()));
    return page;
  }
  try {
    write_through_run_trades(*db, table, cache_key, page.rows);
  } catch (const AppError& e) {
    log::warn(kQueryLogTarget, fmt::format("trades write-through failed ({}): {}", cache_key, e.to_text()));
  }
  return page;
}

}  // namespace

bool is_cache_key_synced(std::string_view trades_table, std::string_view cache_key) {
  sqlite::Db db = open_backtest_db();
  if (db.query_value<int64_t>("SELECT COUNT(*) FROM " + std::string(trades_table) + " WHERE cache_key = ?1",
                              cache_key) >= 1)
    return true;
  return db.query_value<int64_t>("SELECT COUNT(*) FROM trades_sync_state WHERE cache_key = ?1", cache_key) >=
         1;
}

RunTradesPage read_local_run_trades(std::string_view trades_table, std::string_view cache_key,
                                    const std::optional<std::string>& cursor, uint32_t limit) {
  sqlite::Db db = open_backtest_db();
  int64_t after_ts = -1;
  int64_t after_dir = -1;
  if (cursor) {
    std::size_t colon = cursor->find(':');
    if (colon != std::string::npos) {
      after_ts = cursor_part(std::string_view(*cursor).substr(0, colon));
      after_dir = cursor_part(std::string_view(*cursor).substr(colon + 1));
    }
  }
  sqlite::Stmt st = db.prepare(fmt::format(fmt::runtime(kLocalTradesSql), trades_table));
  st.bind_all(cache_key, after_ts, after_dir, int64_t(limit) + 1);
  RunTradesPage page;
  while (st.step()) page.rows.push_back(read_run_trade_row(st));
  if (page.rows.size() > limit) {
    page.has_more = true;
    page.rows.resize(limit);
  }
  if (!page.rows.empty()) {
    const RunTradeRow& last = page.rows.back();
    page.next_cursor =
        std::to_string(last.entry_ts.value_or(0)) + ":" + std::to_string(last.direction.value_or(0));
  }
  return page;
}

void write_through_run_trades(sqlite::Db& db, std::string_view trades_table, std::string_view cache_key,
                              std::span<const RunTradeRow> rows, const rt::Clock& clock) {
  db.exec("BEGIN DEFERRED");
  try {
    insert_trade_rows(db, trades_table, rows);
    upsert_trades_sync_state(db, trades_table, cache_key, std::nullopt, clock);
    db.exec("COMMIT");
  } catch (...) {
    if (db.in_transaction()) {
      try {
        db.exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

RunTradesPage load_run_trades(AppHandle& app, std::string_view module, std::string_view cache_key,
                              const std::optional<std::string>& cursor, std::optional<uint32_t> limit) {
  const std::string_view table = trades_table_for_module(module);
  const uint32_t n = clamp_trades_limit(limit);
  // A cursor without ":" is never one of ours: it is the service's, and the pages that follow it are
  // the service's too, even when the mirror has stored the run in the meantime.
  const bool service_cursor = cursor && !cursor->empty() && cursor->find(':') == std::string::npos;
  if (!service_cursor && is_cache_key_synced(table, cache_key))
    return read_local_run_trades(table, cache_key, cursor, n);
  return fetch_remote_run_trades(app, table, cache_key, cursor, n);
}

// ---- raw mirror rows ---------------------------------------------------------------------------------

std::vector<std::string> load_raw_rows(sqlite::Db& db, std::string_view table) {
  return load_mirror_raw_rows(db, table);
}

std::vector<std::string> parse_symbol_list(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_array()) {
    for (const auto& e : *value)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (value->is_string()) {
    std::string_view rest = value->get_ref<const std::string&>();
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

namespace {

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::optional<int64_t> to_unix(int y, int mo, int d, int h, int mi, int s) {
  if (!valid_date(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

// YYYY-MM-DD[Tt ]HH:MM:SS[.fraction], nothing else.
std::optional<int64_t> parse_iso_bar_time(std::string_view t) {
  if (t.size() < 19) return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d))
    return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s))
    return std::nullopt;
  if (t.size() > 19) {
    if (t[19] != '.' || t.size() == 20) return std::nullopt;
    for (std::size_t i = 20; i < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  return to_unix(y, mo, d, h, mi, s);
}

std::optional<int64_t> parse_bar_time_pattern(const std::string& text, const char* pattern) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), pattern, &tm);
  if (!end || *end != '\0') return std::nullopt;
  return to_unix(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::optional<int64_t> parse_bar_time(std::string_view text) {
  if (auto t = parse_iso_bar_time(text)) return t;
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  if (auto t = parse_bar_time_pattern(s, "%Y-%m-%dT%H:%M:%S")) return t;
  return parse_bar_time_pattern(s, "%Y-%m-%d %H:%M:%S");
}

// ---- timing signals ----------------------------------------------------------------------------------

std::vector<TimingSignalRow> parse_timing_signal_rows(std::span<const std::string> raws, bool cb_filter) {
  std::vector<TimingSignalRow> out;
  out.reserve(raws.size());
  for (const std::string& raw : raws) {
    TimingSignalRow row;
    try {
      row = json::from_str<TimingSignalRow>(raw);
    } catch (const json::Error&) {
      continue;
    }
    if (cb_filter && !passes_cb_symbol_filter(row.symbol)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

void sort_timing_signals(std::vector<TimingSignalRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TimingSignalRow& a, const TimingSignalRow& b) {
    if (!a.entry_ts) return false;
    if (!b.entry_ts) return true;
    return *a.entry_ts > *b.entry_ts;
  });
}

std::vector<TimingSignalRow> load_timing_signals(std::string_view module) {
  const auto signals = signals_table_for_module(module);
  if (!signals) throw invalid_module_error(module);
  sqlite::Db db = open_backtest_db();
  std::vector<TimingSignalRow> rows =
      parse_timing_signal_rows(load_raw_rows(db, signals->table), signals->cb_filter);
  sort_timing_signals(rows);
  return rows;
}

// ---- portfolio ---------------------------------------------------------------------------------------

namespace {

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> number_member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A raw text as a JSON object; none when it is not JSON or not an object.
std::optional<nlohmann::json> parse_raw_object(std::string_view raw) {
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// Sorted-key JSON value of a record, with non-finite floats as null.
template <class T>
nlohmann::json sorted_record_value(const T& record) {
  return nlohmann::json::parse(json::to_string(record));
}

}  // namespace

std::optional<PortfolioRow> parse_portfolio_row(std::string_view raw) {
  auto obj = parse_raw_object(raw);
  if (!obj) return std::nullopt;
  auto bar_time = string_member(*obj, "bar_time");
  auto run_at = string_member(*obj, "run_at");
  if (!bar_time || !run_at) return std::nullopt;
  PortfolioRow row;
  row.bar_time = std::move(*bar_time);
  row.run_at = std::move(*run_at);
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

std::vector<PortfolioRow> load_portfolio_rows(sqlite::Db& db, std::string_view table) {
  std::vector<PortfolioRow> rows;
  for (const std::string& raw : load_raw_rows(db, table))
    if (auto row = parse_portfolio_row(raw)) rows.push_back(std::move(*row));
  std::stable_sort(rows.begin(), rows.end(), [](const PortfolioRow& a, const PortfolioRow& b) {
    if (int c = a.run_at.compare(b.run_at); c != 0) return c < 0;
    return a.bar_time < b.bar_time;
  });
  return rows;
}

std::optional<double> ann_sharpe(std::span<const double> values, std::span<const int64_t> times) {
  const std::size_t m = values.size();
  if (m < 2) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / double(m);
  double sq = 0;
  for (double v : values) sq += (v - mean) * (v - mean);
  const double variance = sq / double(m - 1);
  const double sd = std::sqrt(variance);
  if (variance == 0 || !std::isfinite(sd)) return std::nullopt;
  const double ratio = mean / sd;

  std::vector<int64_t> gaps;
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i] > times[i - 1]) gaps.push_back(times[i] - times[i - 1]);
  if (gaps.empty()) return ratio;
  std::sort(gaps.begin(), gaps.end());
  const double median = double(gaps[gaps.size() / 2]);
  return ratio * std::sqrt(31'557'600.0 / median);
}

PortfolioSummary portfolio_run_summary(std::string_view run_at, std::span<const PortfolioRow* const> rows) {
  PortfolioSummary s;
  s.run_at = std::string(run_at);
  s.n_periods = static_cast<int64_t>(rows.size());
  if (!rows.empty()) {
    const PortfolioRow& last = *rows.back();
    if (last.equity) s.total_return = *last.equity - 1.0;
    if (last.equity_simple) s.simple_return = *last.equity_simple - 1.0;
    s.long_n = static_cast<int64_t>(last.long_symbols.size());
    s.short_n = static_cast<int64_t>(last.short_symbols.size());
  }
  std::vector<double> pnl;
  std::vector<int64_t> times;
  pnl.reserve(rows.size());
  times.reserve(rows.size());
  for (const PortfolioRow* r : rows) {
    if (r->synced_at && (!s.synced_at || *r->synced_at > *s.synced_at)) s.synced_at = r->synced_at;
    if (r->bar_pnl) pnl.push_back(*r->bar_pnl);
    if (auto t = parse_bar_time(r->bar_time)) times.push_back(*t);
  }
  s.ann_sharpe = ann_sharpe(pnl, times);
  return s;
}

namespace {

// The rows of each run (contiguous after the sort), in the order the runs are first met.
std::vector<PortfolioSummary> summarize_runs(const std::vector<PortfolioRow>& rows) {
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::vector<const PortfolioRow*>> by_run;
  for (const PortfolioRow& r : rows) {
    auto [it, fresh] = by_run.try_emplace(r.run_at);
    if (fresh) order.push_back(r.run_at);
    it->second.push_back(&r);
  }
  std::vector<PortfolioSummary> out;
  out.reserve(order.size());
  for (std::string_view run : order) out.push_back(portfolio_run_summary(run, by_run[run]));
  std::stable_sort(out.begin(), out.end(),
                   [](const PortfolioSummary& a, const PortfolioSummary& b) { return a.run_at > b.run_at; });
  return out;
}

}  // namespace

PortfolioView load_portfolio(std::string_view module) {
  portfolio_table_for_module(module);  // an unknown module is refused before the file is opened
  sqlite::Db db = open_backtest_db();
  return load_portfolio(db, module);
}

PortfolioView load_portfolio(sqlite::Db& db, std::string_view module) {
  const std::string_view table = portfolio_table_for_module(module);
  PortfolioView view;
  view.detail = load_portfolio_rows(db, table);
  view.summaries = summarize_runs(view.detail);
  return view;
}

nlohmann::json portfolio_row_to_value(const PortfolioRow& row) {
  return sorted_record_value(row);
}
nlohmann::json portfolio_summary_to_value(const PortfolioSummary& summary) {
  return sorted_record_value(summary);
}

// ---- model signals -----------------------------------------------------------------------------------

std::optional<ModelSignalRow> parse_model_signal_row(std::string_view raw) {
  auto obj = parse_raw_object(raw);
  if (!obj) return std::nullopt;
  auto bar_time = string_member(*obj, "bar_time");
  if (!bar_time) return std::nullopt;
  ModelSignalRow row;
  row.bar_time = std::move(*bar_time);
  row.long_symbols = parse_symbol_list(member(*obj, "long_symbols"));
  row.short_symbols = parse_symbol_list(member(*obj, "short_symbols"));
  row.synced_at = string_member(*obj, "synced_at");
  return row;
}

std::vector<ModelSignalRow> load_model_signals(std::string_view module) {
  if (!model_signals_table_for_module(module)) throw invalid_module_error(module);
  sqlite::Db db = open_backtest_db();
  return load_model_signals(db, module);
}

std::vector<ModelSignalRow> load_model_signals(sqlite::Db& db, std::string_view module) {
  const auto table = model_signals_table_for_module(module);
  if (!table) throw invalid_module_error(module);
  std::vector<ModelSignalRow> rows;
  for (const std::string& raw : load_raw_rows(db, *table))
    if (auto row = parse_model_signal_row(raw)) rows.push_back(std::move(*row));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ModelSignalRow& a, const ModelSignalRow& b) { return a.bar_time > b.bar_time; });
  return rows;
}

nlohmann::json model_signal_row_to_value(const ModelSignalRow& row) {
  return sorted_record_value(row);
}

// ---- dashboard ---------------------------------------------------------------------------------------

std::vector<EquityPoint> downsample_curve(std::span<const EquityPoint> points) {
  const std::size_t n = points.size();
  if (n <= kCurveMaxPoints) return {points.begin(), points.end()};
  const std::size_t k = (n + kCurveMaxPoints - 1) / kCurveMaxPoints;
  std::vector<EquityPoint> out;
  out.reserve(kCurveMaxPoints + 1);
  for (std::size_t i = 0; i < n; i += k) out.push_back(points[i]);
  if (out.back().ts != points.back().ts) out.push_back(points.back());
  return out;
}

RunsSummary load_runs_summary(sqlite::Db& db, const ModuleTable& runs) {
  check_run_table(runs.table);
  sqlite::Stmt st = db.prepare(
      "SELECT COUNT(*), AVG(win_rate), AVG(total_return_pct), AVG(max_drawdown_pct), MAX(sharpe_ratio), "
      "MAX(created_at) FROM " +
      std::string(runs.table) + (runs.cb_filter ? " WHERE " + std::string(CB_SYMBOL_FILTER) : std::string()));
  if (!st.step()) throw sqlite::SqliteError("Query returned no rows", 0);
  RunsSummary s;
  s.count = st.get<int64_t>(0);
  s.avg_win_rate = st.get<std::optional<double>>(1);
  s.avg_total_return_pct = st.get<std::optional<double>>(2);
  s.avg_max_drawdown_pct = st.get<std::optional<double>>(3);
  s.best_sharpe = st.get<std::optional<double>>(4);
  s.latest_created_at = st.get<std::optional<int64_t>>(5);
  return s;
}

namespace {

constexpr std::string_view kDashboardModules[] = {"coin", "agu", "futures", "bond", "cb"};

FollowedPaperAccount followed_paper_account(const AccountSnapshot& snap) {
  const PaperSummary& s = snap.account.summary;
  FollowedPaperAccount p;
  p.equity = s.equity;
  p.equity_compound = s.equity_compound;
  p.total_return_pct = s.total_return_pct;
  p.total_return_pct_compound = s.total_return_pct_compound;
  p.open_count = s.open_count;
  p.closed_count = s.closed_count;
  p.followed_timing = s.followed_timing;
  p.followed_model = s.followed_model;
  p.updated_at = snap.updated_at;
  p.curve_simple = downsample_curve(snap.account.equity_curves.simple);
  p.curve_compound = downsample_curve(snap.account.equity_curves.compound);
  return p;
}

ModuleOverview module_overview(sqlite::Db& db, std::string_view module, int64_t window_start,
                               const rt::Clock& clock) {
  ModuleOverview o;
  o.module = std::string(module);
  const ModuleTable runs = runs_table_for_module(module);
  const std::string_view portfolio_table = portfolio_table_for_module(module);
  const auto signals = signals_table_for_module(module);
  const auto model_table = model_signals_table_for_module(module);
  if (!signals || !model_table) throw invalid_module_error(module);

  o.runs = load_runs_summary(db, runs);

  std::vector<TimingSignalRow> sig =
      parse_timing_signal_rows(load_raw_rows(db, signals->table), signals->cb_filter);
  sort_timing_signals(sig);
  o.signals_24h = std::count_if(sig.begin(), sig.end(), [&](const TimingSignalRow& r) {
    return r.entry_ts && *r.entry_ts >= window_start;
  });
  if (sig.size() > kLatestSignals) sig.resize(kLatestSignals);
  o.latest_signals = std::move(sig);

  const std::vector<PortfolioRow> prow = load_portfolio_rows(db, portfolio_table);
  if (!prow.empty()) {
    const std::string& newest = prow.back().run_at;
    std::vector<const PortfolioRow*> run;
    for (const PortfolioRow& r : prow)
      if (r.run_at == newest) run.push_back(&r);
    o.portfolio = portfolio_run_summary(newest, run);
  }

  for (const std::string& raw : load_raw_rows(db, *model_table)) {
    auto row = parse_model_signal_row(raw);
    if (row && (!o.model_signal || row->bar_time > o.model_signal->bar_time)) o.model_signal = std::move(row);
  }

  if (auto snap = load_account_snapshot(module, clock)) o.paper = followed_paper_account(*snap);
  return o;
}

}  // namespace

std::vector<ModuleOverview> load_dashboard_overview(const rt::Clock& clock) {
  sqlite::Db db = open_backtest_db();
  const int64_t window_start = clock.now_ms() - kDashboardWindowMs;
  std::vector<ModuleOverview> out;
  for (std::string_view module : kDashboardModules)
    out.push_back(module_overview(db, module, window_start, clock));
  return out;
}

}  // namespace corvane
