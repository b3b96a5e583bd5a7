// Combo orders of paper trading: candidates, clusters, representative, label, opening and settlement.

#include <gtest/gtest.h>

#include "paper/paper_fixture.hpp"
#include "services/paper/paper_refresh.hpp"
#include "utils/log.hpp"

namespace corvane {
namespace {

using namespace paper_test;

// One minute in milliseconds, the unit of the entry and exit times below.
constexpr int64_t kMin = 60'000;

// Builds a signal without a database. With no key given, one is made from the strategy and symbol
// with take-profit 1 and stop-loss 1, so such signals tie in rank unless a test passes its own
// key.
SignalRow sig(std::string strategy, int64_t entry, std::string key = "", std::string symbol = "S",
              int64_t direction = -1) {
  SignalRow s;
  s.strategy_name = std::move(strategy);
  s.entry_ts = entry;
  // This has to come before the next line, which moves symbol away. The strategy is read back from
  // the row because its parameter has already been moved.
  s.cache_key = key.empty() ? *s.strategy_name + "_EX_" + symbol + "_1h_1_1_0_0" : key;
  s.symbol = std::move(symbol);
  s.direction = direction;
  return s;
}

// Reduces clusters to the entry times of their members so that a whole grouping can be compared at
// once. Each member must have an entry time, as it is dereferenced unchecked.
std::vector<std::vector<int64_t>> cluster_entries(const std::vector<ComboCluster>& clusters) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& c : clusters) {
    std::vector<int64_t> e;
    for (const auto& m : c.members) e.push_back(*m.entry_ts);
    out.push_back(e);
  }
  return out;
}

TEST(ComboClusters, WindowEdgesAndAnchoring) {
  // The window includes its end: a signal exactly 30 minutes (1,800,000 ms) after the first one
  // joins, and one a millisecond later does not.
  EXPECT_EQ(cluster_entries(cluster_combo_signals({sig("A", 0), sig("B", 1'800'000)}, kComboWindowMs)).size(),
            1u);
  EXPECT_TRUE(cluster_combo_signals({sig("A", 0), sig("B", 1'800'001)}, kComboWindowMs).empty());
  // The window is measured from the first signal of a cluster, not from the previous one. The
  // signal at 31 is two minutes after the one at 29 but 31 after the start, so it begins a new
  // cluster, which reaches to 61 and takes in 59. Chaining by gaps would have joined all four.
  auto c = cluster_combo_signals({sig("A", 0), sig("B", 29 * kMin), sig("A", 31 * kMin), sig("B", 59 * kMin)},
                                 kComboWindowMs);
  EXPECT_EQ(cluster_entries(c), (std::vector<std::vector<int64_t>>{{0, 29 * kMin}, {31 * kMin, 59 * kMin}}));
  // One strategy alone yields nothing; no symbol or direction is dropped.
  EXPECT_TRUE(cluster_combo_signals({sig("A", 0), sig("A", 1)}, kComboWindowMs).empty());
  SignalRow no_symbol = sig("B", 1);
  no_symbol.symbol.reset();
  EXPECT_TRUE(cluster_combo_signals({sig("A", 0), no_symbol}, kComboWindowMs).empty());
  // Window arithmetic saturates at the end of the time range.
  auto far = cluster_combo_signals({sig("A", INT64_MAX - 5), sig("B", INT64_MAX)}, kComboWindowMs);
  EXPECT_EQ(far.size(), 1u);
}

