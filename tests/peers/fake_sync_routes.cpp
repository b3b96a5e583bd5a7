#include "peers/fake_sync_routes.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace corvane::peers {

namespace {

using J = nlohmann::json;

constexpr const char* kRunTables[] = {"coin_runs", "stock_runs", "future_runs", "bond_runs"};
constexpr const char* kTradeTables[] = {"coin_trades", "stock_trades", "future_trades", "bond_trades"};
constexpr const char* kSignalTables[] = {"coin_signals", "stock_signals", "future_signals", "bond_signals"};
constexpr const char* kFamilies[] = {"crypto", "stock", "future", "bond"};

bool is_one_of(const std::string& t, const char* const (&list)[4]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* n) { return t == n; });
}

int64_t int_of(const J& v) {
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}
std::string text_of(const J& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}
const J& member(const J& row, const char* key) {
  static const J null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// Opaque cursors "{prefix}/{offset}+{tail}": slashes, plus signs and blanks travel percent-encoded.
std::string make_cursor(const std::string& prefix, std::size_t offset) {
  return prefix + "/" + std::to_string(offset) + "+p q";
}
bool parse_cursor(const std::string& cursor, const std::string& prefix, std::size_t& offset) {
  if (cursor.empty()) {
    offset = 0;
    return true;
  }
  std::string head = prefix + "/";
  if (cursor.rfind(head, 0) != 0) return false;
  std::size_t end = cursor.find('+', head.size());
  if (end == std::string::npos || end == head.size()) return false;
  try {
    offset = std::stoull(cursor.substr(head.size(), end - head.size()));
  } catch (...) {
    return false;
  }
  return true;
}

std::string param(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

}  // namespace

// ---- data ----------------------------------------------------------------------------------------------

namespace {

// A UTC time as text in one of the forms the service writes bar and run times in.
enum class TimeForm { Blank, T, LowerT, BlankFraction, TFraction };

std::string time_text(int64_t secs, TimeForm form) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const char* pattern = form == TimeForm::T || form == TimeForm::TFraction ? "%Y-%m-%dT%H:%M:%S"
                        : form == TimeForm::LowerT                         ? "%Y-%m-%dt%H:%M:%S"
                                                                           : "%Y-%m-%d %H:%M:%S";
  std::strftime(buf, sizeof buf, pattern, &tm);
  std::string out = buf;
  if (form == TimeForm::BlankFraction) out += ".500";
  if (form == TimeForm::TFraction) out += ".250000";
  return out;
}

// A symbol basket as the service sends it: a JSON list, or one text of names joined by commas (with
// blanks here and there, which readers trim).
J basket_value(const std::vector<std::string>& names, bool as_text) {
  if (!as_text) return J(names);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i % 2 ? ", " : ",") + names[i];
  return J(text);
}

struct FamilyUniverse {
  std::vector<const char*> run_symbols;  // the symbols of the runs and signals
  std::vector<const char*> exchanges;    // the exchange of each run symbol
  std::vector<double> price_levels;      // a typical price of each run symbol
  std::vector<const char*> basket;       // the wider universe of the model portfolio
};

const FamilyUniverse& universe(int family) {
  static const FamilyUniverse all[] = {
      {{"BTCUSDT", "ETHUSDT", "SOLUSDT"},
       {"binance", "binance", "binance"},
       {37000, 2000, 60},
       {"BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT", "XRPUSDT", "DOGEUSDT", "ADAUSDT", "AVAXUSDT", "LINKUSDT",
        "DOTUSDT", "LTCUSDT", "TRXUSDT"}},
      {{"600000", "000001", "300750"},
       {"sse", "szse", "szse"},
       {7.2, 10.5, 160},
       {"600000", "000001", "300750", "600519", "000858", "601318", "002594", "600036", "000333", "601012",
        "300059", "688981"}},
      {{"rb2405", "au2406", "m2409"},
       {"shfe", "shfe", "dce"},
       {3900, 480, 3300},
       {"rb2405", "au2406", "m2409", "cu2405", "i2409", "ag2406", "sc2406", "TA405", "MA405", "y2409",
        "p2409", "SR409"}},
      {{"110059", "123001", "019666"},
       {"sse", "szse", "sse"},
       {112, 128, 100.5},
       {"110059", "123001", "019666", "113052", "127045", "128136", "110081", "113616", "123107", "019733",
        "118031", "111010"}},
  };
  return all[family];
}

