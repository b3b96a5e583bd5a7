#pragma once
// A private app data folder with backtest.db, helpers that put hand-made rows into the mirror tables,
// and calls of the query commands through the application's command table.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"
#include "services/queries/local_data_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "support/command_calls.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/sqlite.hpp"

namespace corvane::query_test {

using support::error_of;

// A run row with the columns the run list sorts and filters on.
struct RunSeed {
  std::string cache_key;
  std::string symbol;
  double win_rate = 0;
  int64_t created_at = 0;
};

class QueryFixture : public ::testing::Test {
 protected:
  support::ScopedAppData app_data;
  support::RecordingApp app;

  sqlite::Db db() { return open_backtest_db(); }

  void add_runs(const std::string& table, const std::vector<RunSeed>& runs) {
    auto d = db();
    d.exec("BEGIN");
    for (const RunSeed& r : runs)
      d.execute("INSERT INTO " + table +
                    " (cache_key, strategy_name, symbol, win_rate, created_at, total_trades) VALUES (?1, "
                    "'s', ?2, ?3, "
                    "?4, 10)",
                r.cache_key, r.symbol, r.win_rate, r.created_at);
    d.exec("COMMIT");
  }

  // One row of a signal, portfolio or model-signal table; the keys are made unique from the index.
  void add_raw(const std::string& table, const std::vector<std::optional<std::string>>& raws) {
    auto d = db();
    const bool two_keys = table.find("model_signals") == std::string::npos;
    for (std::size_t i = 0; i < raws.size(); ++i) {
      const std::string key = "k" + std::to_string(next_key_++);
      if (two_keys)
        d.execute("INSERT INTO " + table + " VALUES (?1, ?2, ?3)", key, key, raws[i]);
      else
        d.execute("INSERT INTO " + table + " VALUES (?1, ?2)", key, raws[i]);
    }
  }

  void add_trades(const std::string& table, const std::vector<RunTradeRow>& rows) {
    auto d = db();
    d.exec("BEGIN");
    insert_trade_rows(d, table, rows);
    d.exec("COMMIT");
  }

  support::CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return support::call_command(app, command_table(), name, std::move(args));
  }

  int next_key_ = 0;
};

inline RunTradeRow trade(const std::string& key, int64_t entry_ts, int64_t direction) {
  RunTradeRow r;
  r.cache_key = key;
  r.exchange = "binance";
  r.interval = "1h";
  r.entry_ts = entry_ts;
  r.entry_price = 100.5;
  r.exit_ts = entry_ts + 3'600'000;
  r.exit_price = 101.0;
  r.direction = direction;
  r.pnl_pct = 0.5;
  r.is_win = 1;
  r.exit_reason = "tp";
  return r;
}

}  // namespace corvane::query_test
