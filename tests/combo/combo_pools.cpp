#include "combo/combo_pools.hpp"

#include <algorithm>
#include <numeric>
#include <random>

namespace corvane::combo_test {

std::string run_key(const std::string& strategy, const std::string& symbol, const char* period) {
  return strategy + "_EX_" + symbol + "_" + period + "_2_1_0_0";
}

EventPool make_event_pool(int strategies, int trades_per_strategy, int symbols, uint64_t seed,
                          int events_per_symbol, double bias) {
  std::mt19937_64 rng(seed);
  EventPool p;
  const int64_t start = 1700000000000LL, year = 365LL * 86400000LL;
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::normal_distribution<double> pnl(0.002 + bias, 0.02);
  struct Event {
    int64_t ts;
    int64_t direction;
  };
  if (events_per_symbol <= 0)
    events_per_symbol = std::max(1, strategies * trades_per_strategy * 3 / 4 / symbols / 4);
  std::vector<std::vector<Event>> events(symbols);
  for (auto& list : events)
    for (int e = 0; e < events_per_symbol; ++e)
      list.push_back(Event{uniform(start, start + year), uniform(0, 2) == 0 ? -1 : 1});
  const char* families[] = {"cdl_", "tv_", "talib_", "qlib_", "alpha101_", "tavik_", "x_"};
  for (int s = 0; s < strategies; ++s) {
    const std::string name = std::string(families[s % 7]) + "strategy_" + std::to_string(s);
    p.names.push_back(name);
    std::vector<int> mine;
    std::vector<bool> four_hour;
    for (int y = 0; y < symbols; ++y)
      if (uniform(0, 99) < 75) {
        mine.push_back(y);
        four_hour.push_back(uniform(0, 9) == 0);
        p.rows.emplace_back(name, "SYM" + std::to_string(y));
      }
    if (mine.empty()) {
      mine.push_back(0);
      four_hour.push_back(false);
      p.rows.emplace_back(name, "SYM0");
    }
    for (int t = 0; t < trades_per_strategy; ++t) {
      const std::size_t at = static_cast<std::size_t>(uniform(0, static_cast<int64_t>(mine.size()) - 1));
      const int y = mine[at];
      ComboTrade tr{name, "SYM" + std::to_string(y), 1, 0, pnl(rng)};
      if (uniform(0, 3) != 0) {
        const Event& e = events[y][uniform(0, events_per_symbol - 1)];
        tr.entry_ts = e.ts + uniform(0, 600) * 1000;
        tr.direction = e.direction;
      } else {
        tr.entry_ts = uniform(start, start + year);
        tr.direction = uniform(0, 2) == 0 ? -1 : 1;
      }
      p.trades.push_back(tr);
      p.trade_keys.push_back(run_key(name, tr.symbol, four_hour[at] && uniform(0, 1) ? "4h" : "1h"));
    }
  }
  std::vector<std::size_t> order(p.trades.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p.trades[a].entry_ts < p.trades[b].entry_ts; });
  EventPool sorted = p;
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted.trades[i] = p.trades[order[i]];
    sorted.trade_keys[i] = p.trade_keys[order[i]];
  }
  sorted.cutoff = start + year - 90LL * 86400000LL;
  return sorted;
}

}  // namespace corvane::combo_test