// The moments at which the market of one symbol moved, newest first, as every strategy that trades the
// symbol meets them: when, in which direction the move went, how far (percent, a loss when negative)
// and how long it took to play out, at what price. Made from a stream of their own as far back as the
// runs ask.
class MarketEvents {
 public:
  struct Event {
    int64_t ts_ms;
    int direction;  // -1 long, 1 short
    double move_pct;
    int64_t hold_ms;
    double price;
  };
  MarketEvents(uint64_t seed, int64_t now_ms, double price_level)
      : rng_(seed), next_ms_(now_ms), level_(price_level) {}
  const Event& at(std::size_t i) {
    while (events_.size() <= i) {
      auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
      };
      // The newest lies 4 to 20 hours back, each one before it 14 to 40 hours earlier (to the second).
      const double gap_hours = events_.empty() ? uniform(4, 20) : uniform(14, 40);
      next_ms_ -= static_cast<int64_t>(gap_hours * 3600) * 1000;
      Event e;
      e.ts_ms = next_ms_;
      e.direction = uniform(0, 1) < 0.5 ? -1 : 1;
      // Most moves go the way the signals expected; the wins run further than the losses.
      e.move_pct = uniform(0, 1) < 0.62 ? uniform(0.8, 6.0) : -uniform(0.4, 3.5);
      e.hold_ms = static_cast<int64_t>(uniform(2, 60) * 3600) * 1000;
      e.price = level_ * uniform(0.85, 1.15);
      events_.push_back(e);
    }
    return events_[i];
  }

 private:
  std::mt19937_64 rng_;
  int64_t next_ms_;
  double level_;
  std::vector<Event> events_;
};

}  // namespace

