/*
 * Fills a portfolio table with generated rows whose values follow from the run and bar numbers
 * alone, so the same counts give the same data each time. Each run restarts its equity at 1 and
 * covers the same hourly bars, while its run time moves on by a day.
 */
#include "support/portfolio_mirror.hpp"

#include <ctime>

namespace corvane::bench {

std::string bar_time_text(int64_t secs) {
  std::time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void fill_portfolio(sqlite::Db& db, std::string_view table, int runs, int bars) {
  // The rows go in one by one: the generator keeps none of them, so that the process stays small.
  db.exec("BEGIN");
  sqlite::Stmt portfolio =
      db.prepare("INSERT OR REPLACE INTO " + std::string(table) + " VALUES (?1, ?2, ?3)");
  for (int run = 0; run < runs; ++run) {
    const std::string run_at = bar_time_text(1'690'000'000 + int64_t(run) * 86'400);
    double equity = 1;
    for (int b = 0; b < bars; ++b) {
      const std::string bar = bar_time_text(1'600'000'000 + int64_t(b) * 3'600);
      // The remainder lies in 0..199, so a bar gains between -0.01 and 0.0099. In run 0, bar 0
      // gives -0.01 and bar 1 gives (119 - 100) / 10000 = 0.0019.
      const double pnl = ((b * 7919 + run) % 200 - 100) / 10'000.0;
      equity *= 1 + pnl;
      portfolio.bind_text(1, bar);
      portfolio.bind_text(2, run_at);
      portfolio.bind_text(
          3, R"({"bar_time":")" + bar + R"(","run_at":")" + run_at +
                 R"(","long_symbols":["BTCUSDT","ETHUSDT"],"short_symbols":"SOLUSDT, XRPUSDT","gross_pnl":)" +
                 std::to_string(pnl) + R"(,"cost":0.0005,"bar_pnl":)" + std::to_string(pnl) +
                 R"(,"equity":)" + std::to_string(equity) + R"(,"equity_simple":1.01,"synced_at":")" +
                 run_at + "\"}");
      portfolio.execute();
    }
  }
  portfolio = sqlite::Stmt();
  db.exec("COMMIT");
}

}  // namespace corvane::bench