TEST(ComboClusters, KeepsTheBestRankedSignalOfAStrategy) {
  // take-profit / stop-loss 2 / 1 and 1 / 3: the 1 / 3 one is kept
  auto c = cluster_combo_signals(
      {sig("A", 0, "A_EX_S_1h_2_1_0_0"), sig("A", 10, "A_EX_S_1h_1_3_0_0"), sig("B", 20)}, kComboWindowMs);
  ASSERT_EQ(c.size(), 1u);
  // The smaller take-profit decides, even though the kept signal came later and has the larger
  // stop-loss.
  EXPECT_EQ(c[0].members[0].cache_key, "A_EX_S_1h_1_3_0_0");
  EXPECT_EQ(c[0].members[1].strategy_name, "B");
  EXPECT_EQ(c[0].symbol, "S");
  EXPECT_EQ(c[0].direction, -1);
  // equal numbers: the earlier one is kept
  c = cluster_combo_signals(
      {sig("A", 5, "A_EX_S_1h_1_1_0_0"), sig("A", 3, "A_x_EX_S_1h_1_1_0_0"), sig("B", 20)}, kComboWindowMs);
  EXPECT_EQ(c[0].members[0].entry_ts, 3);
  // a key that gives no take-profit ranks after any readable finite one
  SignalRow short_key = sig("A", 0, "A_S_1");
  // The short key also has the earlier entry time, so the time cannot make up for the missing
  // take-profit, not even against 1e300. Checking both directions shows that the ranking does not
  // call each one better than the other.
  EXPECT_FALSE(combo_signal_ranks_before(short_key, sig("A", 9, "A_EX_S_1h_1e300_1_0_0")));
  EXPECT_TRUE(combo_signal_ranks_before(sig("A", 9, "A_EX_S_1h_1e300_1_0_0"), short_key));
}

TEST(ComboHelpers, TpSlAndLabels) {
  // Counted from the end of the key, take-profit is the fourth field and stop-loss the third.
  // Underscores in the strategy name therefore do no harm, and the last two fields need not be
  // numbers.
  EXPECT_EQ(parse_tp_sl("a_b_EX_SYM_1h_2_1.5_0_0"), std::make_pair(2.0, 1.5));
  EXPECT_EQ(parse_tp_sl("a_EX_SYM_1h_-.5_+5._x_y"), std::make_pair(-0.5, 5.0));
  // With one field fewer, the fourth from the end is "1h", which is not a number, so there is no
  // result.
  EXPECT_FALSE(parse_tp_sl("s_EX_SYM_1h_2_1_0"));
  EXPECT_FALSE(parse_tp_sl("s_EX_SYM_1h_2_x_0_0"));
  // Plain decimal forms are accepted, including a sign and a leading or trailing dot, but
  // hexadecimal is not.
  EXPECT_FALSE(parse_tp_sl("s_EX_SYM_1h_0x10_1_0_0"));
  // Infinity and NaN are read as values in either letter case, so a caller that ranks by these
  // numbers has to expect them.
  auto inf = parse_tp_sl("s_EX_SYM_1h_INF_nan_0_0");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->first));
  EXPECT_TRUE(std::isnan(inf->second));

  // A is in two lists and X stands alone in one, to show which list wins and how a list of one is
  // treated. Just A has a display name.
  std::vector<ComboFollow> combos = {{"auto", {{"X"}, {"A", "B"}}}, {"pnl", {{"C", "A"}}}};
  DisplayNames names = {{"A", "甲"}};
  // The first list that holds A with at least two members gives the label. B has no display name
  // and appears under its raw name.
  EXPECT_EQ(combo_order_label(combos, names, sig("A", 0)), "甲 + B");
  EXPECT_EQ(combo_order_label(combos, names, sig("X", 0)), "X");
  // A strategy that is in no list is labelled with its own name.
  EXPECT_EQ(combo_order_label(combos, names, sig("Z", 0)), "Z");
  SignalRow nameless = sig("A", 0);
  nameless.strategy_name.reset();
  EXPECT_EQ(combo_order_label(combos, names, nameless), std::nullopt);

  EXPECT_EQ(find_followed_combo(std::string("X"), combos), std::nullopt);  // a list of one never counts
  EXPECT_EQ(find_followed_combo(std::string("A"), combos), (std::vector<std::string>{"A", "B"}));
  // The list comes back in its stored order, not sorted, and the label follows that order.
  EXPECT_EQ(find_followed_combo(std::string("C"), combos), (std::vector<std::string>{"C", "A"}));
  // The first argument is the followed group and the second the strategies present. Extra
  // strategies do no harm, but a group of one does not count as covered even when its strategy is
  // there.
  EXPECT_FALSE(combo_group_covered({"A"}, {"A"}));
  EXPECT_TRUE(combo_group_covered({"A", "B"}, {"A", "B", "C"}));
  // X, A, B and C: the list of one is included here, and A is counted once although two lists name
  // it.
  EXPECT_EQ(collect_followed_combo_strategies(combos).size(), 4u);
}