FakeSyncData generate_sync_data(uint64_t seed, const SyncDataOptions& o) {
  std::mt19937_64 rng(seed);
  // Signal details, portfolio and model rows draw from a stream of their own, so that the runs and
  // trades of a seed stay the same whatever is asked of the other tables.
  std::mt19937_64 extra(seed ^ 0x9e3779b97f4a7c15ULL);
  auto uniform_of = [](std::mt19937_64& g, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(g);
  };
  auto uniform = [&](double lo, double hi) { return uniform_of(rng, lo, hi); };
  auto pick_of = [](std::mt19937_64& g, int n) { return std::uniform_int_distribution<int>(0, n - 1)(g); };
  auto pick = [&](int n) { return pick_of(rng, n); };
  auto round_to = [](double v, double scale) { return std::round(v * scale) / scale; };
  auto round2 = [&](double v) { return round_to(v, 100.0); };

  const char* strategies[] = {"macd_cross", "rsi_revert", "bollinger_break", "ema_trend", "kdj_swing"};
  const char* strategies_zh[] = {"MACD金叉", "RSI回归", "布林突破", "EMA趋势", "KDJ摆动"};
  const char* intervals[] = {"1h", "4h", "1d"};
  // Bar times of the older portfolio runs, by family and age: together the families use every form.
  const TimeForm older_forms[] = {TimeForm::T, TimeForm::TFraction, TimeForm::LowerT,
                                  TimeForm::BlankFraction};

  constexpr int64_t kHourMs = 3'600'000;
  constexpr int64_t kDayMs = 24 * kHourMs;
  const int64_t now_secs = o.now_secs;
  const int64_t now_ms = now_secs * 1000;
  FakeSyncData d;
  for (int f = 0; f < 4; ++f) {
    auto& runs = d.run_tables[kRunTables[f]];
    auto& trades = d.trade_tables[kTradeTables[f]];
    auto& signals = d.signal_tables[kSignalTables[f]];
    auto& portfolio = d.signal_tables[std::string("portfolio_backtest_") + kFamilies[f]];
    auto& model = d.signal_tables[std::string("model_signals_") + kFamilies[f]];
    if (f >= o.families) continue;
    const FamilyUniverse& u = universe(f);
    std::vector<MarketEvents> markets;
    for (std::size_t sym = 0; sym < u.run_symbols.size(); ++sym)
      markets.emplace_back(seed * 1'000'003 + static_cast<uint64_t>(f * 16 + static_cast<int>(sym)) + 1,
                           now_ms, u.price_levels[sym]);

    // A run's timing signal as the service lists it, and the runs that signal.
    struct SignalSource {
      std::string key, exchange, symbol, interval;
      int strategy;
      double price_level;
      int64_t end_ms;
      std::vector<J> trades;  // newest first
    };
    std::vector<SignalSource> sources;
    auto signal_of = [&](const SignalSource& src, int64_t entry_ms, int direction, double price,
                         const char* status, int64_t updated_secs) {
      return J{{"cache_key", src.key},
               {"strategy_name", strategies[src.strategy]},
               {"strategy_name_zh", strategies_zh[src.strategy]},
               {"exchange", src.exchange},
               {"symbol", src.symbol},
               {"interval", src.interval},
               {"direction", direction},
               {"entry_ts", entry_ms},
               {"entry_price", price},
               {"status", status},
               {"updated_at", updated_secs}};
    };

    for (int i = 0; i < o.runs_per_table; ++i) {
      // Two strategies are run on every symbol over and over (a grid of intervals and exits), the
      // others now and then: of five runs two are macd_cross, two rsi_revert, one another.
      const int cycle[] = {0, 1, 0, 1, 2 + (i / 5) % 3};
      const int s = cycle[i % 5];
      const auto sym = static_cast<std::size_t>(pick(3));
      std::string symbol = u.run_symbols[sym];
      std::string exchange = u.exchanges[sym];
      const double level = u.price_levels[sym];
      const double price_scale = level < 50 ? 1000.0 : 100.0;
      std::string interval = intervals[pick(3)];
      double tp = round2(uniform(1.5, 5.0));
      double sl = round2(uniform(0.5, 1.5));
      const int64_t start_ms = now_ms - 365 * kDayMs;
      // The newest bar of each run: minutes before the service's present.
      const int64_t end_ms = now_ms - int64_t{o.runs_per_table - i} * 60'000;
      std::string key = std::string(strategies[s]) + "_" + exchange + "_" + symbol + "_" + interval + "_" +
                        std::to_string(tp).substr(0, 4) + "_" + std::to_string(sl).substr(0, 4) + "_" +
                        std::to_string(start_ms) + "_" + std::to_string(end_ms + i);

      // The run's trades: it meets about half of its symbol's moves, newest first, entering up to 20
      // minutes after the move began (so the strategies of one move resonate), now and then against
      // it; each ends at the take-profit or stop-loss when the move reaches it, else on the reverse
      // signal, or is still open when the run's data ends.
      const int total = std::max(0, o.trades_per_run);
      std::vector<J> run_trades;  // newest first
      MarketEvents& market = markets[sym];
      for (std::size_t e = 0; static_cast<int>(run_trades.size()) < total; ++e) {
        const MarketEvents::Event ev = market.at(e);
        const bool meets = uniform(0, 1) < 0.55;
        const bool against = uniform(0, 1) < 0.1;
        const int64_t lag_ms = static_cast<int64_t>(uniform(0, 1200)) * 1000;
        const double noise = uniform(-0.15, 0.15);
        if (!meets || ev.ts_ms + lag_ms >= end_ms - kHourMs) continue;
        const int direction = against ? -ev.direction : ev.direction;
        const double move = (against ? -ev.move_pct : ev.move_pct) + noise;
        const int64_t entry = ev.ts_ms + lag_ms;
        const double entry_price = round_to(ev.price * (1 + noise / 100), price_scale);
        std::string reason;
        double pct;
        int64_t held;
        if (move >= tp) {
          reason = "tp", pct = tp;
          held = std::max<int64_t>(kHourMs, static_cast<int64_t>(ev.hold_ms * tp / move));
        } else if (move <= -sl) {
          reason = "sl", pct = -sl;
          held = std::max<int64_t>(kHourMs, static_cast<int64_t>(ev.hold_ms * sl / -move));
        } else {
          reason = "signal", pct = round2(move);
          held = ev.hold_ms;
        }
        int64_t exit = entry + held;
        if (exit > end_ms) {
          // Still open at the end of the data: valued at the last bar, part of the way.
          reason = "endOfData";
          exit = end_ms;
          pct = round2(move * static_cast<double>(end_ms - entry) / static_cast<double>(ev.hold_ms));
          pct = std::clamp(pct, -sl, tp);
        }
        const double pnl = round_to(pct / 100.0, 10000.0);
        run_trades.push_back(J{{"cache_key", key},
                               {"exchange", exchange},
                               {"interval", interval},
                               {"entry_ts", entry},
                               {"entry_price", entry_price},
                               {"exit_ts", exit},
                               // -1 long, 1 short: a long gains as the price rises, a short as it falls.
                               {"exit_price", round_to(entry_price * (1 - direction * pnl), price_scale)},
                               {"direction", direction},
                               {"pnl_pct", pnl},
                               {"is_win", pnl > 0 ? 1 : 0},
                               {"exit_reason", reason}});
      }

      // The run's figures, from its trades (oldest first).
      int wins = 0, tp_hits = 0, sl_hits = 0, streak_wins = 0, streak_losses = 0, max_wins = 0,
          max_losses = 0;
      double equity = 1.0, peak = 1.0, drawdown = 0.0, gains = 0.0, losses = 0.0, held_secs = 0.0, sum = 0.0,
             sum_sq = 0.0;
      for (auto t = run_trades.rbegin(); t != run_trades.rend(); ++t) {
        const double pnl = (*t)["pnl_pct"].get<double>();
        const std::string reason = (*t)["exit_reason"];
        wins += pnl > 0;
        tp_hits += reason == "tp";
        sl_hits += reason == "sl";
        streak_wins = pnl > 0 ? streak_wins + 1 : 0;
        streak_losses = pnl > 0 ? 0 : streak_losses + 1;
        max_wins = std::max(max_wins, streak_wins);
        max_losses = std::max(max_losses, streak_losses);
        equity *= 1 + pnl;
        peak = std::max(peak, equity);
        drawdown = std::max(drawdown, 1 - equity / peak);
        (pnl > 0 ? gains : losses) += std::abs(pnl);
        held_secs +=
            static_cast<double>((*t)["exit_ts"].get<int64_t>() - (*t)["entry_ts"].get<int64_t>()) / 1000;
        sum += pnl;
        sum_sq += pnl * pnl;
      }
      const double n = total;
      const double mean = total ? sum / n : 0.0;
      const double sd = total > 1 ? std::sqrt(std::max(0.0, sum_sq / n - mean * mean)) : 0.0;
      J run = {{"cache_key", key},
               {"strategy_name", strategies[s]},
               {"strategy_name_zh", strategies_zh[s]},
               {"exchange", exchange},
               {"symbol", symbol},
               {"interval", interval},
               {"tp_pct", tp},
               {"sl_pct", sl},
               {"initial_capital", 10000.0},
               {"total_trades", total},
               {"win_trades", wins},
               {"loss_trades", total - wins},
               {"win_rate", total ? round2(100.0 * wins / total) : 0.0},
               {"total_return_pct", round2(100 * (equity - 1))},
               {"max_drawdown_pct", round2(100 * drawdown)},
               {"sharpe_ratio", sd > 0 ? round2(mean / sd * std::sqrt(n)) : 0.0},
               // Without a losing trade the ratio has no finite value; the service caps it.
               {"profit_factor", losses > 0 ? round2(gains / losses) : 99.99},
               {"max_consecutive_wins", max_wins},
               {"max_consecutive_losses", max_losses},
               {"tp_hits", tp_hits},
               {"sl_hits", sl_hits},
               {"source_kline_max_ts", end_ms},
               {"sltp_kline_max_ts", end_ms},
               {"kline_start_ts", start_ms},
               {"kline_end_ts", end_ms},
               // Created over the last day; pairs of runs share a creation time, so paging also orders by
               // cache key.
               {"created_at", now_secs - 86400 + (i / 2) * 60},
               {"avg_holding_secs", total ? round2(held_secs / n) : 0.0}};
      runs.push_back(run);
      trades.insert(trades.end(), run_trades.rbegin(), run_trades.rend());
      if (i < o.signals_per_table)
        sources.push_back({key, exchange, symbol, interval, s, level, end_ms, std::move(run_trades)});
    }

    // The timing signals of each source run, newest first: every fourth run has one waiting to trigger
    // (no trade yet); then one for each of its trades, "open" when the trade was still open at the end
    // of the data and "closed" with the trade's exit otherwise, where every sixth run has one more that
    // expired untriggered six hours before its newest trade; further back, signals that expired. Each
    // round of the table takes the next signal of every source run.
    std::vector<std::vector<J>> listed(sources.size());
    auto signal_at = [&](std::size_t r, std::size_t round) -> const J& {
      const SignalSource& src = sources[r];
      std::vector<J>& list = listed[r];
      const double price_scale = src.price_level < 50 ? 1000.0 : 100.0;
      auto price_near = [&](double price) {
        return round_to(price * uniform_of(extra, 0.99, 1.01), price_scale);
      };
      auto expired = [&](int64_t entry, double price) {
        return signal_of(src, entry, pick_of(extra, 2) ? 1 : -1, price_near(price), "expired",
                         entry / 1000 + 3600 * (1 + pick_of(extra, 12)));
      };
      while (list.size() <= round) {
        std::size_t k = list.size();
        if (r % 4 == 3) {
          if (k == 0) {
            const int64_t entry = now_ms - (10 + pick_of(extra, 40)) * 60'000;
            list.push_back(signal_of(src, entry, pick_of(extra, 2) ? 1 : -1, price_near(src.price_level),
                                     "pending", entry / 1000 + 60));
            continue;
          }
          --k;
        }
        if (r % 6 == 5 && !src.trades.empty() && k >= 1) {
          if (k == 1) {
            const J& newest = src.trades.front();
            list.push_back(expired(newest["entry_ts"].get<int64_t>() - 6 * kHourMs,
                                   newest["entry_price"].get<double>()));
            continue;
          }
          --k;
        }
        if (k < src.trades.size()) {
          const J& t = src.trades[k];
          const bool open = t["exit_reason"] == "endOfData";
          list.push_back(signal_of(src, t["entry_ts"].get<int64_t>(), t["direction"].get<int>(),
                                   t["entry_price"].get<double>(), open ? "open" : "closed",
                                   (open ? src.end_ms : t["exit_ts"].get<int64_t>()) / 1000 + 60));
          continue;
        }
        // An odd number of minutes off the hour, so that none meets the signal six hours before the
        // newest trade.
        const int64_t oldest = src.trades.empty() ? src.end_ms : src.trades.back()["entry_ts"].get<int64_t>();
        list.push_back(
            expired(oldest - kHourMs * static_cast<int64_t>(1 + k - src.trades.size()) - 17 * 60'000,
                    src.price_level));
      }
      return list[round];
    };
    for (int j = 0; !sources.empty() && j < o.signals_per_table; ++j) {
      const std::size_t r = static_cast<std::size_t>(j) % sources.size();
      signals.push_back(signal_at(r, static_cast<std::size_t>(j) / sources.size()));
    }

    // The model portfolio: daily bars with long and short baskets, one model signal for each bar of the
    // newest backtest run, and the bars of every run. Each run covers `bars_per_table` bars and ends
    // one day after the run before it.
    const int bars = o.bars_per_table;
    const int n_runs = bars > 0 ? std::max(1, o.portfolio_runs) : 0;
    const int64_t first_bar = (now_secs / 86400 - bars - n_runs) * 86400;
    const auto bar_secs = [&](int day) { return first_bar + int64_t{day} * 86400; };
    struct Baskets {
      std::vector<std::string> longs, shorts;
    };
    std::vector<Baskets> baskets;  // by day
    for (int day = 0; day < bars + n_runs - 1; ++day) {
      std::vector<std::string> names(u.basket.begin(), u.basket.end());
      std::shuffle(names.begin(), names.end(), extra);
      const auto n_long = static_cast<std::size_t>(3 + pick_of(extra, 5));   // 3 to 7
      const auto n_short = static_cast<std::size_t>(2 + pick_of(extra, 4));  // 2 to 5
      baskets.push_back(
          {{names.begin(), names.begin() + static_cast<long>(n_long)},
           {names.begin() + static_cast<long>(n_long), names.begin() + static_cast<long>(n_long + n_short)}});
    }
    for (int r = 0; r < n_runs; ++r) {
      const int age = n_runs - 1 - r;  // 0: the newest run
      // The newest run's bars are written as its model signals are, so that both name the same bars.
      const TimeForm form = age == 0 ? TimeForm::Blank : older_forms[(f + age - 1) % 4];
      const int last_day = r + bars - 1;
      const int64_t run_secs = bar_secs(last_day) + 86400 + 8 * 3600 + 30 * 60;
      const std::string run_at = time_text(run_secs, TimeForm::Blank);
      const std::string synced_at = time_text(run_secs + 15 * 60, TimeForm::Blank);
      double equity = 1.0, equity_simple = 1.0;
      for (int day = r; day <= last_day; ++day) {
        const double cost = round_to(uniform_of(extra, 0.0002, 0.0008), 1e6);
        const double bar_pnl = round_to(uniform_of(extra, -0.02, 0.023), 1e6);
        equity *= 1 + bar_pnl;
        equity_simple += bar_pnl;
        const auto& b = baskets[static_cast<std::size_t>(day)];
        portfolio.push_back(J{{"bar_time", time_text(bar_secs(day), form)},
                              {"run_at", run_at},
                              {"long_symbols", basket_value(b.longs, r % 2 == 1)},
                              {"short_symbols", basket_value(b.shorts, r % 2 == 1)},
                              {"gross_pnl", round_to(bar_pnl + cost, 1e6)},
                              {"cost", cost},
                              {"bar_pnl", bar_pnl},
                              {"equity", round_to(equity, 1e8)},
                              {"equity_simple", round_to(equity_simple, 1e8)},
                              {"synced_at", synced_at}});
        if (age == 0)
          model.push_back(J{{"bar_time", time_text(bar_secs(day), TimeForm::Blank)},
                            {"long_symbols", basket_value(b.longs, day % 2 == 0)},
                            {"short_symbols", basket_value(b.shorts, day % 2 == 0)},
                            {"synced_at", synced_at}});
      }
    }
  }
  return d;
}

