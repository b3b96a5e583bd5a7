#pragma once
// A plain, unoptimised statement of the combination rules, used to check the engine: every step is
// written the obvious way (maps of names, filtering the whole trade list per candidate, full binomial
// table), with the same fixed tie rules as the engine:
//   - orders with equal window_ts come in the input order of their first trades;
//   - members with equal entry_ts come in the input order of their picked trades;
//   - symbol lists with the same first position come in symbol order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "services/combo/combo_records.hpp"

namespace corvane::reference {

using u128 = unsigned __int128;

std::vector<ComboOrder> find_combo_orders(const std::vector<ComboTrade>& trades, int64_t tolerance_ms,
                                          uint32_t min_strategies);
ComboStats compute_combo_stats(const std::vector<ComboOrder>& orders);

struct AutoInput {
  std::vector<std::string> strategy_names;                // as given (repeats, empty texts)
  std::vector<std::pair<std::string, std::string>> rows;  // (strategy name, symbol) of the runs table
  std::vector<ComboTrade> trades;                         // load order
  int64_t tolerance_ms = 0;
  uint32_t min_strategies = 2;
  int64_t recent_cutoff = 0;
  uint32_t cap = 500000;
};

struct AutoOutput {
  std::vector<std::string> pool;
  u128 total = 0;
  uint32_t n = 0;
  std::vector<std::vector<std::string>> evaluated;  // strategies of every candidate index, in order
  std::vector<ComboCandidate> candidates;           // those with orders, before dedup
  ComboAutoResult result;
};

AutoOutput auto_search(const AutoInput& in);

}  // namespace corvane::reference
