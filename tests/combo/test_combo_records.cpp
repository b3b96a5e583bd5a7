// Run cache keys, the module table map and the JSON forms of the combo records.

#include <gtest/gtest.h>

#include <limits>

#include "services/combo/combo_records.hpp"
#include "utils/error.hpp"

using namespace corvane;

namespace {

// Pins down the text forms of the combo records: how a run key splits into strategy and symbol,
// which tables a module name leads to, and what JSON is written and read. The tests are
// independent, with no database and no shared state; each feeds literal input to one function and
// compares the answer with a literal. The strict JSON texts matter because a stored result has to
// read back, so a changed field order, default or number form shows up here first.
struct KeyCase {
  const char* key;
  const char* strategy;  // nullptr: not a run key
  // Compared only when strategy is set, so refused keys leave it null too.
  const char* symbol;
};

TEST(ParseCacheKey, Table) {
  // A key is read from its right end: the last seven parts are fixed and the rest, underscores
  // included, is the strategy. "alpha_beta_EX_SYM_1h_2_1_0_0" has nine parts, so two are left for
  // "alpha_beta". The last four must be whole decimal numbers; exponents, signs, a bare leading or
  // trailing dot and inf or nan in either case pass, while hex, blanks and commas do not.
  const KeyCase cases[] = {
      {"alpha_beta_EX_SYM_1h_2_1_0_0", "alpha_beta", "SYM"},
      {"s_EX_SYM_1h_2_1_0", nullptr, nullptr},  // seven parts
      {"s_EX_SYM_1h_2_x_0_0", nullptr, nullptr},
      {"_EX_SYM_1h_2_1_0_0", nullptr, nullptr},  // empty strategy name
      {"s_EX_SYM_1h_1_1_1_1", "s", "SYM"},       // exactly eight parts
      {"a__b_EX_SYM_1h_1_1_1_1", "a__b", "SYM"},
      {"s_EX_SYM_1h_1e3_-2.5_inf_NaN", "s", "SYM"},
      {"s_EX_SYM_1h_+.5_5._INFINITY_-1E+7", "s", "SYM"},
      {"s_EX_SYM_1h_1,5_1_1_1", nullptr, nullptr},
      {"s_EX_SYM_1h_0x10_1_1_1", nullptr, nullptr},
      {"s_EX_SYM_1h_1 _1_1_1", nullptr, nullptr},
      {"s_EX_SYM_1h__1_1_1", nullptr, nullptr},  // empty numeric part
      {"s_EX_SYM_1h_1_1_1_", nullptr, nullptr},  // trailing "_": empty last part
      {"s_EX__1h_1_1_1_1", nullptr, nullptr},    // empty symbol
      {"s_EX_SYM_1h_._1_1_1", nullptr, nullptr},
      {"s_EX_SYM_1h_1e_1_1_1", nullptr, nullptr},
      {"s_EX_SYM_1h_1.2.3_1_1_1", nullptr, nullptr},
      {"s_EX_SYM_1h_infx_1_1_1", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_cache_key(c.key);
    if (!c.strategy) {
      EXPECT_FALSE(got.has_value()) << c.key;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the optional, which is
      // undefined when it is empty.
      ASSERT_TRUE(got.has_value()) << c.key;
      EXPECT_EQ(got->first, c.strategy) << c.key;
      EXPECT_EQ(got->second, c.symbol) << c.key;
    }
  }
}

// "cb" and "bond" lead to the same pair of tables, and "agu" and "futures" to tables with another
// prefix, so a table name cannot be built from the module name.
TEST(ComboTables, ModuleMap) {
  struct Case {
    const char* module;
    const char* trades;
    const char* runs;
  } cases[] = {{"coin", "coin_trades", "coin_runs"},
               {"agu", "stock_trades", "stock_runs"},
               {"futures", "future_trades", "future_runs"},
               {"bond", "bond_trades", "bond_runs"},
               {"cb", "bond_trades", "bond_runs"}};
  for (const auto& c : cases) {
    auto t = combo_tables_for_module(c.module);
    EXPECT_EQ(t.trades, c.trades);
    EXPECT_EQ(t.runs, c.runs);
  }
  // Names match exactly: case counts, a trailing blank is not trimmed, and "stock" is a table
  // prefix but no module.
  for (const char* bad : {"Coin", "stock", "", "bond "}) {
    try {
      combo_tables_for_module(bad);
      // Reached only when nothing was thrown; FAIL leaves the test at once, so the remaining names
      // go unchecked.
      FAIL() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "INVALID_MODULE");
      EXPECT_EQ(e.message, std::string("未知模块: ") + bad);
    }
  }
}

TEST(ComboJson, WritesCompactFormWithNulls) {
  ComboComputeResult r;
  r.stats = ComboStats{1, 1, 1.0, 0.5, 0.5, std::nullopt, std::nullopt};
  // The values are simply given, not computed: this test covers writing alone. The direction is
  // negative to show that it is written as a signed number.
  r.orders.push_back(ComboOrder{"BTC", -1, 1000, {{"a", 900, 2.0}, {"b", 1000, 0.5}}, 0.5});
  EXPECT_EQ(
      json::to_string(r),
      R"({"stats":{"total_orders":1,"win_count":1,"win_rate":1.0,"avg_pnl_pct":0.5,"total_pnl_pct":0.5,)"
      R"("profit_factor":null,"sharpe":null},"orders":[{"symbol":"BTC","direction":-1,"window_ts":1000,)"
      R"("members":[{"strategy_name":"a","entry_ts":900,"pnl_pct":2.0},{"strategy_name":"b","entry_ts":1000,)"
      R"("pnl_pct":0.5}],"combo_pnl_pct":0.5}]})");
  // JSON has no infinity or NaN, so both are written as null, even in total_pnl_pct, which is not
  // optional. A NaN sharpe therefore looks the same as an absent one.
  ComboStats inf;
  inf.total_pnl_pct = std::numeric_limits<double>::infinity();
  inf.sharpe = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::to_string(inf),
            R"({"total_orders":0,"win_count":0,"win_rate":0.0,"avg_pnl_pct":0.0,"total_pnl_pct":null,)"
            R"("profit_factor":null,"sharpe":null})");
}