// ---- service -------------------------------------------------------------------------------------------

struct FakeSyncService::TableIndex {
  std::vector<std::size_t> order;  // row positions in serving order
  // Run tables: the (created_at, cache_key) of each position of `order`, ascending.
  std::vector<std::pair<int64_t, std::string>> run_keys;
  // Trade tables: the row positions of each run, in table order.
  std::unordered_map<std::string, std::vector<std::size_t>> by_run;
  std::vector<std::string> text;  // compact JSON of each row (by row position), written on first use
};

FakeSyncService::FakeSyncService(FakeSyncData data) : data_(std::move(data)) {}
FakeSyncService::~FakeSyncService() = default;

FakeSignalService::RouteInstaller FakeSyncService::installer() {
  return [this](FakeSignalService& service) {
    service.signed_get(R"(/api/client/sync/([A-Za-z0-9_]+))",
                       [this](const httplib::Request& req, httplib::Response& res, const FakeSession&) {
                         handle(req, res);
                       });
  };
}

void FakeSyncService::set_page_cap(int cap) {
  std::lock_guard lk(mu_);
  page_cap_ = cap;
}

void FakeSyncService::set_fulltable_supported(bool supported, int status, std::string code) {
  std::lock_guard lk(mu_);
  fulltable_supported_ = supported;
  refusal_status_ = status;
  refusal_code_ = std::move(code);
}

