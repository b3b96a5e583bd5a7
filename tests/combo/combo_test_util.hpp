#pragma once
// Exact, readable text of combo records for comparisons: floats as hexadecimal (so -0.0, infinities and
// NaN stay distinct and every bit counts). The error a call throws.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/combo/combo_records.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

namespace corvane::combo_test {

using support::error_of;

inline std::string fp(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}
inline std::string fp(const std::optional<double>& v) {
  return v ? fp(*v) : std::string("none");
}

inline std::string fp(const ComboStats& s) {
  return "{n=" + std::to_string(s.total_orders) + " w=" + std::to_string(s.win_count) +
         " wr=" + fp(s.win_rate) + " avg=" + fp(s.avg_pnl_pct) + " tot=" + fp(s.total_pnl_pct) +
         " pf=" + fp(s.profit_factor) + " sh=" + fp(s.sharpe) + "}";
}
inline std::string fp(const ComboMember& m) {
  return m.strategy_name + "@" + std::to_string(m.entry_ts) + ":" + fp(m.pnl_pct);
}
inline std::string fp(const ComboOrder& o) {
  std::string s = "[" + o.symbol + "/" + std::to_string(o.direction) + " t=" + std::to_string(o.window_ts) +
                  " pnl=" + fp(o.combo_pnl_pct) + " |";
  for (const auto& m : o.members) s += " " + fp(m);
  return s + "]";
}
inline std::string fp(const std::vector<std::string>& names) {
  std::string s = "(";
  for (const auto& n : names) s += n + ",";
  return s + ")";
}
inline std::string fp(const ComboCandidate& c) {
  return fp(c.strategies) + " " + fp(c.stats) + " recent " + fp(c.stats_recent);
}
inline std::string fp(const ComboAutoEntry& e) {
  std::string s = fp(e.strategies) + " " + fp(e.stats) + " recent " + fp(e.stats_recent) + " orders:";
  for (const auto& o : e.orders) s += "\n    " + fp(o);
  return s;
}
template <class T>
std::string fp(const std::vector<T>& v) {
  std::string s;
  for (const auto& e : v) s += "\n  " + fp(e);
  return s;
}
inline std::string fp(const ComboAutoResult& r) {
  return "top_pnl:" + fp(r.top_pnl) + "\ntop_sharpe:" + fp(r.top_sharpe) +
         "\nrecommended:" + fp(r.recommended);
}

}  // namespace corvane::combo_test
