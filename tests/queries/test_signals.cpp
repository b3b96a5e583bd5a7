// Timing signals, portfolios and model signals parsed from the mirror's raw JSON, with the bar-time
// reading and the Sharpe ratio of the portfolio summary.

#include <cmath>

#include "query_fixture.hpp"

namespace corvane::query_test {
namespace {

// Stores raw JSON texts in named tables, runs the query commands on them for a module and compares
// the answers, mostly as dumped text, so that member order and explicit nulls count too. Tests on
// this fixture go through the commands and so cover row parsing, grouping and sorting together.
// The plain tests call the list, time and ratio functions directly, which pins down the rules the
// portfolio summary builds on. In each command test, bad rows sit beside good ones, because one
// unreadable row must not fail the whole query.
class Signals : public QueryFixture {
 protected:
  // Uses EXPECT because ASSERT cannot return from a function with a result; after a refused call
  // the test goes on with the error value. The ordered type keeps members in the order of the
  // answer.
  nlohmann::ordered_json ok(const std::string& name, const std::string& module) {
    auto a = call(name, {{"module", module}});
    EXPECT_TRUE(a.resolved) << a.value.dump();
    return a.value;
  }
};

// `extra` is spliced in before the closing brace, so it must start with its own comma.
std::string signal(const std::string& symbol, int64_t entry_ts, const std::string& extra = "") {
  return R"({"cache_key":"k_)" + symbol + R"(","symbol":")" + symbol + R"(","entry_ts":)" +
         std::to_string(entry_ts) + extra + "}";
}

TEST_F(Signals, TimingRowsAreReadStrictlyAndSortedNewestFirst) {
  // Eight of these rows survive. An empty object and a missing symbol are accepted, but a time
  // given as text, as a fraction or one above the int64 maximum drops the row, as do a repeated
  // key, trailing text and a NULL. The array form needs exactly its 11 elements; the one with 10
  // is dropped.
  add_raw("bond_signals", {
                              signal("110001", 100),
                              signal("128000", 300, R"(,"pnl_pct":1.5)"),
                              "{}",
                              signal("120", 300),
                              signal("1", 500),
                              signal("200001", 200),
                              R"({"entry_ts":400})",
                              R"({"symbol":"110002","entry_ts":"600"})",
                              R"({"symbol":"110003","entry_ts":1.5})",
                              R"({"symbol":"110004","entry_ts":9223372036854775808})",
                              R"({"symbol":"110005","symbol":"110006","entry_ts":1})",
                              R"({"symbol":"110007","entry_ts":1} x)",
                              "not json",
                              std::nullopt,
                              R"(["k","s",null,"ex","110008","1h",1,700,1.5,"open",9])",
                              R"(["k","s",null,"ex","110009","1h",1,800,1.5,"open"])",
                          });
  // For cb only the symbols starting with 11 or 12 remain: "1", "200001" and the rows without a
  // symbol go, while "120" stays, so length is not checked.
  auto cb = ok("query_timing_signals", "cb");
  std::vector<std::string> symbols;
  for (const auto& r : cb) symbols.push_back(r["symbol"].get<std::string>());
  EXPECT_EQ(symbols, (std::vector<std::string>{"110008", "128000", "120", "110001"}));
  // The array form carries no names; position decides, so the eighth element, 700, becomes
  // entry_ts and the last, 9, updated_at.
  EXPECT_EQ(
      cb[0].dump(),
      R"({"cache_key":"k","strategy_name":"s","strategy_name_zh":null,"exchange":"ex","symbol":"110008",)"
      R"("interval":"1h","direction":1,"entry_ts":700,"entry_price":1.5,"status":"open","updated_at":9})");
  EXPECT_FALSE(cb[1].contains("pnl_pct"));

  auto bond = ok("query_timing_signals", "bond");
  ASSERT_EQ(bond.size(), 8u);
  std::vector<nlohmann::ordered_json> ts;
  for (const auto& r : bond) ts.push_back(r["entry_ts"]);
  // A row without a time sorts after every dated one.
  EXPECT_EQ(nlohmann::ordered_json(ts).dump(), "[700,500,400,300,300,200,100,null]");
  EXPECT_EQ(bond[3]["symbol"], "128000");  // equal times keep the table's order
  // The row made from "{}" still has all 11 members, each null.
  EXPECT_EQ(bond[7].size(), 11u);
  for (const auto& [k, v] : bond[7].items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_TRUE(ok("query_timing_signals", "coin").empty());
}

TEST(SymbolList, ArraysStringsAndAnythingElse) {
  auto list = [](const char* text) {
    auto v = nlohmann::json::parse(text);
    return parse_symbol_list(&v);
  };
  using L = std::vector<std::string>;
  // A string is split at commas, trimmed, and loses its empty pieces.
  EXPECT_EQ(list(R"(" AAA, BBB ,,CCC")"), (L{"AAA", "BBB", "CCC"}));
  // Array items are taken as they stand: the number is skipped, but blank and empty strings stay.
  EXPECT_EQ(list(R"(["AAA", 1, "BBB", " ", ""])"), (L{"AAA", "BBB", " ", ""}));
  EXPECT_EQ(list("5"), L{});
  EXPECT_EQ(list("null"), L{});
  EXPECT_EQ(list(R"({"a":"b"})"), L{});
  EXPECT_EQ(parse_symbol_list(nullptr), L{});
}

TEST(BarTime, ThreeReadingsAsUtcSeconds) {
  const int64_t t = 1'714'550'400;  // 2024-05-01 08:00:00 UTC
  // Fractions are cut, not rounded, so .999999 still gives t. A zone suffix, a bare dot or an
  // impossible date yields no value; -1 is a valid result, so it cannot serve as the failure mark.
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"2024-05-01T08:00:00", t},
      {"2024-05-01 08:00:00", t},
      {"2024-05-01t08:00:00", t},
      {"2024-05-01 08:00:00.5", t},
      {"2024-05-01T08:00:00.999999", t},
      {"2024-5-1 8:0:0", t},
      {"2024-05-01T08:00:00Z", std::nullopt},
      {"2024-05-01T08:00:00+08:00", std::nullopt},
      {"2024-05-01 08:00:00.", std::nullopt},
      {"2024-02-30 08:00:00", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"", std::nullopt},
      {"1969-12-31 23:59:59", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bar_time(c.text), c.seconds) << c.text;
}

TEST(Sharpe, SampleDeviationAndMedianGap) {
  const std::vector<double> pnl = {0.01, 0.02, 0.03};
  const std::vector<int64_t> daily = {0, 86'400, 172'800};
  const std::vector<int64_t> hourly = {0, 3'600, 7'200};
  // The mean is 0.02 and the sample deviation (divisor n - 1) 0.01, a ratio of 2; daily gaps scale
  // it by the root of the 365.25 periods in a year.
  EXPECT_NEAR(*ann_sharpe(pnl, daily), 2.0 * std::sqrt(365.25), 1e-9);
  EXPECT_NEAR(*ann_sharpe(pnl, daily), 38.223, 1e-3);
  EXPECT_NEAR(*ann_sharpe(pnl, hourly) / 2.0, 93.627, 1e-3);
  // Without a positive gap between times there is nothing to annualise with, and the plain ratio
  // comes back.
  EXPECT_NEAR(*ann_sharpe(pnl, std::vector<int64_t>{}), 2.0, 1e-12);
  EXPECT_NEAR(*ann_sharpe(pnl, std::vector<int64_t>{5, 5, 5}), 2.0, 1e-12);
  // Zero deviation, like a single value below, gives no ratio instead of a division by zero.
  EXPECT_FALSE(ann_sharpe(std::vector<double>{0.01, 0.01}, daily));
  EXPECT_FALSE(ann_sharpe(std::vector<double>{0.01}, daily));
  // Gaps 60, 120, 120, 3600: median 120. Gaps 60, 120: the upper middle, 120. Backwards steps add nothing.
  const std::vector<double> five = {0.01, 0.02, 0.03, 0.01, 0.02};
  const double ratio5 = *ann_sharpe(five, std::vector<int64_t>{});
  EXPECT_NEAR(*ann_sharpe(five, std::vector<int64_t>{0, 60, 180, 300, 3900}),
              ratio5 * std::sqrt(31'557'600.0 / 120), 1e-9);
  EXPECT_NEAR(*ann_sharpe(pnl, std::vector<int64_t>{0, 60, 180}), 2.0 * std::sqrt(31'557'600.0 / 120), 1e-9);
  // The step from 100 to 40 is ignored, leaving gaps of 60 and 60.
  EXPECT_NEAR(*ann_sharpe(pnl, std::vector<int64_t>{100, 40, 100, 160}), 2.0 * std::sqrt(31'557'600.0 / 60),
              1e-9);
}

std::string bar(const std::string& run_at, const std::string& bar_time, const std::string& extra = "") {
  return R"({"run_at":")" + run_at + R"(","bar_time":")" + bar_time + "\"" + extra + "}";
}

TEST_F(Signals, PortfolioGroupsRunsAndSummarisesThem) {
  const std::string r1 = "2024-05-01 08:00:00", r2 = "2024-05-02 08:00:00";
  // The bars of r2 are stored out of time order, so the results below hold only if they are sorted
  // first. An object without bar_time and an array are dropped.
  add_raw(
      "portfolio_backtest_bond",
      {
          bar(r2, "2024-05-03 00:00:00",
              R"(,"bar_pnl":0.03,"equity":1.2,"equity_simple":1.15,"long_symbols":"A, B",)"
              R"("short_symbols":["C"],"synced_at":"2024-05-01 09:00:00")"),
          bar(r2, "2024-05-01 00:00:00", R"(,"bar_pnl":0.01,"equity":1.1,"synced_at":"2024-05-01 10:00:00")"),
          bar(r2, "2024-05-02 00:00:00", R"(,"bar_pnl":0.02,"gross_pnl":"0.5","cost":true)"),
          bar(r1, "2024-04-01 00:00:00", R"(,"bar_pnl":0.5,"equity":2)"),
          R"({"run_at":"x"})",
          "not json",
          std::nullopt,
          "[1,2]",
      });
  auto view = ok("query_portfolio", "cb");
  ASSERT_EQ(view["summaries"].size(), 2u);
  EXPECT_EQ(view["summaries"][0]["run_at"], r2);
  const auto& s = view["summaries"][0];
  EXPECT_EQ(s["n_periods"], 3);
  // The last bar by time has equity 1.2, and 1.2 - 1 = 0.2.
  EXPECT_NEAR(s["total_return"].get<double>(), 0.2, 1e-12);
  EXPECT_NEAR(s["simple_return"].get<double>(), 0.15, 1e-12);
  EXPECT_NEAR(s["ann_sharpe"].get<double>(), 38.223, 1e-3);
  EXPECT_EQ(s["long_n"], 2);
  EXPECT_EQ(s["short_n"], 1);
  // The latest sync time of the run wins, here from the first bar, not the last.
  EXPECT_EQ(s["synced_at"], "2024-05-01 10:00:00");
  const auto& one = view["summaries"][1];
  // One bar is too few for a Sharpe ratio, hence null, while the counts are 0 because the bar
  // exists and its lists are empty.
  EXPECT_EQ(one.dump(),
            R"({"run_at":"2024-05-01 08:00:00","n_periods":1,"total_return":1.0,"simple_return":null,)"
            R"("ann_sharpe":null,"long_n":0,"short_n":0,"synced_at":null})");

  std::vector<std::string> detail;
  for (const auto& r : view["detail"])
    detail.push_back(r["run_at"].get<std::string>() + "|" + r["bar_time"].get<std::string>());
  // Detail runs oldest first, by run and then bar time, opposite to the summaries.
  EXPECT_EQ(detail, (std::vector<std::string>{r1 + "|2024-04-01 00:00:00", r2 + "|2024-05-01 00:00:00",
                                              r2 + "|2024-05-02 00:00:00", r2 + "|2024-05-03 00:00:00"}));
  // Members of the wrong type, the text "0.5" and true, turn null without costing the row.
  EXPECT_EQ(
      view["detail"][2].dump(),
      R"({"bar_time":"2024-05-02 00:00:00","run_at":"2024-05-02 08:00:00","long_symbols":[],"short_symbols":[],)"
      R"("gross_pnl":null,"cost":null,"bar_pnl":0.02,"equity":null,"equity_simple":null,"synced_at":null})");
  EXPECT_EQ(ok("query_portfolio", "bond"), view);
  EXPECT_EQ(ok("query_portfolio", "coin").dump(), R"({"summaries":[],"detail":[]})");

  // The value forms for the local API: the same members, sorted, non-finite as null.
  PortfolioSummary nan_summary;
  nan_summary.run_at = "r";
  nan_summary.ann_sharpe = std::nan("");
  EXPECT_EQ(
      portfolio_summary_to_value(nan_summary).dump(),
      R"({"ann_sharpe":null,"long_n":null,"n_periods":null,"run_at":"r","short_n":null,"simple_return":null,)"
      R"("synced_at":null,"total_return":null})");
  // The bar time "b" passes: parsing a row does not check that the text is a time.
  auto row = parse_portfolio_row(bar(r1, "b", R"(,"equity":1.5)"));
  ASSERT_TRUE(row);
  EXPECT_EQ(
      portfolio_row_to_value(*row).dump(),
      R"({"bar_pnl":null,"bar_time":"b","cost":null,"equity":1.5,"equity_simple":null,"gross_pnl":null,)"
      R"("long_symbols":[],"run_at":"2024-05-01 08:00:00","short_symbols":[],"synced_at":null})");
}

TEST_F(Signals, PortfolioSummaryOfLastRowOnly) {
  // The last bar has no equity, so the total return stays empty and does not fall back to the 1.5
  // of the bar before.
  PortfolioRow a{.bar_time = "2024-05-01 00:00:00", .run_at = "r", .equity = 1.5};
  PortfolioRow b{.bar_time = "2024-05-02 00:00:00", .run_at = "r"};
  std::vector<const PortfolioRow*> rows = {&a, &b};
  auto s = portfolio_run_summary("r", rows);
  EXPECT_FALSE(s.total_return);
  EXPECT_EQ(s.n_periods, 2);
  // A run without bars has no long count at all, unlike the 0 of a bar with empty lists.
  EXPECT_FALSE(portfolio_run_summary("r", {}).long_n);
}

TEST_F(Signals, ModelSignalsNewestFirst) {
  // A numeric bar_time drops the row, whereas a numeric synced_at only becomes null.
  add_raw("model_signals_bond",
          {
              R"({"bar_time":"2024-05-01 08:00:00","long_symbols":"AAA,BBB"})",
              R"({"bar_time":"2024-05-03 08:00:00","short_symbols":["X"],"synced_at":"s"})",
              R"({"bar_time":"2024-05-02 08:00:00","synced_at":5})",
              R"({"bar_time":20240504})",
              "oops",
          });
  auto rows = ok("query_model_signals", "bond");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(),
            R"({"bar_time":"2024-05-03 08:00:00","long_symbols":[],"short_symbols":["X"],"synced_at":"s"})");
  EXPECT_EQ(rows[1]["synced_at"], nullptr);
  EXPECT_EQ(
      rows[2].dump(),
      R"({"bar_time":"2024-05-01 08:00:00","long_symbols":["AAA","BBB"],"short_symbols":[],"synced_at":null})");
  EXPECT_EQ(ok("query_model_signals", "cb"), rows);
  EXPECT_TRUE(ok("query_model_signals", "coin").empty());
  EXPECT_EQ(model_signal_row_to_value(*parse_model_signal_row(R"({"bar_time":"t"})")).dump(),
            R"({"bar_time":"t","long_symbols":[],"short_symbols":[],"synced_at":null})");
}

TEST(RawRows, SteppingErrorIsNotAPartialList) {
  sqlite::Db db = sqlite::Db::open_in_memory();
  // The untyped column keeps each value's own type, so number, NULL and blob can be told from
  // text. The view prepares without error and fails only on stepping to its fifth row, after good
  // rows have been delivered.
  db.exec(
      "CREATE TABLE t (n INTEGER, raw); INSERT INTO t VALUES (1, '{}'), (2, 5), (3, NULL), (4, x'7b7d'), (5, "
      "'[]');"
      "CREATE VIEW broken AS SELECT CASE WHEN n < 5 THEN raw ELSE json_extract('not json', '$') END AS raw "
      "FROM t;");
  EXPECT_EQ(load_raw_rows(db, "t"), (std::vector<std::string>{"{}", "[]"}));
  // The "{}" already read must be discarded and the error raised, or a damaged table would look
  // like a short one.
  EXPECT_EQ(error_of([&] { load_raw_rows(db, "broken"); }).code, "SQLITE_ERROR");
  EXPECT_EQ(error_of([&] { load_raw_rows(db, "missing"); }).code, "SQLITE_ERROR");
}

}  // namespace
}  // namespace corvane::query_test
