#pragma once
// A generated portfolio mirror for the benchmarks: `runs` runs of `bars` hourly bars each, stored one
// row at a time in the shape the signal service gives them (baskets as an array and as a
// comma-separated string, the run's time as its sync time).

#include <string>
#include <string_view>

#include "utils/sqlite.hpp"

namespace corvane::bench {

// "YYYY-MM-DD HH:MM:SS" (UTC) of a Unix time in seconds.
std::string bar_time_text(int64_t secs);

// Inserts the rows into `table` (a portfolio table of backtest.db) in one transaction.
void fill_portfolio(sqlite::Db& db, std::string_view table, int runs, int bars = 5'000);

}  // namespace corvane::bench