// A paper environment in which the module "coin" already follows the combo a + b. The base is
// constructed before the follow list is written.
struct ComboEnv : PaperEnv {
  ComboEnv() { write_auto_combo_follow("coin", {{"a", "b"}}); }
  // The combo orders of the module.
  std::vector<OrderRow> combos() {
    std::vector<OrderRow> out;
    for (auto& o : orders())
      if (o.source == "combo") out.push_back(o);
    return out;
  }
};

TEST(PaperComboOrders, OpenWithLabelAndCloseByTheEarliestLeg) {
  ComboEnv env;
  const int64_t t = kNow - 2 * kHour;
  env.run_signal("coin_signals", "a", "SYM", 2, 1, t, -1, "甲");
  env.run_signal("coin_signals", "b", "SYM", 3, 1, t + kMin);
  // The take-profit of 1 would make c the best-ranked signal, so a mistake in the follow filter
  // would change the representative.
  env.run_signal("coin_signals", "c", "SYM", 1, 1, t + kMin);  // not followed

  log::ScopedCapture cap;
  RefreshOutcome r = refresh_account("coin", env.clock);
  // The pool counts signals, not clusters: two signals stand behind the single order opened below.
  EXPECT_EQ(r.pool_combo, 2u);
  EXPECT_EQ(r.pool_timing, 0u);
  auto combos = env.combos();
  ASSERT_EQ(combos.size(), 1u);
  const std::string key_a = PaperEnv::run_key("a", "SYM", 2, 1);
  EXPECT_EQ(combos[0].cache_key, key_a);  // take-profit 2 ranks before 3
  // The label names the members in the order of the follow list, with the display name where the
  // signal supplied one.
  EXPECT_EQ(combos[0].strategy_name, "甲 + b");
  EXPECT_EQ(combos[0].symbol, "SYM");
  EXPECT_EQ(combos[0].direction, -1);
  EXPECT_EQ(combos[0].entry_ts, t);
  EXPECT_EQ(combos[0].status, "open");
  EXPECT_TRUE(cap.sink().contains(log::Level::Info,
                                  "paper refresh module=coin: COMBO open/upsert key=" + key_a +
                                      " entry_ts=" + std::to_string(t) +
                                      " strategy=甲 + b rep=a (tp_sl_min) cluster_symbol=SYM dir=-1"));
  EXPECT_TRUE(
      cap.sink().contains(log::Level::Info,
                          "paper refresh module=coin: timing_opened=0 combo_clusters=1 combo_opened=1 "
                          "combo_no_group=0 combo_no_rep=0"));
  EXPECT_TRUE(cap.sink().contains(log::Level::Debug, "combo NO mirror trade (orphan suspect) key=" + key_a));

  // Legs: b exits later, a earlier; a leg of another symbol and one outside the window do not count.
  const std::string key_b = PaperEnv::run_key("b", "SYM", 3, 1);
  // The three legs that must not count each exit at t + 1 h, before both real ones, and carry a
  // result of 0.5. If any of them were taken, the checks below would show its exit and result.
  env.trade("coin_trades", key_b, t + kMin, -1, t + 5 * kHour, 90.0, 0.02, "tp");
  env.trade("coin_trades", key_a, t, -1, t + 3 * kHour, 95.0, -0.01, "sl");
  env.trade("coin_trades", PaperEnv::run_key("a", "OTHER", 2, 1), t, -1, t + kHour, 1.0, 0.5, "tp");
  env.trade("coin_trades", PaperEnv::run_key("b", "SYM", 1, 1), t - 1, -1, t + kHour, 1.0, 0.5, "tp");
  env.trade("coin_trades", PaperEnv::run_key("b", "SYM", 2, 2), t, 1, t + kHour, 1.0, 0.5,
            "tp");  // other direction
  log::ScopedCapture cap2;
  refresh_account("coin", env.clock);
  combos = env.combos();
  ASSERT_EQ(combos.size(), 1u);
  EXPECT_EQ(combos[0].status, "closed");
  // The first leg to exit settles the whole order, here a with a loss, although b later gains. The
  // exit lies an hour past the clock's time, which does not hold the settlement back.
  EXPECT_EQ(combos[0].exit_ts, t + 3 * kHour);
  EXPECT_EQ(combos[0].exit_price, 95.0);
  EXPECT_EQ(combos[0].pnl_pct, -0.01);
  EXPECT_EQ(combos[0].exit_reason, "sl");
  EXPECT_TRUE(cap2.sink().contains(log::Level::Debug,
                                   "paper refresh coin: close combo (any-leg) key=" + key_a +
                                       " entry_ts=" + std::to_string(t) + " reason=sl pnl=-0.0100"));

  // Refreshing again leaves the one closed order.
  refresh_account("coin", env.clock);
  // The signals are still there and form the same cluster again, so this shows that a closed order
  // is neither reopened nor doubled.
  EXPECT_EQ(env.combos().size(), 1u);
}

