/*
 * Gives a paper-trading test its own app data folder with ready-made databases, and helpers to
 * write the input rows and read the resulting orders. The first PaperEnv that needs databases has
 * template_app_dir build them; later ones only copy the files. Signals, trades and portfolios go
 * into backtest.db, while orders are read from and added to paper.db. The helpers share no
 * connection, only the files, and the databases are found through the current app data folder, so
 * a PaperEnv must be alive while they are used.
 */
#pragma once
// A fresh app data folder with backtest.db and paper.db, and helpers to fill the mirror and read orders.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/paper/paper_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane::paper_test {

// 2024-06-01 00:00:00 UTC
inline constexpr int64_t kNow = 1'717'200'000'000;
// In milliseconds like kNow, so kNow - 2 * kHour is 22:00 UTC on 31 May.
inline constexpr int64_t kHour = 3'600'000;

// One row of sim_orders as orders() reads it. The optional members are the columns that may be
// NULL.
struct OrderRow {
  int64_t id = 0;
  std::string source;
  std::string cache_key;
  std::optional<std::string> strategy_name;
  std::optional<std::string> symbol;
  std::optional<int64_t> direction;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  std::optional<int64_t> exit_ts;
  std::optional<double> exit_price;
  std::optional<double> pnl_pct;
  std::optional<std::string> exit_reason;
  std::string status;
  std::optional<std::string> detail;
  std::optional<int64_t> updated_at;
};

using support::error_of;

// backtest.db and paper.db with their schemas, made once per test program and copied into each fresh
// app data folder (creating the schemas costs one sync per table).
inline const std::filesystem::path& template_app_dir() {
  // Static, so the template folder is still there whenever a later PaperEnv copies from it.
  static support::TempDir dir;
  // The initialiser of a static local runs once, so the schemas are built on the first call only.
  static const std::filesystem::path app = [] {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // The returned handles are temporaries that go away at the end of each statement, before the
    // files are copied.
    open_backtest_db();
    open_paper_db();
    // Must be read before the variable is put back, since the result depends on XDG_DATA_HOME.
    std::filesystem::path p = app_data_dir();
    if (old)
      ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    return p;
  }();
  return app;
}

class PaperEnv {
 public:
  support::ScopedAppData app;
  // Starts at kNow, so expected timestamps can be written as offsets from it.
  rt::ManualClock clock{kNow};

  // Pass false to start without the database files.
  explicit PaperEnv(bool with_databases = true) {
    if (!with_databases) return;
    std::filesystem::create_directories(app.app_dir());
    // copy_file throws if the target already exists, so this relies on the folder being fresh.
    for (const char* f : {"backtest.db", "paper.db"})
      std::filesystem::copy_file(template_app_dir() / f, app.app_dir() / f);
  }

  // Opens a new connection on each call.
  sqlite::Db backtest() { return open_backtest_db(); }
  sqlite::Db paper() { return open_paper_db(); }

  // A timing signal; `extra` members are merged into its JSON.
  void signal(std::string_view table, const std::string& key, std::optional<int64_t> entry, json::Value raw) {
    // Values already in raw win, but the columns below are filled from key and entry. A test can
    // thus make the JSON differ from its row.
    if (!raw.contains("cache_key")) raw["cache_key"] = key;
    if (entry && !raw.contains("entry_ts")) raw["entry_ts"] = *entry;
    // The table name is joined into the SQL because a name cannot be bound as a parameter. The
    // entry time is stored as text here, with "none" when there is none.
    backtest().execute(
        "INSERT INTO " + std::string(table) + " (cache_key, entry_ts, raw) VALUES (?1, ?2, ?3)", key,
        entry ? std::to_string(*entry) : std::string("none"), json::dump(raw));
  }
  // A signal of the run `key` ("<strategy>_EX_<symbol>_1h_<tp>_<sl>_0_0").
  void run_signal(std::string_view table, const std::string& strategy, const std::string& symbol, double tp,
                  double sl, int64_t entry, int64_t direction = -1,
                  std::optional<std::string> zh = std::nullopt) {
    json::Value raw = json::Value::object();
    const std::string key = run_key(strategy, symbol, tp, sl);
    raw["cache_key"] = key;
    raw["strategy_name"] = strategy;
    // Without a Chinese name the member is left out, not set to null.
    if (zh) raw["strategy_name_zh"] = *zh;
    raw["symbol"] = symbol;
    raw["interval"] = "1h";
    raw["direction"] = direction;
    raw["entry_ts"] = entry;
    raw["entry_price"] = 100.5;
    signal(table, key, entry, raw);
  }
  static std::string run_key(const std::string& strategy, const std::string& symbol, double tp, double sl) {
    // For strategy S, symbol BTC, tp 2 and sl 0.5 this gives "S_EX_BTC_1h_2_0.5_0_0".
    return strategy + "_EX_" + symbol + "_1h_" + fmt_num(tp) + "_" + fmt_num(sl) + "_0_0";
  }
  static std::string fmt_num(double v) {
    std::string s = json::format_double(v);
    // Cuts the ending of whole numbers: "2.0" becomes "2", while "0.5" stays. The size check makes
    // sure something is left.
    if (s.size() > 2 && s.substr(s.size() - 2) == ".0") s.resize(s.size() - 2);
    return s;
  }

