/*
 * Runs combo computations and auto searches against backtest.db and reports on the data they
 * depend on. Each public operation first resolves the module to its pair of tables, which rejects
 * unknown names, and then opens its own connection. Both computations refuse to run before the
 * full trade sync is done, then load trades for a set of run cache keys and hand them to the
 * engine in memory. The auto search also derives those keys from the strategy pool, sends progress
 * events and stores its result as JSON, one row per module. Coverage and strategy listing are
 * plain aggregate queries.
 */
#include "services/combo/combo_service.hpp"

#include <algorithm>
#include <unordered_map>

#include <sqlite3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace {

// Builds the inside of an SQL IN list: 3 gives "?, ?, ?". For 0 it gives an empty text, and SQLite
// accepts the resulting "IN ()" as a list that matches nothing.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "?";
  }
  return out;
}

// SQLite numbers parameters from 1, hence i + 1. The values take the first positions, so the
// statement must have its placeholders for them before any other parameter.
void bind_texts(sqlite::Stmt& st, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) st.bind_text(static_cast<int>(i + 1), values[i]);
}

void require_trades_synced(sqlite::Db& db) {
  if (!is_trades_full_sync_done(db))
    throw AppError("TRADES_NOT_SYNCED", std::string(kTradesNotSyncedMessage));
}

// Counts are unsigned in the records; a negative database value such as -5 becomes 0 instead of
// wrapping to a huge number.
uint64_t as_count(int64_t v) {
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The engine reads whole trade tables through one connection: mapping the file spares a system call
// per page (the page cache of a new connection starts empty).
void map_for_reading(sqlite::Db& db) {
  // The value is in bytes, 1 GiB, and is an upper limit for this connection only.
  db.exec("PRAGMA mmap_size = 1073741824");
}

}  // namespace

std::vector<ComboTrade> load_combo_trades(sqlite::Db& db, std::string_view trades_table,
                                          const std::vector<std::string>& cache_keys) {
  // Trades without an entry time or direction are dropped in SQL, so the later integer reads of
  // both columns do not meet NULL. The order given here is the one the returned vector keeps; rows
  // with equal entry_ts have no defined order among themselves.
  const std::string sql =
      "SELECT cache_key, entry_ts, direction, pnl_pct FROM " + std::string(trades_table) +
      "\n         WHERE cache_key IN (" + placeholders(cache_keys.size()) +
      ") AND entry_ts IS NOT NULL AND direction IS NOT NULL\n         ORDER BY entry_ts ASC";
  sqlite::Stmt st = db.prepare(sql);
  bind_texts(st, cache_keys);
  // A run's rows share its key: each distinct key is read, checked and parsed once; later rows find it
  // by its bytes. The rows are read in one pass and become trades afterwards, in parallel.
  struct KeyHash {
    using is_transparent = void;
    // Together with is_transparent and equal_to<> this lets find() take a string_view, so looking
    // up a repeated key allocates no string.
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  // Maps a key to its index in parsed. Both grow together: the third distinct key gets index 2.
  std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> key_ids;
  // A key that does not parse is kept as an empty entry, so its remaining rows are recognised
  // without parsing it again.
  std::vector<std::optional<std::pair<std::string, std::string>>> parsed;
  struct Row {
    uint32_t key;
    int64_t entry_ts;
    int64_t direction;
    double pnl;
  };
  std::vector<Row> rows;
  while (st.step()) {
    std::optional<uint32_t> key;
    if (st.column_type(0) == sqlite::ColumnType::Text) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), 0));
      // This view points into memory owned by SQLite that lasts only until the next step or a
      // conversion of the column, so it is used for the lookup and not kept.
      const std::string_view bytes(text ? text : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), 0)));
      auto it = key_ids.find(bytes);
      if (it == key_ids.end()) {
        std::string checked = st.get<std::string>(0);  // fails on text that is not UTF-8
        parsed.push_back(parse_cache_key(checked));
        it = key_ids.emplace(std::move(checked), static_cast<uint32_t>(parsed.size() - 1)).first;
      }
      key = it->second;
    } else {
      st.get<std::optional<std::string>>(0);  // NULL reads as absent; any other kind fails
    }
    const int64_t entry_ts = st.get<int64_t>(1);
    const int64_t direction = st.get<int64_t>(2);
    const std::optional<double> pnl = st.get<std::optional<double>>(3);
    // Skips rows with a NULL key or one that is not a run key. The id is tested first because it
    // is dereferenced to index parsed.
    if (!key || !parsed[*key]) continue;
    rows.push_back(Row{*key, entry_ts, direction, pnl.value_or(0.0)});
  }
  // Sized in advance so that each parallel task writes only its own indices. That needs no lock
  // and keeps the order of rows.
  std::vector<ComboTrade> out(rows.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 4096), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const Row& row = rows[i];
      // The dereference holds because only rows with a parsed key were collected, and parsed is no
      // longer modified at this point.
      const auto& [strategy, symbol] = *parsed[row.key];
      out[i] = ComboTrade{strategy, symbol, row.direction, row.entry_ts, row.pnl};
    }
  });
  return out;
}

