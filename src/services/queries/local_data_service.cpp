#include "services/queries/local_data_service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <sys/mman.h>

#include "services/auth/signed_client.hpp"
#include "services/paper/paper_refresh.hpp"
#include "services/paper/paper_service.hpp"
#include "services/queries/raw_rows.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"
#include "utils/json_pull.hpp"
#include "utils/json_text.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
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

namespace {

// The followed sort as the run list asks for it: "followed" as the first term, the others after it.
// The followed term splits the runs into two groups, followed and not (followed ones first for DESC),
// each ordered by the other terms; runs those leave tied stay in table order (by rowid), as the one
// query's sort over the table scan leaves them, so that a group reads the same forwards and, reversed,
// backwards. Nothing when the sort has another shape.
struct FollowedSplit {
  bool followed_first = true;
  std::string order;     // the other terms and the tie-break
  std::string reversed;  // every direction turned
};

std::optional<FollowedSplit> followed_split(std::span<const SortSpec> sorts) {
  std::vector<std::pair<std::string_view, bool>> terms;  // field, ascending
  for (const SortSpec& sort : sorts) {
    const bool listed =
        sort.field == "followed" ||
        std::find(std::begin(kSortColumns), std::end(kSortColumns), sort.field) != std::end(kSortColumns);
    if (listed) terms.emplace_back(sort.field, equals_ignore_ascii_case(sort.order, "asc"));
  }
  if (terms.empty() || terms.front().first != "followed") return std::nullopt;
  FollowedSplit out;
  out.followed_first = !terms.front().second;
  for (std::size_t i = 1; i < terms.size(); ++i) {
    if (terms[i].first == "followed") return std::nullopt;
    out.order += std::string(terms[i].first) + (terms[i].second ? " ASC, " : " DESC, ");
    out.reversed += std::string(terms[i].first) + (terms[i].second ? " DESC, " : " ASC, ");
  }
  out.order += "r.rowid ASC";
  out.reversed += "r.rowid DESC";
  return out;
}

constexpr std::string_view kFollowMatch =
    "f.module = ?1 AND f.kind = 'timing' AND f.cache_key = r.cache_key AND f.enabled = 1";

// One page of the followed sort from two reads: the followed runs (looked up from their follow rows)
// and the others (in the order of the other terms, which an index on them gives), each read from the
// nearer end of its group.
void read_followed_page(sqlite::Db& db, std::string_view module, const ModuleTable& runs,
                        const FollowedSplit& split, int64_t total, uint64_t offset, uint64_t size,
                        std::vector<BacktestRunRow>& out) {
  const std::string table = std::string(runs.table);
  const std::string cb = runs.cb_filter ? std::string(CB_SYMBOL_FILTER) + " AND " : std::string();
  const std::string columns = prefixed_run_columns();

  const bool follows_all = db.query_value<int64_t>(
                               "SELECT COUNT(*) FROM paper.follow_prefs f WHERE f.module = ?1 AND f.kind = "
                               "'timing' AND f.cache_key = '*' AND f.enabled = 1",
                               module) > 0;
  struct Group {
    std::string from;  // FROM … WHERE …, ending in the group's condition
    uint64_t size;
  };
  std::vector<Group> groups;
  if (follows_all) {
    // Every run counts as followed: one group in the order of the other terms.
    groups.push_back(
        {" FROM " + table + " r" + (runs.cb_filter ? " WHERE " + std::string(CB_SYMBOL_FILTER) : ""),
         static_cast<uint64_t>(total)});
  } else {
    const std::string followed_from = " FROM paper.follow_prefs f CROSS JOIN " + table + " r ON " +
                                      std::string(kFollowMatch) +
                                      (runs.cb_filter ? " WHERE " + std::string(CB_SYMBOL_FILTER) : "");
    const auto followed =
        static_cast<uint64_t>(db.query_value<int64_t>("SELECT COUNT(*)" + followed_from, module));
    const std::string others_from = " FROM " + table + " r WHERE " + cb +
                                    "NOT EXISTS (SELECT 1 FROM paper.follow_prefs f WHERE " +
                                    std::string(kFollowMatch) + ")";
    const uint64_t others =
        static_cast<uint64_t>(total) > followed ? static_cast<uint64_t>(total) - followed : 0;
    groups.push_back({followed_from, followed});
    groups.push_back({others_from, others});
    if (!split.followed_first) std::swap(groups[0], groups[1]);
  }

  for (const Group& g : groups) {
    if (size == 0) break;
    if (offset >= g.size) {
      offset -= g.size;
      continue;
    }
    const uint64_t take = std::min(size, g.size - offset);
    // Past the middle of the group the page is read backwards from its end, then turned round.
    const bool backwards = offset > g.size / 2;
    const uint64_t skip = backwards ? g.size - offset - take : offset;
    sqlite::Stmt st =
        db.prepare("SELECT " + columns + g.from + " ORDER BY " + (backwards ? split.reversed : split.order) +
                   " LIMIT " + std::to_string(take) + " OFFSET " + std::to_string(skip));
    if (st.parameter_count() > 0) st.bind_text(1, module);
    const std::size_t first = out.size();
    while (st.step()) out.push_back(read_backtest_run_row(st));
    if (backwards) std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    size -= take;
    offset = 0;
  }
}

}  // namespace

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
  if (const auto split = followed_split(sorts)) {
    const uint64_t size = std::clamp<uint32_t>(page_size, 1, 200);
    read_followed_page(db, module, runs, *split, out.total, size * (page == 0 ? 0 : uint64_t(page) - 1), size,
                       out.rows);
  } else {
    read_page();
  }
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
  // The write lock is taken at the start: a transaction that has read first cannot wait for another
  // writer (SQLite refuses its upgrade at once instead of deadlocking), and a run without trades starts
  // with the count of its rows.
  db.exec("BEGIN IMMEDIATE");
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
  // Days since 1970-01-01 in the proleptic Gregorian calendar (as timegm counts them, without its cost).
  const int64_t yy = mo <= 2 ? y - 1 : y;
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const int64_t yoe = yy - era * 400;
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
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