void FakeSyncService::add_fault(std::string match, SyncFault fault, int times, int skip) {
  std::lock_guard lk(mu_);
  if (fault.kind == SyncFault::Hold) released_ = false;
  faults_.push_back({std::move(match), std::move(fault), times, skip});
}

void FakeSyncService::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void FakeSyncService::release_held() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  held_cv_.notify_all();
}

int FakeSyncService::held_count() const {
  std::lock_guard lk(mu_);
  return held_;
}

void FakeSyncService::drop_indexes() {
  indexes_.clear();
}

FakeSyncService::TableIndex& FakeSyncService::index_of(const std::string& table,
                                                       const std::vector<nlohmann::json>& rows) {
  auto& slot = indexes_[table];
  if (slot) return *slot;
  slot = std::make_unique<TableIndex>();
  TableIndex& ix = *slot;
  ix.text.resize(rows.size());
  ix.order.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ix.order[i] = i;
  // Sorts `order` by a key computed once per row.
  auto sort_by = [&](auto key_of) {
    std::vector<decltype(key_of(std::size_t{0}))> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.push_back(key_of(i));
    std::stable_sort(ix.order.begin(), ix.order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return keys;
  };
  if (is_one_of(table, kRunTables)) {
    auto keys = sort_by([&](std::size_t i) {
      return std::make_pair(int_of(member(rows[i], "created_at")), text_of(member(rows[i], "cache_key")));
    });
    ix.run_keys.reserve(rows.size());
    for (std::size_t i : ix.order) ix.run_keys.push_back(std::move(keys[i]));
  } else if (is_one_of(table, kTradeTables)) {
    sort_by([&](std::size_t i) {
      return std::make_tuple(text_of(member(rows[i], "cache_key")), int_of(member(rows[i], "entry_ts")),
                             int_of(member(rows[i], "direction")));
    });
    for (std::size_t i = 0; i < rows.size(); ++i)
      ix.by_run[text_of(member(rows[i], "cache_key"))].push_back(i);
  }
  return ix;
}

FakeSyncService::Page FakeSyncService::page_for(const std::string& table,
                                                const std::map<std::string, std::string>& params) {
  auto refuse = [](int status, const std::string& code) {
    Page p;
    p.status = status;
    p.error_code = code;
    return p;
  };
  std::size_t limit = 0;
  try {
    limit = std::stoull(param(params, "limit"));
  } catch (...) {
    return refuse(400, "BAD_LIMIT");
  }
  const std::size_t n = std::min<std::size_t>(limit, static_cast<std::size_t>(page_cap_));
  // `positions[offset, offset + n)` of the index, with the cursor of what follows.
  auto page_of = [&](const std::vector<nlohmann::json>& rows, TableIndex& ix,
                     const std::vector<std::size_t>& positions, std::size_t offset,
                     const std::string& prefix) {
    Page p;
    const std::size_t end = std::min(positions.size(), offset + n);
    for (std::size_t k = std::min(offset, positions.size()); k < end; ++k) {
      const std::size_t i = positions[k];
      if (ix.text[i].empty()) ix.text[i] = rows[i].dump();
      p.rows.push_back(&ix.text[i]);
    }
    p.has_more = end < positions.size();
    p.next_cursor = p.has_more ? make_cursor(prefix, end) : std::string();
    return p;
  };

  if (is_one_of(table, kRunTables)) {
    const auto& rows = data_.run_tables[table];
    TableIndex& ix = index_of(table, rows);
    int64_t since = 0;
    try {
      since = std::stoll(param(params, "since"));
    } catch (...) {
      return refuse(400, "BAD_SINCE");
    }
    const auto after = std::make_pair(since, param(params, "after_key"));
    const std::size_t offset = static_cast<std::size_t>(
        std::upper_bound(ix.run_keys.begin(), ix.run_keys.end(), after) - ix.run_keys.begin());
    Page p = page_of(rows, ix, ix.order, offset, "runs");
    p.next_cursor.reset();  // run pages carry no cursor
    return p;
  }
  if (is_one_of(table, kTradeTables)) {
    const auto& rows = data_.trade_tables[table];
    TableIndex& ix = index_of(table, rows);
    std::size_t offset = 0;
    auto key = params.find("cache_key");
    if (key != params.end()) {
      if (!parse_cursor(param(params, "cursor"), "run", offset)) return refuse(400, "BAD_CURSOR");
      static const std::vector<std::size_t> none;
      auto run = ix.by_run.find(key->second);
      return page_of(rows, ix, run == ix.by_run.end() ? none : run->second, offset, "run");
    }
    if (!fulltable_supported_) return refuse(refusal_status_, refusal_code_);
    if (!parse_cursor(param(params, "cursor"), "all", offset)) return refuse(400, "BAD_CURSOR");
    return page_of(rows, ix, ix.order, offset, "all");
  }
  auto it = data_.signal_tables.find(table);
  if (it == data_.signal_tables.end()) return refuse(404, "INVALID_TABLE");
  TableIndex& ix = index_of(table, it->second);
  std::size_t offset = 0;
  if (!parse_cursor(param(params, "cursor"), "sig", offset)) return refuse(400, "BAD_CURSOR");
  return page_of(it->second, ix, ix.order, offset, "sig");
}

std::string FakeSyncService::page_text(const Page& page) {
  if (page.status != 200) return J{{"error", page.error_code}}.dump();
  // The members in ascending order, as a JSON object of the service would list them.
  std::size_t size = 64;
  for (const std::string* r : page.rows) size += r->size() + 1;
  std::string out;
  out.reserve(size);
  out += R"({"has_more":)";
  out += page.has_more ? "true" : "false";
  if (page.next_cursor) {
    out += R"(,"next_cursor":)";
    out += J(*page.next_cursor).dump();
  }
  out += R"(,"rows":[)";
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    if (i) out += ',';
    out += *page.rows[i];
  }
  out += "]}";
  return out;
}