// Checks come before the shortcut for an empty key list, so an unknown module or an unfinished
// sync raises an error even when there is nothing to compute.
ComboComputeResult compute_combo(std::string_view module, const std::vector<std::string>& cache_keys,
                                 int64_t tolerance_secs, uint32_t min_strategies) {
  const ComboTables tables = combo_tables_for_module(module);
  const int64_t tolerance_ms = combo_tolerance_ms(tolerance_secs);
  sqlite::Db db = open_backtest_db();
  require_trades_synced(db);
  ComboComputeResult result;
  if (cache_keys.empty()) return result;
  map_for_reading(db);
  const std::vector<ComboTrade> trades = load_combo_trades(db, tables.trades, cache_keys);
  result.orders = find_combo_orders(trades, tolerance_ms, min_strategies);
  // The statistics are derived from the orders just found, so the two parts of the result agree.
  result.stats = compute_combo_stats(result.orders);
  return result;
}

json::Value combo_compute_value(const ComboComputeResult& result) {
  std::vector<json::Value> orders(result.orders.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, orders.size(), 256), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) orders[i] = json::to_value(result.orders[i]);
  });
  json::Value out = json::Value::object();
  out["stats"] = json::to_value(result.stats);
  // Creates an empty array value and moves the finished vector into it whole, which avoids
  // appending the orders one at a time.
  json::Value list(json::Value::value_t::array);
  *list.get_ptr<json::Value::array_t*>() = std::move(orders);
  out["orders"] = std::move(list);
  return out;
}

void emit_combo_auto_progress(AppHandle& app, std::string_view phase, uint32_t done, uint32_t total) {
  try {
    app.emit(kComboAutoProgressEvent, json::to_value(ComboAutoProgress{std::string(phase), done, total}));
  } catch (...) {
    // A progress event that cannot be sent is not worth failing the search for.
  }
}

ComboAutoResult run_combo_auto_search(AppHandle& app, std::string_view module,
                                      const std::vector<std::string>& strategy_names, int64_t tolerance_secs,
                                      uint32_t min_strategies, const rt::Clock& clock) {
  // Declared first so that it is destroyed last, after the trades, index and candidates below have
  // released their memory.
  rt::ReturnFreedMemoryAtEnd return_freed;
  const ComboTables tables = combo_tables_for_module(module);
  const int64_t tolerance_ms = combo_tolerance_ms(tolerance_secs);
  sqlite::Db db = open_backtest_db();
  require_trades_synced(db);

  const std::vector<std::string> pool = build_strategy_pool(strategy_names);
  // A combination needs at least two strategies: a minimum of 0 or 1 is raised to 2, while 3 stays
  // 3.
  const uint64_t k = std::max<uint64_t>(min_strategies, 2);
  if (pool.size() < k)
    throw AppError("INVALID_INPUT", "策略池只有 " + std::to_string(pool.size()) + " 个，不足最小组合大小 " +
                                        std::to_string(k));

  // Shared by both queries below; each binds the same pool, so the placeholder count fits both.
  const std::string names_in = placeholders(pool.size());
  std::vector<std::pair<std::string, std::string>> rows;
  {
    sqlite::Stmt st =
        db.prepare("SELECT DISTINCT strategy_name, symbol FROM " + std::string(tables.runs) +
                   "\n         WHERE strategy_name IN (" + names_in + ") AND symbol IS NOT NULL");
    bind_texts(st, pool);
    while (st.step()) rows.emplace_back(st.get<std::string>(0), st.get<std::string>(1));
  }
  const ComboSearchPlan plan = plan_combo_search(pool, rows, k);

  std::vector<std::string> cache_keys;
  {
    sqlite::Stmt st = db.prepare("SELECT cache_key FROM " + std::string(tables.runs) +
                                 " WHERE strategy_name IN (" + names_in + ") AND cache_key IS NOT NULL");
    bind_texts(st, pool);
    while (st.step()) cache_keys.push_back(st.get<std::string>(0));
  }
  // Returns before anything is saved, so a result stored by an earlier search stays as it is.
  if (cache_keys.empty()) return ComboAutoResult{};

  // Sent before the trades are read, so listeners learn the total while the long load is still
  // running.
  emit_combo_auto_progress(app, "loading", 0, plan.n);
  map_for_reading(db);
  const ComboTradeIndex index(load_combo_trades(db, tables.trades, cache_keys), pool);
  // Fixed once for the whole search, so all candidates are measured against the same recent
  // window.
  const int64_t cutoff = clock.now_ms() - kRecentWindowMs;
  const ComboSearchContext ctx{plan, index, tolerance_ms, min_strategies, cutoff};
  CandidateSet candidates =
      scan_combo_candidates(ctx, [&app](std::string_view phase, uint32_t done, uint32_t total) {
        emit_combo_auto_progress(app, phase, done, total);
      });
  ComboAutoResult result = finish_combo_search(candidates, ctx);
  // The search result is still returned when storing it fails. Only AppError is absorbed here;
  // other exceptions reach the caller.
  try {
    save_combo_auto_result(db, module, result, clock);
  } catch (const AppError& e) {
    log::warn(kComboLogTarget, "save combo auto result failed: " + e.to_text());
  }
  return result;
}