TEST(ComboJson, ReadsStats) {
  // Keys may come in another order, an unknown key is skipped with its nested value, and the whole
  // number 1 is accepted for a double. The missing sharpe becomes an empty optional.
  auto s = json::from_str<ComboStats>(
      R"({"win_count":2,"total_orders":3,"extra":[1,{"x":2}],"win_rate":1,"avg_pnl_pct":0.1,"total_pnl_pct":0.3,"profit_factor":2})");
  EXPECT_EQ(s.total_orders, 3u);
  EXPECT_EQ(s.win_rate, 1.0);
  EXPECT_EQ(s.profit_factor, 2.0);
  EXPECT_FALSE(s.sharpe.has_value());
  // The array form holds the values in field order.
  auto a = json::from_str<ComboStats>("[1,0,0.0,-0.5,-0.5,0.0,null]");
  EXPECT_EQ(a.total_orders, 1u);
  EXPECT_EQ(a.profit_factor, 0.0);

  // Each text breaks one rule and is otherwise readable: a required field is missing, a count is
  // negative or fractional, a key comes twice, or a number is given as a string or as null.
  const char* unreadable[] = {
      R"({"total_orders":1,"win_count":0,"avg_pnl_pct":0,"total_pnl_pct":0})",                 // no win_rate
      R"({"total_orders":-1,"win_count":0,"win_rate":0,"avg_pnl_pct":0,"total_pnl_pct":0})",   // negative
      R"({"total_orders":1.5,"win_count":0,"win_rate":0,"avg_pnl_pct":0,"total_pnl_pct":0})",  // fraction
      R"({"total_orders":1,"total_orders":1,"win_count":0,"win_rate":0,"avg_pnl_pct":0,"total_pnl_pct":0})",
      R"({"total_orders":1,"win_count":0,"win_rate":"0","avg_pnl_pct":0,"total_pnl_pct":0})",
      R"({"total_orders":1,"win_count":0,"win_rate":null,"avg_pnl_pct":0,"total_pnl_pct":0})",
  };
  for (const char* text : unreadable) EXPECT_THROW(json::from_str<ComboStats>(text), json::Error) << text;
}

TEST(ComboJson, AutoResultReadingDefaults) {
  const std::string stats =
      R"({"total_orders":0,"win_count":0,"win_rate":0,"avg_pnl_pct":0,"total_pnl_pct":0})";
  // No "recommended"; an entry without "stats_recent".
  auto r = json::from_str<ComboAutoResult>(R"({"top_sharpe":[],"top_pnl":[{"strategies":["a","b"],"stats":)" +
                                           stats + R"(,"orders":[]}]})");
  // Stops the test before top_pnl[0] is read from an empty list.
  ASSERT_EQ(r.top_pnl.size(), 1u);
  EXPECT_TRUE(r.recommended.empty());
  // A missing stats_recent reads as all zeros with both optionals empty, so it cannot be told from
  // a window without orders.
  EXPECT_EQ(r.top_pnl[0].stats_recent, ComboStats{});
  EXPECT_EQ(json::to_string(r.top_pnl[0].stats_recent),
            R"({"total_orders":0,"win_count":0,"win_rate":0.0,"avg_pnl_pct":0.0,"total_pnl_pct":0.0,)"
            R"("profit_factor":null,"sharpe":null})");
  // Array forms: the result may stop after top_sharpe; an entry needs all four values.
  EXPECT_NO_THROW(json::from_str<ComboAutoResult>("[[],[]]"));
  // The entry sits in the third list, so this also covers recommended in array form.
  EXPECT_NO_THROW(json::from_str<ComboAutoResult>(R"([[],[],[[["a"],)" + stats + "," + stats + ",[]]]]"));
  // A missing recommended is fine but a null one is not. Text after the closing brace, a repeated
  // key, an entry array of one or three values and a fourth list in the outer array each refuse
  // the whole text.
  const std::string unreadable[] = {
      "{}",
      R"({"top_pnl":[],"top_sharpe":[]} x)",
      R"({"top_pnl":[],"top_sharpe":[],"top_pnl":[]})",
      R"({"top_pnl":[],"top_sharpe":[],"recommended":null})",
      R"({"top_pnl":[["a"]],"top_sharpe":[]})",
      R"({"top_pnl":[[["a"],)" + stats + "," + stats + R"(]],"top_sharpe":[]})",
      "[[],[],[],[]]",
  };
  for (const auto& text : unreadable)
    EXPECT_THROW(json::from_str<ComboAutoResult>(text), json::Error) << text;
}

TEST(ComboJson, CoverageAndStrategySummary) {
  EXPECT_EQ(json::to_string(ComboCoverage{true, 3, 4, 50, 60, false}),
            R"({"full_sync_done":true,"synced_runs":3,"total_runs":4,"total_trade_rows":50,)"
            R"("expected_trade_rows":60,"scanning":false})");
  // The absent Chinese name and the NaN win rate both come out as null, while the empty symbol
  // stays in the list as "".
  StrategySummary s{"tv_x", std::nullopt, 2, std::numeric_limits<double>::quiet_NaN(), 0, {"A", ""}};
  EXPECT_EQ(json::to_string(s),
            R"({"strategy_name":"tv_x","strategy_name_zh":null,"run_count":2,"avg_win_rate":null,)"
            R"("total_trades":0,"symbols":["A",""]})");
  EXPECT_EQ(json::to_string(ComboAutoProgress{"running", 5, 10}),
            R"({"phase":"running","done":5,"total":10})");
}

}  // namespace