TEST(PaperComboOrders, LegsAtTheWindowEdgeAndEndOfData) {
  ComboEnv env;
  const int64_t t = kNow - 2 * kHour;
  env.run_signal("coin_signals", "a", "SYM", 2, 1, t);
  env.run_signal("coin_signals", "b", "SYM", 3, 1, t + kMin);
  const std::string key_a = PaperEnv::run_key("a", "SYM", 2, 1);
  // Only legs that are still open at the end of the data: the order stays open.
  env.trade("coin_trades", key_a, t, -1, t + kHour, 1.0, 0.1, "endOfData");
  log::ScopedCapture cap;
  refresh_account("coin", env.clock);
  EXPECT_EQ(env.combos()[0].status, "open");
  EXPECT_TRUE(cap.sink().contains(log::Level::Debug,
                                  "paper refresh coin: combo still open (legs endOfData) key=" + key_a +
                                      " entry_ts=" + std::to_string(t)));
  EXPECT_TRUE(cap.sink().contains(log::Level::Info, "closed=0 endOfData=1 no_mirror_trade=0"));

  // A leg entering exactly 30 minutes after the order, of a strategy whose name begins "a_" in another
  // letter case, closes it (LIKE matches ASCII letters in either case).
  env.trade("coin_trades", PaperEnv::run_key("A_x", "SYM", 5, 5), t + kComboWindowMs, -1, t + 2 * kHour, 2.0,
            0.3, std::nullopt);
  refresh_account("coin", env.clock);
  auto c = env.combos()[0];
  EXPECT_EQ(c.status, "closed");
  // The endOfData trade exits an hour earlier with 0.1 but is passed over, so the result comes
  // from the later leg. Its missing exit reason is carried over as missing.
  EXPECT_EQ(c.pnl_pct, 0.3);
  EXPECT_EQ(c.exit_reason, std::nullopt);
}