// Serialises before touching the database, so a result that cannot be turned into JSON leaves the
// stored row unchanged.
void save_combo_auto_result(sqlite::Db& db, std::string_view module, const ComboAutoResult& result,
                            const rt::Clock& clock) {
  std::string payload;
  try {
    payload = json::to_string(result);
  } catch (const std::exception& e) {
    throw json_error(e.what());
  }
  // Inserts or replaces in one statement. ON CONFLICT(module) requires a unique constraint on
  // module, which also keeps it to one row per module. The time is stored in seconds, unlike the
  // millisecond cutoff of the search.
  db.execute(
      "INSERT INTO combo_auto_results (module, payload, updated_at)\n         VALUES (?1, ?2, ?3)\n         "
      "ON "
      "CONFLICT(module) DO UPDATE SET\n            payload = excluded.payload, updated_at = "
      "excluded.updated_at",
      module, payload, clock.now_secs());
}

std::optional<ComboAutoResult> load_combo_auto_result(std::string_view module) {
  // Called only for its error on an unknown module; the tables are not needed.
  combo_tables_for_module(module);
  sqlite::Db db = open_backtest_db();
  std::optional<std::string> payload;
  {
    // The inner scope ends the SELECT statement before the DELETE below may run on the same table.
    sqlite::Stmt st = db.prepare("SELECT payload FROM combo_auto_results WHERE module = ?1");
    st.bind_text(1, module);
    if (st.step()) payload = st.get<std::string>(0);
  }
  if (!payload) return std::nullopt;
  try {
    return json::from_str<ComboAutoResult>(*payload);
  } catch (const std::exception&) {
    try {
      db.execute("DELETE FROM combo_auto_results WHERE module = ?1", module);
    } catch (...) {
      // The unreadable row stays until a later load or save; the caller still gets nothing.
    }
    return std::nullopt;
  }
}

// The queries run one after another with no transaction opened here, so during a sync the figures
// can come from slightly different moments.
ComboCoverage get_combo_coverage(std::string_view module) {
  const ComboTables tables = combo_tables_for_module(module);
  sqlite::Db db = open_backtest_db();
  const std::string runs(tables.runs), trades(tables.trades);
  ComboCoverage c;
  c.full_sync_done = is_trades_full_sync_done(db);
  c.total_runs = as_count(db.query_value<int64_t>("SELECT COUNT(*) FROM " + runs));
  // In SQL, NULL = NULL is not true, so both timestamps fall back to -1: two NULLs match and the
  // run counts as synced, while NULL against 500 does not.
  c.synced_runs = as_count(db.query_value<int64_t>(
      "SELECT COUNT(*) FROM " + runs +
      " r\n             JOIN trades_sync_state s ON s.cache_key = r.cache_key\n             WHERE "
      "COALESCE(s.kline_max_ts, -1) = COALESCE(r.source_kline_max_ts, -1)"));
  c.total_trade_rows = as_count(db.query_value<int64_t>("SELECT COUNT(*) FROM " + trades));
  // SUM over no rows is NULL; COALESCE turns that into 0 for a module without runs.
  c.expected_trade_rows =
      as_count(db.query_value<int64_t>("SELECT COALESCE(SUM(total_trades), 0) FROM " + runs));
  c.scanning = is_fulltable_scanning(db, tables.trades);
  return c;
}

// Within a group MAX picks one non-NULL Chinese name if there is any, so differing names still
// give a single entry.
std::vector<StrategySummary> list_combo_strategies(std::string_view module) {
  const ComboTables tables = combo_tables_for_module(module);
  sqlite::Db db = open_backtest_db();
  sqlite::Stmt st = db.prepare(
      "SELECT strategy_name, MAX(strategy_name_zh), COUNT(*), AVG(win_rate),\n                "
      "COALESCE(SUM(total_trades), 0), GROUP_CONCAT(DISTINCT symbol)\n         FROM " +
      std::string(tables.runs) +
      "\n         WHERE strategy_name IS NOT NULL AND cache_key IS NOT NULL\n         GROUP BY "
      "strategy_name\n  "
      "       ORDER BY strategy_name");
  std::vector<StrategySummary> out;
  while (st.step()) {
    StrategySummary s;
    s.strategy_name = st.get<std::string>(0);
    s.strategy_name_zh = st.get<std::optional<std::string>>(1);
    s.run_count = as_count(st.get<int64_t>(2));
    s.avg_win_rate = st.get<std::optional<double>>(3);
    s.total_trades = as_count(st.get<int64_t>(4));
    // Splits the joined symbols at commas: for "AAA,BBB" the first pass finds the comma at 3 and
    // takes "AAA", the second starts at 4, finds none, takes "BBB" and stops. A symbol must
    // therefore not contain a comma itself.
    if (auto symbols = st.get<std::optional<std::string>>(5)) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = symbols->find(',', start);
        s.symbols.push_back(
            symbols->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvane
