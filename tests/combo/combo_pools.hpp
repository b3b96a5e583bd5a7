#pragma once
// Generated strategy pools shaped like a user's mirror, shared by the combination tests and the
// combination benchmark.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "services/combo/combo_records.hpp"

namespace corvane::combo_test {

struct EventPool {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> rows;  // (strategy name, symbol) of the runs table
  std::vector<ComboTrade> trades;                         // in entry order
  std::vector<std::string> trade_keys;                    // run cache key per trade
  int64_t cutoff = 0;                                     // the last 90 days are recent
};

// A run cache key of the strategy on the symbol.
std::string run_key(const std::string& strategy, const std::string& symbol, const char* period = "1h");

// Each strategy runs on about three symbols in four (a 1 h run, plus a 4 h run for one pair in ten),
// so most strategy sets arise from several symbol lists; three trades in four enter at per-symbol
// events (a signal several strategies react to within minutes, all in the event's direction), the
// others at random times over one year. Profits are normal around 0.2 % (plus `bias`); with
// `events_per_symbol` 0 there are about four trades of the pool per event.
EventPool make_event_pool(int strategies, int trades_per_strategy, int symbols, uint64_t seed = 7,
                          int events_per_symbol = 0, double bias = 0.0);

}  // namespace corvane::combo_test