TEST(PaperComboOrders, MemberNamesAreMatchedLiterally) {
  PaperEnv env;
  write_auto_combo_follow("coin", {{"a_b%", "z"}});
  const int64_t t = kNow - kHour;
  const std::string key = PaperEnv::run_key("a_b%", "SYM", 1, 1);
  // The order is stored directly, with no signals behind it, so the refreshes below test
  // settlement alone.
  env.add_order("coin", "combo", key, t, "open", {}, {}, {}, "SYM", -1);
  // "axb" would match a LIKE pattern with unescaped "_"; "a_b%x" would match an unescaped "%".
  env.trade("coin_trades", PaperEnv::run_key("axb%", "SYM", 1, 1), t, -1, t + 1, 1.0, 0.5, "tp");
  env.trade("coin_trades", PaperEnv::run_key("a_b%x", "SYM", 1, 1), t, -1, t + 1, 1.0, 0.5, "tp");
  refresh_account("coin", env.clock);
  EXPECT_EQ(env.orders()[0].status, "open");
  // This name is the member's literal name followed by "_", so it counts as a leg. The two trades
  // above exit a millisecond earlier with 0.5 and are still ignored, which is why 0.25 is
  // expected.
  env.trade("coin_trades", PaperEnv::run_key("a_b%_v2", "SYM", 1, 1), t, -1, t + 2, 1.0, 0.25, "tp");
  refresh_account("coin", env.clock);
  EXPECT_EQ(env.orders()[0].pnl_pct, 0.25);
}

TEST(PaperComboOrders, UnfollowedComboIsSettledByItsOwnKey) {
  PaperEnv env;
  const std::string key = PaperEnv::run_key("a", "SYM", 1, 1);
  // No combo is followed here, so there is no group whose legs could be searched, and settlement
  // falls back to the trade with the order's own key and entry time.
  env.add_order("coin", "combo", key, 100, "open", {}, {}, {}, "SYM", -1);
  // The trade's direction is 1 while the order's is -1. Matching by key and entry time does not
  // compare directions, so it closes the order all the same.
  env.trade("coin_trades", key, 100, 1, 200, 1.0, 0.07, "tp");
  log::ScopedCapture cap;
  refresh_account("coin", env.clock);
  EXPECT_EQ(env.orders()[0].pnl_pct, 0.07);
  EXPECT_TRUE(cap.sink().contains(log::Level::Debug, "paper refresh coin: close combo key=" + key));
}

TEST(PaperComboOrders, RepresentativeMovesAndNeverCollides) {
  ComboEnv env;
  const int64_t t = kNow - kHour;
  // A first refresh opens the order on a's signal.
  env.run_signal("coin_signals", "a", "SYM", 2, 1, t);
  env.run_signal("coin_signals", "b", "SYM", 3, 1, t);
  refresh_account("coin", env.clock);
  ASSERT_EQ(env.combos().size(), 1u);
  EXPECT_EQ(env.combos()[0].cache_key, PaperEnv::run_key("a", "SYM", 2, 1));

  // A better-ranked signal of b at the same time takes the order over.
  env.run_signal("coin_signals", "b", "SYM", 1, 1, t);
  // Moving the clock by one second makes the rewrite visible: updated_at is kept in seconds and
  // has to grow by one.
  env.clock.advance_ms(1000);
  refresh_account("coin", env.clock);
  auto combos = env.combos();
  ASSERT_EQ(combos.size(), 1u);
  // Take-profit 1 beats a's 2, so the existing row changes its key instead of a second order being
  // opened. The label depends on the follow list and stays the same.
  EXPECT_EQ(combos[0].cache_key, PaperEnv::run_key("b", "SYM", 1, 1));
  EXPECT_EQ(combos[0].strategy_name, "a + b");
  EXPECT_EQ(combos[0].updated_at, (kNow + 1000) / 1000);

  // A closed order already holds the key and time of a new representative: the refresh keeps working.
  env.add_order("coin", "combo", PaperEnv::run_key("a", "SYM", 0.5, 1), t, "closed", t + 1, 0.1, "tp", "SYM",
                -1);
  env.run_signal("coin_signals", "a", "SYM", 0.5, 1, t);
  EXPECT_NO_THROW(refresh_account("coin", env.clock));
  // The second run starts from what the first one left behind, so the conflict must stay harmless
  // on repeated refreshes too.
  EXPECT_NO_THROW(refresh_account("coin", env.clock));
  combos = env.combos();
  ASSERT_EQ(combos.size(), 2u);
  // The open order keeps its former key, and the count of two shows that no third order was added.
  EXPECT_EQ(combos[0].cache_key, PaperEnv::run_key("b", "SYM", 1, 1));
  EXPECT_EQ(combos[0].status, "open");
}