namespace {

// Runs f(raw) over the `raw` texts of a mirror table in SQLite's order: the texts load_raw_rows returns,
// handed out in place instead of copied.
void for_each_raw_row(sqlite::Db& db, std::string_view table,
                      const std::function<void(std::string_view)>& f) {
  sqlite::Stmt st = db.prepare("SELECT raw FROM " + std::string(table));
  for_each_raw_text(st, 0, f);
}

template <class T>
std::vector<T> joined(std::vector<std::vector<T>>&& parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::vector<T> out;
  out.reserve(n);
  for (auto& p : parts)
    for (T& v : p) out.push_back(std::move(v));
  return out;
}

// The rows the timing-signal list keeps: readable, and for "cb" within the convertible-bond rule.
bool read_listed_signal(std::string_view raw, bool cb_filter, TimingSignalFields& f) {
  return read_timing_signal_fields(raw, f) && (!cb_filter || passes_cb_symbol_filter(f.symbol));
}

// The list order: newest entry_ts first, rows without one last; equal keys keep their places.
bool signal_before(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

}  // namespace

std::vector<TimingSignalRow> parse_timing_signal_rows(std::span<const std::string> raws, bool cb_filter) {
  std::vector<TimingSignalRow> out;
  out.reserve(raws.size());
  TimingSignalFields f;
  for (const std::string& raw : raws)
    if (read_listed_signal(raw, cb_filter, f)) out.push_back(timing_signal_row(f));
  return out;
}

void sort_timing_signals(std::vector<TimingSignalRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TimingSignalRow& a, const TimingSignalRow& b) {
    return signal_before(a.entry_ts, b.entry_ts);
  });
}

std::vector<TimingSignalRow> load_timing_signals(std::string_view module) {
  const auto signals = signals_table_for_module(module);
  if (!signals) throw invalid_module_error(module);
  sqlite::Db db = open_backtest_db();
  std::vector<std::vector<TimingSignalRow>> parts = map_raw_batches<std::vector<TimingSignalRow>>(
      db, signals->table, [&](std::span<const std::string_view> raws) {
        std::vector<TimingSignalRow> part;
        part.reserve(raws.size());
        TimingSignalFields f;
        for (std::string_view raw : raws)
          if (read_listed_signal(raw, signals->cb_filter, f)) part.push_back(timing_signal_row(f));
        return part;
      });
  // The sort keys with the rows' places (in table order), sorted; then each row is moved once.
  struct Key {
    std::optional<int64_t> entry_ts;
    uint32_t part;
    uint32_t row;
  };
  std::vector<Key> keys;
  for (uint32_t p = 0; p < parts.size(); ++p)
    for (uint32_t r = 0; r < parts[p].size(); ++r) keys.push_back(Key{parts[p][r].entry_ts, p, r});
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return signal_before(a.entry_ts, b.entry_ts); });
  std::vector<TimingSignalRow> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(std::move(parts[k.part][k.row]));
  // The batches' buffers are handed back to the system on a few threads, each unmapping its share.
  rt::for_each_in_parallel(parts.size(),
                           [&](std::size_t p) { std::vector<TimingSignalRow> gone = std::move(parts[p]); });
  return out;
}

// ---- portfolio ---------------------------------------------------------------------------------------

namespace {

// Sorted-key JSON value of a record, with non-finite floats as null.
template <class T>
nlohmann::json sorted_record_value(const T& record) {
  return nlohmann::json::parse(json::to_string(record));
}

std::optional<std::string> optional_text(const std::optional<json::RawString>& s) {
  if (!s) return std::nullopt;
  return text_of(*s);
}

PortfolioRow portfolio_row_of(const BarFields& f) {
  PortfolioRow row;
  row.bar_time = text_of(*f.bar_time);
  row.run_at = text_of(*f.run_at);
  row.long_symbols = symbol_list(f.long_symbols);
  row.short_symbols = symbol_list(f.short_symbols);
  row.gross_pnl = f.gross_pnl;
  row.cost = f.cost;
  row.bar_pnl = f.bar_pnl;
  row.equity = f.equity;
  row.equity_simple = f.equity_simple;
  row.synced_at = optional_text(f.synced_at);
  return row;
}

// The order of load_portfolio_rows (stable by run_at, then bar_time, byte-wise) as positions into
// `rows`. The rows of each run are gathered in table order, runs are taken in run_at order, and within
// a run a stable sort by bar_time runs only where the table did not already hold them in that order: the
// same order as one stable sort of the whole list by both keys, at the cost of a scan where the mirror
// stored each run's bars in order.
template <class Rows, class RunOf, class BarOf>
std::vector<uint32_t> portfolio_order(const Rows& rows, RunOf run_of, BarOf bar_of) {
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_run;
  std::vector<std::string_view> runs;
  std::string_view last_run;
  std::vector<uint32_t>* last = nullptr;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const std::string_view run = run_of(rows[i]);
    if (!last || run != last_run) {
      auto [it, fresh] = by_run.try_emplace(run);
      if (fresh) runs.push_back(run);
      last = &it->second;
      last_run = run;
    }
    last->push_back(i);
  }
  std::sort(runs.begin(), runs.end());
  std::vector<uint32_t> order;
  order.reserve(rows.size());
  auto by_bar = [&](uint32_t a, uint32_t b) { return bar_of(rows[a]) < bar_of(rows[b]); };
  for (std::string_view run : runs) {
    std::vector<uint32_t>& members = by_run[run];
    if (!std::is_sorted(members.begin(), members.end(), by_bar))
      std::stable_sort(members.begin(), members.end(), by_bar);
    order.insert(order.end(), members.begin(), members.end());
  }
  return order;
}

}  // namespace