void FakeSyncService::handle(const httplib::Request& req, httplib::Response& res) {
  std::map<std::string, std::string> params;
  for (const auto& [k, v] : req.params) params[k] = v;
  std::optional<SyncFault> fault;
  std::string body;
  int status = 200;
  {
    std::unique_lock lk(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (req.target.find(it->match) == std::string::npos) continue;
      if (it->skip > 0) {
        --it->skip;
        break;
      }
      fault = it->fault;
      if (--it->times <= 0) faults_.erase(it);
      break;
    }
    if (fault && fault->kind == SyncFault::Hold) {
      ++held_;
      held_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return released_; });
      --held_;
    }
    Page page = page_for(req.matches[1], params);
    if (fault && fault->kind == SyncFault::RepeatCursor && page.status == 200) {
      page.has_more = true;
      page.next_cursor = fault->cursor;
    }
    status = page.status;
    body = page_text(page);  // while the rows' texts cannot change
  }
  if (fault && fault->kind == SyncFault::Slow)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(fault->delay_ms, 5000)));
  if (fault) {
    switch (fault->kind) {
      case SyncFault::Status:
        res.status = fault->status;
        res.set_content(
            fault->error_code.empty() ? std::string("{}") : J{{"error", fault->error_code}}.dump(),
            "application/json");
        return;
      case SyncFault::BadJson:
        res.status = 200;
        res.set_content("<html>maintenance</html>", "text/html");
        return;
      case SyncFault::MissingRows:
        res.status = 200;
        res.set_content(R"({"has_more":false})", "application/json");
        return;
      case SyncFault::Reset:
        res.status = 200;
        res.set_content_provider(1000, "application/json",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      default:
        break;
    }
  }
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", "application/json");
}

}  // namespace corvane::peers