TEST(PaperComboOrders, CandidatesAndGroups) {
  ComboEnv env;
  // Thirty hours back is outside the 24 hours that the pool counts cover.
  const int64_t old = kNow - 30 * kHour;
  // Old candidates still cluster and open, without counting in the pool.
  env.run_signal("coin_signals", "a", "SYM", 2, 1, old);
  env.run_signal("coin_signals", "b", "SYM", 3, 1, old);
  // A followed timing run is never a combo candidate.
  env.run_signal("coin_signals", "a", "T", 2, 1, kNow);
  env.run_signal("coin_signals", "b", "T", 2, 1, kNow);
  // Following b's run on T takes it out of the combo candidates. That leaves a alone on T, and one
  // strategy makes no cluster.
  upsert_follow_pref("coin", "timing", PaperEnv::run_key("b", "T", 2, 1), true);
  log::ScopedCapture cap;
  RefreshOutcome r = refresh_account("coin", env.clock);
  // This is a on T. Its counterpart b is counted under timing, and the two old signals are not
  // counted at all.
  EXPECT_EQ(r.pool_combo, 1u);
  EXPECT_EQ(r.pool_timing, 1u);
  auto combos = env.combos();
  ASSERT_EQ(combos.size(), 1u);
  EXPECT_EQ(combos[0].symbol, "SYM");
  EXPECT_TRUE(cap.sink().contains(log::Level::Info, "combo_clusters=1 combo_opened=1"));

  // With every timing signal followed there are no combo candidates at all.
  upsert_follow_pref("coin", "timing", "*", true);
  RefreshOutcome all = refresh_account("coin", env.clock);
  EXPECT_EQ(all.pool_combo, 0u);
  // Losing all candidates does not remove the order that was opened earlier.
  EXPECT_EQ(env.combos().size(), 1u);
}

TEST(PaperComboOrders, ClusterWithoutCoveredGroup) {
  PaperEnv env;
  // Two of the three members are enough to form a cluster but not to cover the group, so the
  // cluster is counted and logged while no order is opened.
  write_auto_combo_follow("coin", {{"a", "b", "c"}});
  env.run_signal("coin_signals", "a", "SYM", 2, 1, kNow);
  env.run_signal("coin_signals", "b", "SYM", 2, 1, kNow);
  log::ScopedCapture cap;
  refresh_account("coin", env.clock);
  EXPECT_TRUE(env.orders().empty());
  EXPECT_TRUE(cap.sink().contains(log::Level::Info, "combo_clusters=1 combo_opened=0 combo_no_group=1"));
  EXPECT_TRUE(cap.sink().contains(
      log::Level::Debug, "paper refresh coin: combo cluster no covered follow-group symbol=SYM dir=-1 "));
}

TEST(PaperComboOrders, CbFilterAppliesToCandidates) {
  PaperEnv env;
  write_auto_combo_follow("cb", {{"a", "b"}});
  env.run_signal("bond_signals", "a", "110001", 2, 1, kNow);
  env.run_signal("bond_signals", "b", "110001", 2, 1, kNow);
  env.run_signal("bond_signals", "a", "600001", 2, 1, kNow);
  env.run_signal("bond_signals", "b", "600001", 2, 1, kNow);
  RefreshOutcome r = refresh_account("cb", env.clock);
  // Four signals were stored, but the filter drops both for 600001 before the pool is counted, so
  // they can neither cluster nor open an order.
  EXPECT_EQ(r.pool_combo, 2u);
  auto o = env.orders("cb");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].symbol, "110001");
}

}  // namespace
}  // namespace corvane