std::optional<PortfolioRow> parse_portfolio_row(std::string_view raw) {
  BarFields f;
  if (!read_bar_fields(raw, f) || !f.bar_time || !f.run_at) return std::nullopt;
  return portfolio_row_of(f);
}

std::vector<PortfolioRow> load_portfolio_rows(sqlite::Db& db, std::string_view table) {
  std::vector<PortfolioRow> rows = joined(
      map_raw_batches<std::vector<PortfolioRow>>(db, table, [](std::span<const std::string_view> raws) {
        std::vector<PortfolioRow> part;
        BarFields f;
        for (std::string_view raw : raws)
          if (read_bar_fields(raw, f) && f.bar_time && f.run_at) part.push_back(portfolio_row_of(f));
        return part;
      }));
  const std::vector<uint32_t> order = portfolio_order(
      rows, [](const PortfolioRow& r) -> std::string_view { return r.run_at; },
      [](const PortfolioRow& r) -> std::string_view { return r.bar_time; });
  std::vector<PortfolioRow> out;
  out.reserve(rows.size());
  for (uint32_t i : order) out.push_back(std::move(rows[i]));
  return out;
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
  // The middle gap as a full sort would place it.
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  const double median = double(gaps[gaps.size() / 2]);
  return ratio * std::sqrt(31'557'600.0 / median);
}

PortfolioSummary summarize_bars(std::string_view run_at, std::span<const BarStats> rows) {
  PortfolioSummary s;
  s.run_at = std::string(run_at);
  s.n_periods = static_cast<int64_t>(rows.size());
  if (!rows.empty()) {
    const BarStats& last = rows.back();
    if (last.equity) s.total_return = *last.equity - 1.0;
    if (last.equity_simple) s.simple_return = *last.equity_simple - 1.0;
    s.long_n = last.long_n;
    s.short_n = last.short_n;
  }
  std::optional<std::string_view> synced_at;
  std::vector<double> pnl;
  std::vector<int64_t> times;
  pnl.reserve(rows.size());
  times.reserve(rows.size());
  for (const BarStats& r : rows) {
    if (r.synced_at && (!synced_at || *r.synced_at > *synced_at)) synced_at = r.synced_at;
    if (r.bar_pnl) pnl.push_back(*r.bar_pnl);
    if (r.time) times.push_back(*r.time);
  }
  if (synced_at) s.synced_at = std::string(*synced_at);
  s.ann_sharpe = ann_sharpe(pnl, times);
  return s;
}

PortfolioSummary portfolio_run_summary(std::string_view run_at, std::span<const PortfolioRow* const> rows) {
  std::vector<BarStats> stats;
  stats.reserve(rows.size());
  for (const PortfolioRow* r : rows)
    stats.push_back(BarStats{parse_bar_time(r->bar_time), r->bar_pnl, r->equity, r->equity_simple,
                             static_cast<int64_t>(r->long_symbols.size()),
                             static_cast<int64_t>(r->short_symbols.size()),
                             r->synced_at ? std::optional<std::string_view>(*r->synced_at) : std::nullopt});
  return summarize_bars(run_at, stats);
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

namespace {

// A text value of a row of the text forms: its place in its batch's buffer of row texts, or in the
// batch's side buffer where the value holds escapes (and is kept resolved there).
struct TextSpan {
  std::size_t off = 0;
  uint32_t len = 0;
  bool side = false;
};

// The place of a string value that is written into `text` at `written_at` (its opening quote): in
// `text` itself, where the characters stand as they are when unescaped, else resolved into `side`.
TextSpan place_text(const json::RawString& s, std::size_t written_at, std::string& side) {
  if (!s.escaped) return {written_at + 1, static_cast<uint32_t>(s.raw.size()), false};
  TextSpan at{side.size(), 0, true};
  json::PullReader::unescape(s.raw, side);
  at.len = static_cast<uint32_t>(side.size() - at.off);
  return at;
}

// The total size of the texts of a batch of rows: a buffer for their text forms is reserved from it
// (they come out about as long as they went in).
std::size_t text_size(std::span<const std::string_view> raws) {
  std::size_t in = 0;
  for (std::string_view raw : raws) in += raw.size();
  return in + in / 8;
}

// One parsable portfolio row of the text form: its JSON text within its batch's detail buffer, and
// what its run's summary needs.
struct TextBar {
  std::size_t off = 0;
  std::size_t len = 0;
  uint32_t run = 0;  // the batch's own numbering of runs
  TextSpan bar_time;
  std::optional<int64_t> time;
  std::optional<double> bar_pnl;
  std::optional<double> equity;
  std::optional<double> equity_simple;
  int64_t long_n = 0;
  int64_t short_n = 0;
  std::optional<TextSpan> synced_at;
};

// Writes a basket as the list symbol_list reads; returns its length (symbol_count).
int64_t write_symbols(json::TextWriter& w, const SymbolsRef& symbols) {
  w.put('[');
  int64_t n = 0;
  auto element = [&](auto&& s) {
    if (n++) w.put(',');
    w.string(s);
  };
  if (symbols.kind == SymbolsRef::Kind::Array) {
    json::PullReader r(symbols.text, json::Dialect::Document);
    r.begin_array();
    bool more = true;
    while (r.next_element(more)) {
      if (r.peek() == json::PullReader::Kind::String)
        element(r.read_string());
      else
        r.skip_value();
    }
  } else if (symbols.kind == SymbolsRef::Kind::String && !symbols.escaped) {
    // The pieces of a text without escapes hold nothing that needs one: copied as they stand.
    for_each_basket_piece(symbols.text, [&](std::string_view piece) {
      element(json::RawString{piece, false});
    });
  } else if (symbols.kind == SymbolsRef::Kind::String) {
    for (const std::string& piece : symbol_list(symbols)) element(std::string_view(piece));
  }
  w.put(']');
  return n;
}

// The rows of one batch in their text form, with the batch's own numbering of runs.
struct TextBatch {
  std::string detail;  // the rows' JSON texts, in table order
  std::string side;    // texts with escapes, resolved
  std::vector<TextBar> bars;
  std::vector<std::string> runs;
  // Where the bars of one run follow each other: the first bar of each stretch and its run.
  std::vector<std::pair<uint32_t, uint32_t>> stretches;

  std::string_view str(const TextSpan& s) const {
    return std::string_view(s.side ? side : detail).substr(s.off, s.len);
  }
};

TextBatch text_batch(std::span<const std::string_view> raws) {
  TextBatch out;
  out.bars.reserve(raws.size());
  // One buffer for the rows' texts, filled without moving.
  out.detail.reserve(text_size(raws));
  json::TextWriter w(out.detail);
  std::unordered_map<std::string, uint32_t> run_ids;
  std::string run_key;
  BarFields f;
  for (std::string_view raw : raws) {
    if (!read_bar_fields(raw, f) || !f.bar_time || !f.run_at) continue;
    std::string& detail = out.detail;
    TextBar bar;
    bar.off = detail.size();
    w.raw("{\"bar_time\":");
    bar.bar_time = place_text(*f.bar_time, detail.size(), out.side);
    w.string(*f.bar_time);
    w.raw(",\"run_at\":");
    w.string(*f.run_at);
    w.raw(",\"long_symbols\":");
    bar.long_n = write_symbols(w, f.long_symbols);
    w.raw(",\"short_symbols\":");
    bar.short_n = write_symbols(w, f.short_symbols);
    w.raw(",\"gross_pnl\":");
    w.optional_number(f.gross_pnl);
    w.raw(",\"cost\":");
    w.optional_number(f.cost);
    w.raw(",\"bar_pnl\":");
    w.optional_number(f.bar_pnl);
    w.raw(",\"equity\":");
    w.optional_number(f.equity);
    w.raw(",\"equity_simple\":");
    w.optional_number(f.equity_simple);
    w.raw(",\"synced_at\":");
    if (f.synced_at) {
      bar.synced_at = place_text(*f.synced_at, detail.size(), out.side);
      w.string(*f.synced_at);
    } else {
      w.null();
    }
    w.put('}');
    bar.len = detail.size() - bar.off;
    bar.time = parse_bar_time(out.str(bar.bar_time));

    run_key.clear();
    if (f.run_at->escaped)
      json::PullReader::unescape(f.run_at->raw, run_key);
    else
      run_key.assign(f.run_at->raw);
    // Rows of one run mostly come together: the run of the row before is tried first.
    if (out.bars.empty() || out.runs[out.bars.back().run] != run_key) {
      auto [it, fresh] = run_ids.try_emplace(run_key, static_cast<uint32_t>(out.runs.size()));
      if (fresh) out.runs.push_back(run_key);
      bar.run = it->second;
    } else {
      bar.run = out.bars.back().run;
    }
    bar.bar_pnl = f.bar_pnl;
    bar.equity = f.equity;
    bar.equity_simple = f.equity_simple;
    if (out.bars.empty() || out.bars.back().run != bar.run)
      out.stretches.emplace_back(static_cast<uint32_t>(out.bars.size()), bar.run);
    out.bars.push_back(bar);
  }
  return out;
}

// The end of a batch's stretch j of bars of one run.
uint32_t stretch_end(const TextBatch& batch, std::size_t j) {
  return j + 1 < batch.stretches.size() ? batch.stretches[j + 1].first
                                        : static_cast<uint32_t>(batch.bars.size());
}

// A bar of the text form: its batch and its place there.
struct BarRef {
  uint32_t batch = 0;
  uint32_t bar = 0;
};

// Readies a large buffer about to be filled: huge pages asked for where the system gives them on request
// (touching 100 MB then costs a few dozen page faults instead of tens of thousands), and the pages
// faulted in on a few threads at once, so that the one thread that zeroes the buffer next finds them.
void prepare_buffer(char* p, std::size_t n) {
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + n) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // In pieces of 8 MB from the first page boundary; systems without MADV_POPULATE_WRITE refuse it and
  // the pages come in as they are touched.
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kPiece = std::uintptr_t{8} << 20;
  const std::uintptr_t from = start & ~(kPage - 1);
  const std::uintptr_t end = start + n;
  rt::for_each_in_parallel((end - from + kPiece - 1) / kPiece, [&](std::uintptr_t k) {
    const std::uintptr_t a = from + k * kPiece;
    ::madvise(reinterpret_cast<void*>(a), std::min(end, a + kPiece) - a, MADV_POPULATE_WRITE);
  });
}

// The JSON text `head`, the texts row_text(0) … row_text(n − 1) joined by commas, then `tail`. The rows
// are copied into place on a few threads, in pieces of consecutive rows: where each piece starts
// follows from the lengths of the pieces before it.
template <class RowText>
json::RawJsonText joined_rows_text(std::string_view head, std::size_t n, const RowText& row_text,
                                   std::string_view tail) {
  constexpr std::size_t kPiece = 16'384;
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<std::size_t> piece_start(pieces + 1, 0);
  rt::for_each_in_parallel(pieces, [&](std::size_t p) {
    std::size_t bytes = 0;
    for (std::size_t i = p * kPiece; i < std::min(n, (p + 1) * kPiece); ++i)
      bytes += row_text(i).size() + 1;  // with the comma after it (the last one's place takes the tail)
    piece_start[p + 1] = bytes;
  });
  piece_start[0] = head.size();
  for (std::size_t p = 0; p < pieces; ++p) piece_start[p + 1] += piece_start[p];
  const std::size_t total = piece_start[pieces] + tail.size() - (n == 0 ? 0 : 1);
  json::RawJsonText out;
  out.text.reserve(total);
  prepare_buffer(out.text.data(), out.text.capacity());
  out.text.resize(total);
  char* const text = out.text.data();
  std::memcpy(text, head.data(), head.size());
  std::memcpy(text + total - tail.size(), tail.data(), tail.size());
  rt::for_each_in_parallel(pieces, [&](std::size_t p) {
    char* at = text + piece_start[p];
    for (std::size_t i = p * kPiece; i < std::min(n, (p + 1) * kPiece); ++i) {
      const std::string_view row = row_text(i);
      std::memcpy(at, row.data(), row.size());
      at += row.size();
      if (i + 1 < n) *at++ = ',';
    }
  });
  return out;
}

// Hands the buffers of many batches back to the system on a few threads, each unmapping its share.
template <class T>
void free_in_parallel(std::vector<T>& items) {
  rt::for_each_in_parallel(items.size(), [&](std::size_t k) { T gone = std::move(items[k]); });
  items.clear();
}

// The stable newest-first order of n rows by a text key: positions into the rows. The mirror usually
// holds the rows oldest first, with no ties: then the order is the table's reversed.
template <class KeyOf>
std::vector<uint32_t> newest_first_order(std::size_t n, const KeyOf& key_of) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::adjacent_find(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return !(key_of(a) < key_of(b)); }) == order.end())
    std::reverse(order.begin(), order.end());
  else
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key_of(a) > key_of(b); });
  return order;
}
}  // namespace

json::RawJsonText load_portfolio_text(std::string_view module) {
  const std::string_view table = portfolio_table_for_module(module);
  sqlite::Db db = open_backtest_db();
  std::vector<TextBatch> batches = map_raw_batches<TextBatch>(db, table, text_batch);

  // The runs numbered across batches, and each run's bars in table order.
  std::unordered_map<std::string_view, uint32_t> run_ids;
  std::vector<std::string_view> run_names;
  std::vector<std::vector<BarRef>> members;
  std::vector<std::vector<uint32_t>> batch_run_ids(batches.size());
  std::vector<std::size_t> run_sizes;
  std::size_t bar_count = 0;
  for (uint32_t k = 0; k < batches.size(); ++k) {
    const TextBatch& batch = batches[k];
    std::vector<uint32_t>& ids = batch_run_ids[k];
    ids.reserve(batch.runs.size());
    for (const std::string& run : batch.runs) {
      auto [it, fresh] = run_ids.try_emplace(run, static_cast<uint32_t>(run_names.size()));
      if (fresh) {
        run_names.push_back(run);
        run_sizes.push_back(0);
      }
      ids.push_back(it->second);
    }
    for (std::size_t j = 0; j < batch.stretches.size(); ++j)
      run_sizes[ids[batch.stretches[j].second]] += stretch_end(batch, j) - batch.stretches[j].first;
    bar_count += batch.bars.size();
  }
  members.resize(run_names.size());
  for (uint32_t r = 0; r < members.size(); ++r) members[r].reserve(run_sizes[r]);
  for (uint32_t k = 0; k < batches.size(); ++k) {
    const TextBatch& batch = batches[k];
    for (std::size_t j = 0; j < batch.stretches.size(); ++j) {
      std::vector<BarRef>& run = members[batch_run_ids[k][batch.stretches[j].second]];
      for (uint32_t i = batch.stretches[j].first; i < stretch_end(batch, j); ++i) run.push_back(BarRef{k, i});
    }
  }
  auto bar = [&](BarRef r) -> const TextBar& { return batches[r.batch].bars[r.bar]; };
  auto bar_time = [&](BarRef r) { return batches[r.batch].str(bar(r).bar_time); };

  // The order of load_portfolio_rows: runs by run_at, each run's bars by bar_time (stable; a run the
  // mirror stored in order costs one scan). Each run's summary is taken on the way.
  std::vector<uint32_t> runs(run_names.size());
  for (uint32_t i = 0; i < runs.size(); ++i) runs[i] = i;
  std::sort(runs.begin(), runs.end(), [&](uint32_t a, uint32_t b) { return run_names[a] < run_names[b]; });
  std::vector<PortfolioSummary> summaries(runs.size());
  auto by_bar_time = [&](BarRef a, BarRef b) { return bar_time(a) < bar_time(b); };
  rt::for_each_in_parallel(runs.size(), [&](std::size_t i) {
    std::vector<BarRef>& bars = members[runs[i]];
    if (!std::is_sorted(bars.begin(), bars.end(), by_bar_time))
      std::stable_sort(bars.begin(), bars.end(), by_bar_time);
    std::vector<BarStats> stats;
    stats.reserve(bars.size());
    for (BarRef r : bars) {
      const TextBar& b = bar(r);
      stats.push_back(BarStats{
          b.time, b.bar_pnl, b.equity, b.equity_simple, b.long_n, b.short_n,
          b.synced_at ? std::optional<std::string_view>(batches[r.batch].str(*b.synced_at)) : std::nullopt});
    }
    summaries[i] = summarize_bars(run_names[runs[i]], stats);
  });

  std::vector<BarRef> order;
  order.reserve(bar_count);
  for (uint32_t run : runs) order.insert(order.end(), members[run].begin(), members[run].end());
  std::reverse(summaries.begin(), summaries.end());

  std::string head = "{\"summaries\":[";
  json::TextWriter h(head);
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) h.put(',');
    // A few hundred summaries at most: written through their value, as the channel writes values.
    h.raw(json::dump(json::to_value(summaries[i])));
  }
  h.raw("],\"detail\":[");
  constexpr std::string_view tail = "]}";

  json::RawJsonText out = joined_rows_text(
      head, order.size(),
      [&](std::size_t i) {
        const TextBar& b = bar(order[i]);
        return std::string_view(batches[order[i].batch].detail).substr(b.off, b.len);
      },
      tail);
  free_in_parallel(batches);
  return out;
}

