// The paper account records, their JSON form and the equity simulation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/paper/paper_account.hpp"
#include "utils/json.hpp"

namespace corvane {
namespace {

// Builds one simulation input. The entry time has no default, so every caller states it or passes
// std::nullopt; leaving out the exit time and the result gives an order that has not been settled.
SimOrder order(int64_t id, std::string source, std::string status, std::optional<int64_t> entry,
               std::optional<int64_t> exit = std::nullopt, std::optional<double> pnl = std::nullopt) {
  SimOrder o;
  o.id = id;
  o.source = std::move(source);
  o.status = std::move(status);
  o.entry_ts = entry;
  o.exit_ts = exit;
  o.pnl_pct = pnl;
  return o;
}

// Gives the expected points a vector type. A bare braced list cannot be an operand of EXPECT_EQ,
// and the parentheses of this call keep its commas from splitting the macro arguments.
std::vector<EquityPoint> pts(std::initializer_list<EquityPoint> p) {
  return p;
}

// ---- simulation -----------------------------------------------------------------------------------

TEST(EquitySimulation, WorkedExampleInBothModes) {
  // Orders 1 and 2 open together at t1 and settle together at t2, the moment order 3 opens, so one
  // run covers stake sharing, settlement and reinvestment.
  const int64_t t1 = 1000, t2 = 2000;
  std::vector<SimOrder> orders = {order(1, "timing", "closed", t1, t2, 0.10),
                                  order(2, "timing", "closed", t1, t2, -0.05),
                                  order(3, "timing", "open", t2)};
  // Compound mode splits the current equity among the orders opened together: 10000 / 2 = 5000
  // each. At t2 they settle for +500 and -250, equity becomes 10250, and order 3, opening alone
  // after that, gets all of it.
  EquitySimulation c = simulate_equity(orders, true);
  // There is one point per timestamp, holding the equity after everything at that time is done.
  // Opening an order does not change equity, hence 10000 at t1.
  EXPECT_EQ(c.points, pts({{t1, 10000.0}, {t2, 10250.0}}));
  EXPECT_EQ(c.stakes.at(1), 5000.0);
  EXPECT_EQ(c.stakes.at(2), 5000.0);
  EXPECT_EQ(c.stakes.at(3), 10250.0);
  EXPECT_EQ(c.equity, 10250.0);
  EXPECT_EQ(c.win_count, 1u);
  EXPECT_EQ(c.loss_count, 1u);

  // Simple mode gives each order the fixed 10000 however many open together: +1000 and -500 lead
  // to 10500, and order 3 still gets 10000.
  EquitySimulation s = simulate_equity(orders, false);
  EXPECT_EQ(s.points, pts({{t1, 10000.0}, {t2, 10500.0}}));
  EXPECT_EQ(s.stakes.at(1), 10000.0);
  EXPECT_EQ(s.stakes.at(3), 10000.0);
}

TEST(EquitySimulation, EmptyList) {
  // With no orders the curve has no starting point either, yet the equity reads 10000, so a caller
  // cannot take it from the last point.
  for (bool compound : {false, true}) {
    EquitySimulation s = simulate_equity(std::vector<SimOrder>{}, compound);
    EXPECT_TRUE(s.points.empty());
    EXPECT_TRUE(s.stakes.empty());
    EXPECT_EQ(s.equity, 10000.0);
    EXPECT_EQ(s.win_count + s.loss_count, 0u);
  }
}

TEST(EquitySimulation, SettlementBeforeOpeningAtTheSameMillisecondUsesTheDefaultStake) {
  // Compound: the first order makes equity 20000, so a shared stake would be visible.
  std::vector<SimOrder> orders = {order(1, "timing", "closed", 0, 10, 1.0),
                                  order(2, "combo", "closed", 10, 10, 0.5)};
  for (bool compound : {false, true}) {
    EquitySimulation s = simulate_equity(orders, compound);
    // order 1 settles at 10 with its recorded stake (10000 in both modes: it opened alone at 0)
    // order 2 settles at 10 before it opens: default stake 10000
    EXPECT_EQ(s.equity, 10000.0 + 10000.0 + 5000.0) << compound;
    // The opening at 10 comes after both settlements, so in compound mode it records the full
    // 25000, although the result of order 2 was worked out on 10000.
    EXPECT_EQ(s.stakes.at(2), compound ? 25000.0 : 10000.0);
  }
}

TEST(EquitySimulation, MissingTimestamps) {
  std::vector<SimOrder> orders = {
      order(1, "timing", "closed", std::nullopt, 50, 0.1),  // settled with the default stake
      order(2, "timing", "closed", 10, std::nullopt, 0.5),  // opened, never settled
      order(3, "model", "open", 20),                        // an ordinary opening
      order(4, "model", "closed", std::nullopt, 30, 0.5),   // nothing at all
  };
  // The curve has points for the openings at 10 and 20 and the settlement at 50, where 10000 * 0.1
  // brings equity to 11000. A closed model order is booked at its entry time, so order 4, which
  // has none, leaves no point at 30.
  EquitySimulation c = simulate_equity(orders, true);
  EXPECT_EQ(c.points, pts({{10, 10000.0}, {20, 10000.0}, {50, 11000.0}}));
  // Order 2 is still holding 10000 when order 3 opens. Open stakes are not deducted from equity,
  // so order 3 gets the full 10000 as well.
  EXPECT_EQ(c.stakes.at(3), 10000.0);
  EXPECT_FALSE(c.stakes.count(4));
  EXPECT_EQ(c.win_count, 1u);
}

// A settlement with no result or a result of zero still adds its point to the curve but counts
// neither as a win nor as a loss.
TEST(EquitySimulation, SettlementWithoutOrWithZeroPnl) {
  std::vector<SimOrder> orders = {order(1, "timing", "closed", 10, 20),
                                  order(2, "timing", "closed", 10, 30, 0.0)};
  EquitySimulation s = simulate_equity(orders, false);
  EXPECT_EQ(s.points, pts({{10, 10000.0}, {20, 10000.0}, {30, 10000.0}}));
  EXPECT_EQ(s.win_count + s.loss_count, 0u);
}

TEST(EquitySimulation, CompoundGroupsShareOnlyTheSameMillisecond) {
  // The model order is booked first and lifts equity to 12000, so the stakes below differ from the
  // default 10000.
  std::vector<SimOrder> orders = {order(9, "model", "closed", 0, 0, 0.2), order(1, "timing", "open", 5),
                                  order(2, "timing", "open", 5), order(3, "timing", "open", 5),
                                  order(4, "timing", "open", 6)};
  EquitySimulation c = simulate_equity(orders, true);
  // Three orders at 5 share 12000 / 3 = 4000 each. Order 4 opens one millisecond later and gets
  // 12000, undivided and not reduced by the three open stakes.
  EXPECT_EQ(c.stakes.at(1), 4000.0);
  EXPECT_EQ(c.stakes.at(2), 4000.0);
  EXPECT_EQ(c.stakes.at(3), 4000.0);
  EXPECT_EQ(c.stakes.at(4), 12000.0);
}

// Closed model orders with one timestamp are booked one after another instead of sharing the
// equity: the second stake is 10000 + 1000 = 11000, and its gain of 1100 gives 12100. Both
// bookings fall into a single curve point.
TEST(EquitySimulation, ModelBarsCompoundWithinOneTimestamp) {
  std::vector<SimOrder> orders = {order(1, "model", "closed", 7, 7, 0.1),
                                  order(2, "model", "closed", 7, 7, 0.1)};
  EquitySimulation c = simulate_equity(orders, true);
  EXPECT_EQ(c.stakes.at(1), 10000.0);
  EXPECT_EQ(c.stakes.at(2), 11000.0);
  EXPECT_DOUBLE_EQ(c.equity, 12100.0);
  EXPECT_EQ(c.points.size(), 1u);
  EXPECT_EQ(c.win_count, 2u);
  // With the fixed stake each bar earns 1000, so the order of booking does not matter here.
  EquitySimulation s = simulate_equity(orders, false);
  EXPECT_DOUBLE_EQ(s.equity, 12000.0);
  // A losing bar counts as a loss.
  EXPECT_EQ(simulate_equity({order(1, "model", "closed", 7, 7, -0.1)}, false).loss_count, 1u);
}

TEST(EquitySimulation, ClosedModelBarIgnoresItsExitTime) {
  // The gain is booked at the entry time 7, and the exit time 99 produces no point of its own.
  EquitySimulation s = simulate_equity({order(1, "model", "closed", 7, 99, 0.1)}, false);
  EXPECT_EQ(s.points, pts({{7, 11000.0}}));
}

// ---- bar times --------------------------------------------------------------------------------------

TEST(BarTime, Pattern) {
  // The text is read as UTC whatever the time zone of the machine, and the result is in
  // milliseconds.
  EXPECT_EQ(parse_bar_time_ms("2024-01-02 03:04:05"), 1704164645000);
  EXPECT_EQ(parse_bar_time_ms("1970-01-01 00:00:00"), 0);
  EXPECT_EQ(parse_bar_time_ms("2024-02-29 23:59:59"), 1709251199000);
  // The accepted form is exact: a "T" separator, a fraction, a zone suffix or a missing time part
  // is refused, and so are a 29 February outside a leap year, month 13 and hour 24.
  for (const char* bad :
       {"2024-01-02T03:04:05", "2024-01-02 03:04:05.5", "2024-01-02 03:04:05Z", "2024-01-02 03:04:05+08:00",
        "2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-01-02", "", "2024-01-02 24:00:00"})
    EXPECT_FALSE(parse_bar_time_ms(bad)) << bad;
}

// ---- JSON form --------------------------------------------------------------------------------------

PaperAccount sample_account() {
  // The JSON tests edit this account by index, so open, closed, the simple curve and warnings must
  // each keep at least one element. Several optional fields stay unset on purpose of coverage: the
  // round trip then also has to carry nulls.
  PaperAccount a;
  a.module = "coin";
  a.summary.equity = 10500.0;
  a.summary.equity_compound = 10250.0;
  a.summary.realized_pnl = 500.0;
  a.summary.followed_combo = 2;
  PaperPosition p;
  p.id = 3;
  p.source = "timing";
  p.strategy_name = "策略";
  p.invest = 10000.0;
  a.open.push_back(p);
  PaperClosedTrade c;
  c.id = 4;
  c.source = "model";
  c.invest = 10000.0;
  c.pnl_pct = -0.02;
  c.pnl_amount = -200.0;
  a.closed.push_back(c);
  a.equity_curves.simple = {{1, 10000.0}};
  a.warnings = {"w"};
  return a;
}

TEST(PaperAccountJson, WritesEveryKeyInOrder) {
  PaperAccount a;
  a.module = "cb";
  a.summary.equity = 10000.0;
  PaperPosition p;
  p.id = 1;
  p.source = "combo";
  p.invest = 10000;
  a.open.push_back(p);
  // The texts are compared whole, so key order and number form both count: floats keep their ".0",
  // counts are plain integers and followed_model is a boolean.
  const std::string summary =
      R"({"equity":10000.0,"equity_compound":0.0,"realized_pnl":0.0,"realized_pnl_compound":0.0,)"
      R"("total_return_pct":0.0,"total_return_pct_compound":0.0,"open_count":0,"closed_count":0,)"
      R"("win_count":0,"loss_count":0,"followed_timing":0,"followed_model":false,"followed_combo":0,)"
      R"("pool_signals_24h":0})";
  // The per-source summaries were not touched, yet each is written in full with zeros. This text
  // differs from the one above just in its equity.
  const std::string zero =
      R"({"equity":0.0,"equity_compound":0.0,"realized_pnl":0.0,"realized_pnl_compound":0.0,)"
      R"("total_return_pct":0.0,"total_return_pct_compound":0.0,"open_count":0,)"
      R"("closed_count":0,"win_count":0,"loss_count":0,"followed_timing":0,)"
      R"("followed_model":false,"followed_combo":0,"pool_signals_24h":0})";
  // Unset optional fields are written as null and empty lists as [], so a reader finds every key
  // whatever the account holds.
  EXPECT_EQ(
      serialize_paper_account(a),
      R"({"module":"cb","summary":)" + summary + R"(,"summaries":{"timing":)" + zero + R"(,"combo":)" + zero +
          R"(,"model":)" + zero +
          R"(},"open":[{"id":1,"source":"combo","strategy_name":null,"symbol":null,"interval":null,)"
          R"("direction":null,"entry_ts":null,"entry_price":null,"invest":10000.0,"detail":null}],)"
          R"("closed":[],"equity_curves":{"simple":[],"compound":[],"timing":{"simple":[],"compound":[]},)"
          R"("combo":{"simple":[],"compound":[]},"model":{"simple":[],"compound":[]}},"warnings":[]})");
}

TEST(PaperAccountJson, RoundTrip) {
  PaperAccount a = sample_account();
  EXPECT_EQ(deserialize_paper_account(serialize_paper_account(a)), a);
  EXPECT_NE(serialize_paper_account(a).find("\"strategy_name\":\"策略\""), std::string::npos);
}

TEST(PaperAccountJson, NonFiniteFloatsAreNullAndDoNotReadBack) {
  PaperAccount a = sample_account();
  // JSON has no form for infinity or NaN, so both are written as null. Reading requires a number
  // in these fields, so such an account can be written but is refused when read back.
  a.summary.equity = std::numeric_limits<double>::infinity();
  a.open[0].invest = std::nan("");
  std::string text = serialize_paper_account(a);
  EXPECT_NE(text.find(R"({"equity":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("invest":null)"), std::string::npos);
  EXPECT_THROW(deserialize_paper_account(text), json::Error);
}

// Edits the written form of the sample account and reads it back.
json::Value sample_value() {
  // Each call parses a new value, so an edit made by one case does not reach the next.
  return json::parse(serialize_paper_account(sample_account()));
}

TEST(PaperAccountJson, ReadingRules) {
  {  // followed_combo absent reads as 0 and is written again
    json::Value v = sample_value();
    v["summary"].erase("followed_combo");
    v["summaries"]["timing"].erase("followed_combo");
    PaperAccount a = deserialize_paper_account(json::dump(v));
    EXPECT_EQ(a.summary.followed_combo, 0);
    EXPECT_NE(serialize_paper_account(a).find("\"followed_combo\":0"), std::string::npos);
  }
  {  // a position with only its required keys
    json::Value v = sample_value();
    // The keys stand in a different order from the written form, and invest is an integer; neither
    // matters to the reader. The optional fields missing here come back as explicit nulls on the
    // next write.
    v["open"][0] = json::parse(R"({"invest":10000,"source":"timing","id":3})");
    PaperAccount a = deserialize_paper_account(json::dump(v));
    EXPECT_FALSE(a.open[0].strategy_name);
    EXPECT_EQ(a.open[0].invest, 10000.0);
    EXPECT_NE(serialize_paper_account(a).find(R"("strategy_name":null,"symbol":null)"), std::string::npos);
  }
  {  // unknown keys at any level are skipped
    // Comparing with the untouched sample shows that the extra keys are dropped without disturbing
    // their neighbours, even when they hold nested values.
    json::Value v = sample_value();
    v["extra"] = json::parse(R"({"a":[1,{"b":2}]})");
    v["summary"]["more"] = json::parse("[[]]");
    v["closed"][0]["x"] = json::parse("{}");
    EXPECT_EQ(deserialize_paper_account(json::dump(v)), sample_account());
  }
  // One way to spoil the sample: edit breaks a single rule, and what names it in the failure
  // message.
  struct Bad {
    const char* what;
    std::function<void(json::Value&)> edit;
  };
  // Absent and null are different things: followed_combo may be missing, but null is an error.
  // Types are strict too: a count refuses 3.0, a boolean refuses 1 and an id refuses text.
  const Bad bad[] = {
      {"missing warnings", [](json::Value& v) { v.erase("warnings"); }},
      {"missing module", [](json::Value& v) { v.erase("module"); }},
      {"open_count 3.0", [](json::Value& v) { v["summary"]["open_count"] = 3.0; }},
      {"followed_combo null", [](json::Value& v) { v["summary"]["followed_combo"] = nullptr; }},
      {"followed_model 1", [](json::Value& v) { v["summary"]["followed_model"] = 1; }},
      {"missing invest", [](json::Value& v) { v["open"][0].erase("invest"); }},
      {"id as text", [](json::Value& v) { v["closed"][0]["id"] = "4"; }},
      {"missing equity of a point", [](json::Value& v) { v["equity_curves"]["simple"][0].erase("equity"); }},
  };
  for (const Bad& b : bad) {
    json::Value v = sample_value();
    b.edit(v);
    EXPECT_THROW(deserialize_paper_account(json::dump(v)), json::Error) << b.what;
  }
  // equity written as an integer reads as a float
  json::Value v = sample_value();
  // The leniency goes one way: an integer is fine where a float is expected, while open_count
  // above refuses a float.
  v["summary"]["equity"] = 10000;
  EXPECT_EQ(deserialize_paper_account(json::dump(v)).summary.equity, 10000.0);
  // trailing characters, duplicate keys
  std::string text = serialize_paper_account(sample_account());
  EXPECT_NO_THROW(deserialize_paper_account(" \t\r\n" + text + " \n"));
  EXPECT_THROW(deserialize_paper_account(text + " x"), json::Error);
  std::string dup = text;
  // Position 1 is just behind the opening brace, so the text gets a second "module" key at the
  // same level. It must be refused, not settled by taking the first or the last one.
  dup.insert(1, R"("module":"agu",)");
  EXPECT_THROW(deserialize_paper_account(dup), json::Error);
}

}  // namespace
}  // namespace corvane