  void trade(std::string_view table, const std::string& key, int64_t entry, int64_t direction,
             std::optional<int64_t> exit_ts, std::optional<double> exit_price, std::optional<double> pnl,
             std::optional<std::string> reason) {
    // OR REPLACE lets a test write an open trade and later the same trade with its exit, as long
    // as the table's unique key matches.
    backtest().execute("INSERT OR REPLACE INTO " + std::string(table) +
                           " (cache_key, entry_ts, direction, exit_ts, exit_price, pnl_pct, exit_reason) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       key, entry, direction, exit_ts, exit_price, pnl, reason);
  }

  // raw is stored unchanged; unlike signal(), nothing is filled in.
  void model_signal(std::string_view table, const std::string& bar_time, const json::Value& raw) {
    backtest().execute("INSERT INTO " + std::string(table) + " (bar_time, raw) VALUES (?1, ?2)", bar_time,
                       json::dump(raw));
  }
  void portfolio(std::string_view table, const std::string& bar_time, const std::string& run_at,
                 const json::Value& raw) {
    backtest().execute("INSERT INTO " + std::string(table) + " (bar_time, run_at, raw) VALUES (?1, ?2, ?3)",
                       bar_time, run_at, json::dump(raw));
  }

  std::vector<OrderRow> orders(std::string_view module = "coin") {
    sqlite::Db db = paper();
    // Sorted by id, so tests can rely on the position of an order in the result.
    sqlite::Stmt st = db.prepare(
        "SELECT id, source, cache_key, strategy_name, symbol, direction, entry_ts, entry_price, exit_ts, "
        "exit_price, pnl_pct, exit_reason, status, detail, updated_at FROM sim_orders WHERE module = ?1 "
        "ORDER BY id");
    st.bind_all(module);
    std::vector<OrderRow> out;
    while (st.step()) {
      OrderRow o;
      // The columns are matched by position: the SELECT list, this tie and the types given to
      // row() must keep the same order of 15 entries.
      std::tie(o.id, o.source, o.cache_key, o.strategy_name, o.symbol, o.direction, o.entry_ts, o.entry_price,
               o.exit_ts, o.exit_price, o.pnl_pct, o.exit_reason, o.status, o.detail, o.updated_at) =
          st.row<int64_t, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                 std::optional<int64_t>, std::optional<int64_t>, std::optional<double>,
                 std::optional<int64_t>, std::optional<double>, std::optional<double>,
                 std::optional<std::string>, std::string, std::optional<std::string>,
                 std::optional<int64_t>>();
      out.push_back(std::move(o));
    }
    return out;
  }

  // Inserts an order directly.
  int64_t add_order(std::string_view module, std::string_view source, std::string_view key,
                    std::optional<int64_t> entry, std::string_view status,
                    std::optional<int64_t> exit_ts = {}, std::optional<double> pnl = {},
                    std::optional<std::string> reason = {}, std::optional<std::string> symbol = {},
                    std::optional<int64_t> direction = {}) {
    // One connection is held for both steps because last_insert_rowid() belongs to the connection
    // that did the insert; a second paper() call would not know the id.
    sqlite::Db db = paper();
    db.execute(
        "INSERT INTO sim_orders (module, source, cache_key, entry_ts, status, exit_ts, pnl_pct, exit_reason, "
        "symbol, direction) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        module, source, key, entry, status, exit_ts, pnl, reason, symbol, direction);
    return db.last_insert_rowid();
  }
};

}  // namespace corvane::paper_test