nlohmann::json portfolio_row_to_value(const PortfolioRow& row) {
  return sorted_record_value(row);
}
nlohmann::json portfolio_summary_to_value(const PortfolioSummary& summary) {
  return sorted_record_value(summary);
}

// ---- model signals -----------------------------------------------------------------------------------

namespace {

ModelSignalRow model_signal_row_of(const BarFields& f) {
  ModelSignalRow row;
  row.bar_time = text_of(*f.bar_time);
  row.long_symbols = symbol_list(f.long_symbols);
  row.short_symbols = symbol_list(f.short_symbols);
  row.synced_at = optional_text(f.synced_at);
  return row;
}

}  // namespace

std::optional<ModelSignalRow> parse_model_signal_row(std::string_view raw) {
  BarFields f;
  if (!read_bar_fields(raw, f) || !f.bar_time) return std::nullopt;
  return model_signal_row_of(f);
}

std::vector<ModelSignalRow> load_model_signals(std::string_view module) {
  if (!model_signals_table_for_module(module)) throw invalid_module_error(module);
  sqlite::Db db = open_backtest_db();
  return load_model_signals(db, module);
}

std::vector<ModelSignalRow> load_model_signals(sqlite::Db& db, std::string_view module) {
  const auto table = model_signals_table_for_module(module);
  if (!table) throw invalid_module_error(module);
  std::vector<ModelSignalRow> rows = joined(
      map_raw_batches<std::vector<ModelSignalRow>>(db, *table, [](std::span<const std::string_view> raws) {
        std::vector<ModelSignalRow> part;
        BarFields f;
        for (std::string_view raw : raws)
          if (read_bar_fields(raw, f) && f.bar_time) part.push_back(model_signal_row_of(f));
        return part;
      }));
  const std::vector<uint32_t> order =
      newest_first_order(rows.size(), [&](uint32_t i) -> std::string_view { return rows[i].bar_time; });
  std::vector<ModelSignalRow> out;
  out.reserve(rows.size());
  for (uint32_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

namespace {

// The model signals of one batch in their text form.
struct ModelTextBatch {
  std::string text;  // the rows' JSON texts, in table order
  std::string side;  // bar times with escapes, resolved
  struct Row {
    std::size_t off = 0;
    std::size_t len = 0;
    TextSpan bar_time;
  };
  std::vector<Row> rows;

  std::string_view str(const TextSpan& s) const {
    return std::string_view(s.side ? side : text).substr(s.off, s.len);
  }
};

ModelTextBatch model_text_batch(std::span<const std::string_view> raws) {
  ModelTextBatch out;
  out.text.reserve(text_size(raws));
  json::TextWriter w(out.text);
  BarFields f;
  for (std::string_view raw : raws) {
    if (!read_bar_fields(raw, f) || !f.bar_time) continue;
    ModelTextBatch::Row row;
    row.off = out.text.size();
    w.raw("{\"bar_time\":");
    row.bar_time = place_text(*f.bar_time, out.text.size(), out.side);
    w.string(*f.bar_time);
    w.raw(",\"long_symbols\":");
    write_symbols(w, f.long_symbols);
    w.raw(",\"short_symbols\":");
    write_symbols(w, f.short_symbols);
    w.raw(",\"synced_at\":");
    if (f.synced_at)
      w.string(*f.synced_at);
    else
      w.null();
    w.put('}');
    row.len = out.text.size() - row.off;
    out.rows.push_back(row);
  }
  return out;
}

}  // namespace

json::RawJsonText load_model_signals_text(std::string_view module) {
  const auto table = model_signals_table_for_module(module);
  if (!table) throw invalid_module_error(module);
  sqlite::Db db = open_backtest_db();
  std::vector<ModelTextBatch> batches = map_raw_batches<ModelTextBatch>(db, *table, model_text_batch);
  std::vector<BarRef> rows;
  for (uint32_t k = 0; k < batches.size(); ++k)
    for (uint32_t i = 0; i < batches[k].rows.size(); ++i) rows.push_back(BarRef{k, i});
  auto row = [&](BarRef r) -> const ModelTextBatch::Row& { return batches[r.batch].rows[r.bar]; };
  const std::vector<uint32_t> order = newest_first_order(
      rows.size(), [&](uint32_t i) { return batches[rows[i].batch].str(row(rows[i]).bar_time); });
  json::RawJsonText out = joined_rows_text(
      "[", order.size(),
      [&](std::size_t i) {
        const BarRef r = rows[order[i]];
        return std::string_view(batches[r.batch].text).substr(row(r).off, row(r).len);
      },
      "]");
  free_in_parallel(batches);
  return out;
}

nlohmann::json model_signal_row_to_value(const ModelSignalRow& row) {
  return sorted_record_value(row);
}
// ---- timing signals as text --------------------------------------------------------------------------

namespace {

// The timing signals of one batch in their text form, with their sort keys.
struct SignalTextBatch {
  std::string text;  // the rows' JSON texts, in table order
  struct Row {
    std::size_t off = 0;
    std::size_t len = 0;
    std::optional<int64_t> entry_ts;
  };
  std::vector<Row> rows;
};

}  // namespace

json::RawJsonText load_timing_signals_text(std::string_view module) {
  const auto signals = signals_table_for_module(module);
  if (!signals) throw invalid_module_error(module);
  sqlite::Db db = open_backtest_db();
  std::vector<SignalTextBatch> batches =
      map_raw_batches<SignalTextBatch>(db, signals->table, [&](std::span<const std::string_view> raws) {
        SignalTextBatch out;
        out.text.reserve(text_size(raws));
        out.rows.reserve(raws.size());
        json::TextWriter w(out.text);
        TimingSignalFields f;
        for (std::string_view raw : raws) {
          if (!read_listed_signal(raw, signals->cb_filter, f)) continue;
          const std::size_t off = out.text.size();
          write_timing_signal(w, f);
          out.rows.push_back({off, out.text.size() - off, f.entry_ts});
        }
        return out;
      });
  // The list order of the rows' places (in table order, so that the sort keeps ties in it).
  std::vector<BarRef> order;
  for (uint32_t k = 0; k < batches.size(); ++k)
    for (uint32_t i = 0; i < batches[k].rows.size(); ++i) order.push_back(BarRef{k, i});
  auto row = [&](BarRef r) -> const SignalTextBatch::Row& { return batches[r.batch].rows[r.bar]; };
  std::stable_sort(order.begin(), order.end(),
                   [&](BarRef a, BarRef b) { return signal_before(row(a).entry_ts, row(b).entry_ts); });
  json::RawJsonText out = joined_rows_text(
      "[", order.size(),
      [&](std::size_t i) {
        const auto& r = row(order[i]);
        return std::string_view(batches[order[i].batch].text).substr(r.off, r.len);
      },
      "]");
  free_in_parallel(batches);
  return out;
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

// Timing signals of the dashboard: the count of the window and the first rows of the list order,
// read in one pass without keeping or sorting the list.
void read_signal_overview(sqlite::Db& db, const ModuleTable& signals, int64_t window_start,
                          ModuleOverview& o) {
  struct Top {
    std::optional<int64_t> entry_ts;
    TimingSignalRow row;
  };
  // A row that comes later in the table goes after every kept row it does not sort before (equal keys
  // keep table order); at most the first three of the list order are kept.
  auto keep = [](std::vector<Top>& top, const std::optional<int64_t>& entry_ts, auto&& make_row) {
    std::size_t at = top.size();
    while (at > 0 && signal_before(entry_ts, top[at - 1].entry_ts)) --at;
    if (at >= kLatestSignals) return;
    top.insert(top.begin() + static_cast<std::ptrdiff_t>(at), Top{entry_ts, make_row()});
    if (top.size() > kLatestSignals) top.pop_back();
  };
  struct Part {
    int64_t in_window = 0;
    std::vector<Top> top;  // in list order
  };
  std::vector<Part> parts =
      map_raw_batches<Part>(db, signals.table, [&](std::span<const std::string_view> raws) {
        Part part;
        TimingSignalFields f;
        for (std::string_view raw : raws) {
          if (!read_listed_signal(raw, signals.cb_filter, f)) continue;
          if (f.entry_ts && *f.entry_ts >= window_start) ++part.in_window;
          keep(part.top, f.entry_ts, [&] { return timing_signal_row(f); });
        }
        return part;
      });
  std::vector<Top> top;
  for (Part& part : parts) {
    o.signals_24h += part.in_window;
    for (Top& t : part.top) keep(top, t.entry_ts, [&] { return std::move(t.row); });
  }
  for (Top& t : top) o.latest_signals.push_back(std::move(t.row));
}

// The summary of the newest portfolio run: the rows of the greatest run_at, kept while it stays the
// greatest, in bar_time order (stable), summarised.
std::optional<PortfolioSummary> newest_portfolio_summary(sqlite::Db& db, std::string_view table) {
  struct Bar {
    std::string bar_time;
    std::optional<double> bar_pnl;
    std::optional<double> equity;
    std::optional<double> equity_simple;
    int64_t long_n = 0;
    int64_t short_n = 0;
    std::optional<std::string> synced_at;
  };
  // Per batch: its greatest run and that run's rows, in table order. Only the batches of the greatest
  // run seen so far are kept, so that the rows of older runs are let go as soon as a newer one shows.
  struct Newest {
    std::optional<std::string> run;
    std::vector<Bar> bars;
  };
  std::mutex mu;
  std::optional<std::string> newest;
  std::map<std::size_t, std::vector<Bar>> kept;  // by batch position
  detail::run_raw_batches(db, table, [&](std::size_t index, detail::RawBatch& batch) {
    Newest part;
    std::string run_at;
    BarFields f;
    for (const auto& [off, len] : batch.spans) {
      const std::string_view raw(batch.bytes.data() + off, len);
      if (!read_bar_fields(raw, f) || !f.bar_time || !f.run_at) continue;
      std::string_view run = f.run_at->raw;
      if (f.run_at->escaped) {
        run_at.clear();
        json::PullReader::unescape(f.run_at->raw, run_at);
        run = run_at;
      }
      if (part.run) {
        const int c = run.compare(*part.run);
        if (c < 0) continue;
        if (c > 0) part.bars.clear();
      }
      if (!part.run || *part.run != run) part.run = std::string(run);
      part.bars.push_back(Bar{text_of(*f.bar_time), f.bar_pnl, f.equity, f.equity_simple,
                              symbol_count(f.long_symbols), symbol_count(f.short_symbols),
                              optional_text(f.synced_at)});
    }
    std::lock_guard lock(mu);
    if (!part.run || (newest && *part.run < *newest)) return;
    if (!newest || *part.run > *newest) {
      newest = part.run;
      kept.clear();
    }
    kept.emplace(index, std::move(part.bars));
  });
  std::vector<Bar> bars;
  for (auto& [index, part] : kept)
    bars.insert(bars.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  if (!newest) return std::nullopt;
  std::stable_sort(bars.begin(), bars.end(),
                   [](const Bar& a, const Bar& b) { return a.bar_time < b.bar_time; });
  std::vector<BarStats> stats;
  stats.reserve(bars.size());
  for (const Bar& b : bars)
    stats.push_back(BarStats{parse_bar_time(b.bar_time), b.bar_pnl, b.equity, b.equity_simple, b.long_n,
                             b.short_n,
                             b.synced_at ? std::optional<std::string_view>(*b.synced_at) : std::nullopt});
  return summarize_bars(*newest, stats);
}

// The model signal with the greatest bar_time (the first of them in table order).
std::optional<ModelSignalRow> newest_model_signal(sqlite::Db& db, std::string_view table) {
  std::optional<std::string> best_time;
  std::string best_raw;
  BarFields f;
  std::string bar_time;
  for_each_raw_row(db, table, [&](std::string_view raw) {
    if (!read_bar_fields(raw, f) || !f.bar_time) return;
    std::string_view t = f.bar_time->raw;
    if (f.bar_time->escaped) {
      bar_time.clear();
      json::PullReader::unescape(f.bar_time->raw, bar_time);
      t = bar_time;
    }
    if (best_time && t <= std::string_view(*best_time)) return;
    best_time = std::string(t);
    best_raw.assign(raw);
  });
  if (!best_time) return std::nullopt;
  return parse_model_signal_row(best_raw);
}

// "bond" and "cb" read the same portfolio and model-signal tables: those are read once per call.
struct SharedTables {
  std::map<std::string_view, std::optional<PortfolioSummary>> portfolio;
  std::map<std::string_view, std::optional<ModelSignalRow>> model;
};

ModuleOverview module_overview(sqlite::Db& db, std::string_view module, int64_t window_start,
                               const rt::Clock& clock, SharedTables& shared) {
  ModuleOverview o;
  o.module = std::string(module);
  const ModuleTable runs = runs_table_for_module(module);
  const std::string_view portfolio_table = portfolio_table_for_module(module);
  const auto signals = signals_table_for_module(module);
  const auto model_table = model_signals_table_for_module(module);
  if (!signals || !model_table) throw invalid_module_error(module);

  o.runs = load_runs_summary(db, runs);
  read_signal_overview(db, *signals, window_start, o);

  auto portfolio = shared.portfolio.find(portfolio_table);
  if (portfolio == shared.portfolio.end())
    portfolio =
        shared.portfolio.emplace(portfolio_table, newest_portfolio_summary(db, portfolio_table)).first;
  o.portfolio = portfolio->second;

  auto model = shared.model.find(*model_table);
  if (model == shared.model.end())
    model = shared.model.emplace(*model_table, newest_model_signal(db, *model_table)).first;
  o.model_signal = model->second;

  if (auto snap = load_account_snapshot(module, clock)) o.paper = followed_paper_account(*snap);
  return o;
}

}  // namespace

std::vector<ModuleOverview> load_dashboard_overview(const rt::Clock& clock) {
  sqlite::Db db = open_backtest_db();
  const int64_t window_start = clock.now_ms() - kDashboardWindowMs;
  std::vector<ModuleOverview> out;
  SharedTables shared;
  for (std::string_view module : kDashboardModules)
    out.push_back(module_overview(db, module, window_start, clock, shared));
  return out;
}

}  // namespace corvane
