// The data views against their plain forms on generated mirror tables: rows in shuffled order with
// ties, every bar_time reading, members of the wrong type or named twice, escapes, numbers at the edges
// of their types, texts that are not JSON (or not quite), and values that are not text at all. Every
// list is compared whole, so a row dropped, added, changed or moved fails the comparison.

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

#include "plain_views.hpp"
#include "query_fixture.hpp"
#include "services/paper/paper_service.hpp"
#include "utils/json_text.hpp"

namespace corvane::query_test {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return static_cast<std::size_t>(rng() % n);
}
template <class T, std::size_t N>
const T& pick(Rng& rng, const T (&items)[N]) {
  return items[pick(rng, N)];
}
bool chance(Rng& rng, int percent) {
  return static_cast<int>(rng() % 100) < percent;
}

// An object text from members in the given order.
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string s = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) s += i % 3 == 0 ? " , " : ",";
    s += "\"" + members[i].first + "\":" + members[i].second;
  }
  return s + "}";
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "1" +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Ways a text stops being one JSON value (or stays one against expectation).
std::string damaged(Rng& rng, const std::string& good) {
  switch (pick(rng, 12)) {
    case 0:
      return good.substr(0, pick(rng, good.size()));  // cut short
    case 1:
      return good + "x";
    case 2:
      return good + " \n\t";  // still fine
    case 3:
      return "\xEF\xBB\xBF" + good;  // byte order mark: JSON to one reader, not to the other
    case 4:
      return good + std::string("\0tail", 5);  // a NUL byte ends the text for the document reader
    case 5:
      return good.substr(0, good.size() - 1) + ",}";
    case 6:
      return "[" + good + "]";
    case 7:
      return good.substr(0, good.size() - 1) + R"(,"bad":"\ud800"})";
    case 8:
      return good.substr(0, good.size() - 1) + ",\"bad\":\"a\x01" + "b\"}";
    case 9:
      return good.substr(0, good.size() - 1) + R"(,"n":01})";
    case 10:
      return good.substr(0, good.size() - 1) + R"(,"n":tru})";
    default:
      return good.substr(0, good.size() - 1) + R"(,"deep":)" + nested(140) + "}";  // deep, but no limit here
  }
}

// Extra members every reader must pass over (or, for the numbers out of range, refuse).
std::string extra_member(Rng& rng) {
  static const char* kExtras[] = {
      R"("x":[1,{"a":[null,true,false,"s\"q"]},-2.5e-3])",
      R"("tiny":1e-400)",
      R"("tiny2":0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001)",
      R"("huge":1e400)",
      R"("bigint":123456789012345678901234567890)",
      R"("s":"\ud83d\ude00 \u00e9\n")",
      R"("o":{})",
      R"("e":[])",
      R"("k\u0065y":1)",
  };
  return pick(rng, kExtras);
}

void bind_raw(sqlite::Stmt& st, int index, const std::optional<std::string>& raw, int kind) {
  if (!raw) {
    st.bind_null(index);
  } else if (kind == 1) {
    st.bind_int64(index, 5);
  } else if (kind == 2) {
    st.bind_blob(index, raw->data(), raw->size());
  } else if (kind == 3) {
    st.bind_text(index, "{\"bar_time\":\"\xff\"}");  // not UTF-8
  } else {
    st.bind_text(index, *raw);
  }
}

class Differential : public QueryFixture {
 protected:
  // Rows with unique keys, in the given order; every 37th row is stored as some other kind of value.
  void store(const std::string& table, const std::vector<std::string>& raws, Rng& rng) {
    auto d = db();
    d.exec("BEGIN");
    const bool two_keys = table.find("model_signals") == std::string::npos;
    auto st = d.prepare("INSERT INTO " + table + (two_keys ? " VALUES (?1, ?2, ?3)" : " VALUES (?1, ?2)"));
    for (std::size_t i = 0; i < raws.size(); ++i) {
      const std::string key = "k" + std::to_string(next_key_++);
      st.clear_bindings();
      st.bind_text(1, key);
      if (two_keys) st.bind_text(2, key);
      const int kind = i % 37 == 36 ? static_cast<int>(pick(rng, 4)) : 0;
      bind_raw(st, two_keys ? 3 : 2, kind == 0 && i % 41 == 40 ? std::nullopt : std::optional(raws[i]), kind);
      st.execute();
    }
    d.exec("COMMIT");
  }

  std::vector<std::string> raws_of(const std::string& table) {
    auto d = db();
    return load_raw_rows(d, table);
  }
};

const char* kRuns[] = {"2024-05-01 08:00:00",
                       "2024-05-02 08:00:00",
                       "2024-05-02 08:00:00.5",
                       "2024-05-03T08:00:00",
                       "",
                       "r\\u00e9"};

// A bar time in one of the readings parse_bar_time knows (or none of them).
std::string bar_time(Rng& rng, int bar) {
  char buf[64];
  const std::time_t t = 1'704'067'200 + std::time_t(bar) * 3600;  // hourly from 2024-01-01
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int month = tm.tm_mon + 1, day = tm.tm_mday, hour = tm.tm_hour;
  switch (pick(rng, 9)) {
    case 0:
    case 1:
      std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:00:00", month, day, hour);
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:00:00", month, day, hour);
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "2024-%02d-%02dt%02d:00:00.25", month, day, hour);
      break;
    case 4:
      std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:00:00Z", month, day, hour);  // zone: no reading
      break;
    case 5:
      std::snprintf(buf, sizeof buf, "2024-%d-%d %d:00:00", month, day, hour);  // the lenient pattern
      break;
    case 6:
      std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:00:60", month, day, hour);  // a leap second
      break;
    case 7:
      return "2024-02-30 00:00:00";
    default:
      return "bar " + std::to_string(bar);
  }
  return buf;
}

std::string number_value(Rng& rng) {
  static const char* kOdd[] = {"\"0.5\"",
                               "null",
                               "true",
                               "7",
                               "-0",
                               "-0.0",
                               "1e-400",
                               "12345678901234567890123",
                               "-9223372036854775809",
                               "1E2",
                               "0.1",
                               "{}",
                               "[]"};
  if (chance(rng, 70)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", (double(pick(rng, 2001)) - 1000.0) / 10000.0);
    return buf;
  }
  return pick(rng, kOdd);
}

std::string symbols_value(Rng& rng) {
  static const char* kForms[] = {R"(["BTC","ETH"])", R"(["A",1,null,"",{"x":[1]},"B"])",
                                 R"(" AAA, BBB ,,CCC")", R"("A\u002cB")", R"("\tX\n,Y")",
                                 R"(["\u00e9\"q\\"])", "5", "{}", "null", R"("")", R"("\u3000Z\u3000")",
                                 // White space and letters beyond ASCII as they stand, unescaped.
                                 "\"\xE3\x80\x80Z\xC2\xA0, \xC3\xA9Y \xC3\xA9\""};
  return pick(rng, kForms);
}

std::string text_value(Rng& rng, const std::string& text) {
  if (chance(rng, 90)) return "\"" + text + "\"";
  static const char* kOdd[] = {"5", "null", "[]", "true"};
  return pick(rng, kOdd);
}

std::vector<std::string> portfolio_raws(Rng& rng) {
  std::vector<std::string> out;
  std::vector<std::vector<std::string>> by_run(std::size(kRuns));
  for (std::size_t run = 0; run < std::size(kRuns); ++run) {
    // Enough rows that the views read them in several batches.
    const int bars = 900 + static_cast<int>(pick(rng, 500));
    for (int b = 0; b < bars; ++b) {
      std::vector<std::pair<std::string, std::string>> m = {
          {"bar_time", text_value(rng, bar_time(rng, b))},
          {"run_at", text_value(rng, kRuns[run])},
          {"long_symbols", symbols_value(rng)},
          {"short_symbols", symbols_value(rng)},
          {"gross_pnl", number_value(rng)},
          {"cost", number_value(rng)},
          {"bar_pnl", number_value(rng)},
          {"equity", number_value(rng)},
          {"equity_simple", number_value(rng)},
      };
      if (chance(rng, 80))
        m.push_back({"synced_at", text_value(rng, "2024-05-0" + std::to_string(1 + pick(rng, 3)))});
      std::shuffle(m.begin(), m.end(), rng);
      if (chance(rng, 10)) {  // a member named twice: the last one counts
        auto dup = m[pick(rng, m.size())];
        dup.second = chance(rng, 50) ? "5" : "\"dup\"";
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(pick(rng, m.size() + 1)), dup);
      }
      std::string raw = object(m);
      if (chance(rng, 20)) raw = raw.substr(0, raw.size() - 1) + "," + extra_member(rng) + "}";
      if (chance(rng, 8)) raw = damaged(rng, raw);
      by_run[run].push_back(raw);
      if (chance(rng, 5)) by_run[run].push_back(raw);  // the same bar again: a tie
    }
    // Half of the runs stored bar by bar in order, the others shuffled.
    if (run % 2) std::shuffle(by_run[run].begin(), by_run[run].end(), rng);
  }
  // Runs interleaved, each run's rows keeping their order.
  std::vector<std::size_t> next(by_run.size(), 0);
  while (true) {
    std::vector<std::size_t> open;
    for (std::size_t r = 0; r < by_run.size(); ++r)
      if (next[r] < by_run[r].size()) open.push_back(r);
    if (open.empty()) break;
    const std::size_t r = open[pick(rng, open.size())];
    out.push_back(by_run[r][next[r]++]);
  }
  out.push_back("[]");
  out.push_back("{}");
  out.push_back(R"({"bar_time":"2024-01-01 00:00:00","run_at":"2024-05-01 08:00:00","bar_time":1})");
  out.push_back(R"({"bar_time":1,"run_at":"2024-05-01 08:00:00","bar_time":"2024-01-01 00:00:00"})");
  return out;
}

std::vector<std::string> model_raws(Rng& rng, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<std::string, std::string>> m = {
        {"bar_time", text_value(rng, "2024-03-" + std::to_string(10 + pick(rng, 12)) + " 00:00:00")},
        {"long_symbols", symbols_value(rng)},
        {"short_symbols", symbols_value(rng)}};
    if (chance(rng, 70)) m.push_back({"synced_at", text_value(rng, "s" + std::to_string(i))});
    std::shuffle(m.begin(), m.end(), rng);
    std::string raw = object(m);
    if (chance(rng, 15)) raw = raw.substr(0, raw.size() - 1) + "," + extra_member(rng) + "}";
    if (chance(rng, 8)) raw = damaged(rng, raw);
    out.push_back(raw);
  }
  return out;
}

std::string signal_text(Rng& rng, const char* const* values, std::size_t n) {
  return values[pick(rng, n)];
}

std::vector<std::string> signal_raws(Rng& rng, int n) {
  static const char* kSymbols[] = {R"("110059")", R"("123001")",        R"("1")",   R"("12")", R"("019666")",
                                   "null",        R"("\u0031\u0031x")", R"("BTC")", R"("11")", "5"};
  static const char* kInts[] = {
      "1", "-1", "null", "-0", "1.0", "9223372036854775808", "-9223372036854775808", "\"1\"", "1e2"};
  static const char* kTimes[] = {"1717000000000", "1717000000000",   "1717100000000",     "1716900000000",
                                 "null",          "1717000000000.5", "\"1717000000000\"", "-5",
                                 "1717200000000"};
  static const char* kPrices[] = {"101.5", "1", "-0", "1e-400", "1e400", "null", "\"x\"", "0.1"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<std::string, std::string>> m = {
        {"cache_key", chance(rng, 95) ? "\"k" + std::to_string(i) + "\"" : "5"},
        {"strategy_name", R"("s")"},
        {"strategy_name_zh", R"("\u7b56\u7565")"},
        {"exchange", R"("binance")"},
        {"symbol", signal_text(rng, kSymbols, std::size(kSymbols))},
        {"interval", R"("1h")"},
        {"direction", signal_text(rng, kInts, std::size(kInts))},
        {"entry_ts", signal_text(rng, kTimes, std::size(kTimes))},
        {"entry_price", signal_text(rng, kPrices, std::size(kPrices))},
        {"status", R"("open")"},
        {"updated_at", chance(rng, 80) ? "1" : "null"},
    };
    std::string raw;
    if (chance(rng, 10)) {
      // The array form: eleven values in member order (or one too few or too many).
      raw = "[";
      const std::size_t count = chance(rng, 80) ? 11 : (chance(rng, 50) ? 10 : 12);
      for (std::size_t k = 0; k < count; ++k)
        raw += (k ? "," : "") + (k < 11 ? m[k].second : std::string("1"));
      raw += "]";
    } else {
      while (chance(rng, 30)) m.erase(m.begin() + static_cast<std::ptrdiff_t>(pick(rng, m.size())));
      std::shuffle(m.begin(), m.end(), rng);
      if (chance(rng, 4) && !m.empty()) m.push_back(m.front());  // a member named twice: refused
      if (chance(rng, 10)) m.push_back({"pnl_pct", "1"});
      if (chance(rng, 5)) m.push_back({"pnl_pct", "2"});  // unknown members may repeat
      if (chance(rng, 5)) m.push_back({"deep", nested(chance(rng, 50) ? 126 : 128)});  // the depth limit
      raw = object(m);
      if (chance(rng, 10))
        raw = raw.substr(0, raw.size() - 1) + (m.empty() ? "" : ",") + extra_member(rng) + "}";
    }
    if (chance(rng, 8)) raw = damaged(rng, raw);
    out.push_back(raw);
  }
  return out;
}

// What the command channel writes for a value.
std::string channel_text(const nlohmann::ordered_json& v) {
  return json::dump(v);
}

TEST_F(Differential, PortfolioModelAndTimingSignalsEqualThePlainViews) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    {
      auto d = db();
      for (const char* t : {"portfolio_backtest_crypto", "model_signals_crypto", "model_signals_stock",
                            "coin_signals", "bond_signals"})
        d.exec("DELETE FROM " + std::string(t));
    }
    store("portfolio_backtest_crypto", portfolio_raws(rng), rng);
    store("model_signals_crypto", model_raws(rng, 5000), rng);
    // Bars stored oldest first, with unique times: the newest-first list is the table reversed.
    std::vector<std::string> ascending;
    for (int i = 0; i < 5000; ++i)
      ascending.push_back(R"({"bar_time":"2024-04-01 )" + std::to_string(10000 + i) +
                          R"(","long_symbols":["A"]})");
    store("model_signals_stock", ascending, rng);
    store("coin_signals", signal_raws(rng, 9000), rng);
    store("bond_signals", signal_raws(rng, 9000), rng);

    // Portfolio: the value, the text the command writes, and the command's answer.
    const std::vector<std::string> raws = raws_of("portfolio_backtest_crypto");
    const PortfolioView plain_view = plain::portfolio(raws);
    ASSERT_GE(plain_view.summaries.size(), 5u);
    ASSERT_LT(plain_view.detail.size(), raws.size()) << "some rows must be dropped";
    std::size_t ties = 0;
    for (std::size_t i = 1; i < plain_view.detail.size(); ++i)
      ties += plain_view.detail[i].run_at == plain_view.detail[i - 1].run_at &&
              plain_view.detail[i].bar_time == plain_view.detail[i - 1].bar_time;
    ASSERT_GT(ties, 0u);

    const PortfolioView fast_view = load_portfolio("coin");
    ASSERT_EQ(fast_view.detail.size(), plain_view.detail.size());
    for (std::size_t i = 0; i < plain_view.detail.size(); ++i)
      ASSERT_EQ(json::to_string(fast_view.detail[i]), json::to_string(plain_view.detail[i])) << "row " << i;
    EXPECT_EQ(fast_view, plain_view);
    const std::string expected = channel_text(json::to_value(plain_view));
    EXPECT_EQ(load_portfolio_text("coin").text, expected);
    auto answer = call("query_portfolio", {{"module", "coin"}});
    ASSERT_TRUE(answer.resolved);
    EXPECT_EQ(channel_text(answer.value), expected);

    // Model signals: a shuffled table with ties, and one stored in order; the lists, the texts the
    // command writes, and the command's answers.
    for (const auto& [module, table] :
         {std::pair{"coin", "model_signals_crypto"}, {"agu", "model_signals_stock"}}) {
      SCOPED_TRACE(module);
      const auto plain_rows = plain::model_signals(raws_of(table));
      EXPECT_EQ(load_model_signals(module), plain_rows);
      const std::string want = channel_text(json::to_value(plain_rows));
      EXPECT_EQ(load_model_signals_text(module).text, want);
      auto model_answer = call("query_model_signals", {{"module", module}});
      ASSERT_TRUE(model_answer.resolved);
      EXPECT_EQ(channel_text(model_answer.value), want);
    }

    // Timing signals, with and without the convertible-bond rule, likewise.
    const auto coin_plain = plain::timing_signals(raws_of("coin_signals"), false);
    ASSERT_GT(coin_plain.size(), 100u);
    for (const auto& [module, table, cb] : {std::tuple{"coin", "coin_signals", false},
                                            {"bond", "bond_signals", false},
                                            {"cb", "bond_signals", true}}) {
      SCOPED_TRACE(module);
      const auto plain_rows = plain::timing_signals(raws_of(table), cb);
      EXPECT_EQ(load_timing_signals(module), plain_rows);
      const std::string want = channel_text(json::to_value(plain_rows));
      EXPECT_EQ(load_timing_signals_text(module).text, want);
      auto signal_answer = call("query_timing_signals", {{"module", module}});
      ASSERT_TRUE(signal_answer.resolved);
      EXPECT_EQ(channel_text(signal_answer.value), want);
    }

    // The dashboard's backtest parts of every module.
    rt::ManualClock clock{1'717'000'000'000 + kDashboardWindowMs};
    const auto overview = load_dashboard_overview(clock);
    auto d = db();
    const char* modules[] = {"coin", "agu", "futures", "bond", "cb"};
    ASSERT_EQ(overview.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      ModuleOverview want = plain::overview(d, modules[i], 1'717'000'000'000);
      EXPECT_EQ(json::to_string(overview[i]), json::to_string(want)) << modules[i];
    }
    EXPECT_TRUE(overview[0].portfolio.has_value());
    EXPECT_GT(overview[0].signals_24h, 0);
  }
}

// The followed sort read as two queries against the one query over every run, on runs whose sort
// columns tie often: every page of every shape of the sort lists the same runs in the same order.
TEST_F(Differential, FollowedSortPagesEqualTheOneQuery) {
  std::vector<RunSeed> runs;
  const char* symbols[] = {"110001", "BTCUSDT", "123456", "1"};
  for (int i = 0; i < 230; ++i)
    runs.push_back({"k" + std::to_string(i), symbols[i % 4], double(i % 3) / 10.0, 1'000 + (i * 7) % 5});
  add_runs("coin_runs", runs);
  add_runs("bond_runs", runs);
  for (int i = 0; i < 230; i += 6) {
    upsert_follow_pref("coin", "timing", "k" + std::to_string(i), true);
    upsert_follow_pref("cb", "timing", "k" + std::to_string(i + 1), i % 12 != 0);
  }
  auto d = db();
  d.execute("ATTACH DATABASE ?1 AS paper", (app_data.app_dir() / "paper.db").string());
  const std::vector<std::vector<SortSpec>> sort_lists = {
      {{"followed", "desc"}},
      {{"followed", "desc"}, {"created_at", "desc"}},
      {{"followed", "asc"}, {"win_rate", "asc"}, {"created_at", "desc"}},
      {{"followed", "DESC"}, {"symbol", "asc"}, {"win_rate", "desc"}}};
  for (const char* module : {"coin", "cb", "bond"})
    for (const auto& sorts : sort_lists)
      for (uint32_t page_no = 1; page_no <= 34; page_no += 3) {
        const RunsPageSql sql = build_runs_page_sql(runs_table_for_module(module), page_no, 7, sorts);
        std::string one_query = sql.page_sql;
        one_query.replace(one_query.find(" r "), 3, " r NOT INDEXED ");
        sqlite::Stmt st = d.prepare(one_query);
        st.bind_text(1, module);
        std::vector<std::string> want;
        while (st.step()) want.push_back(st.get<std::string>(0));
        std::vector<std::string> got;
        for (const auto& r : load_backtest_runs_page(module, page_no, 7, sorts).rows)
          got.push_back(*r.cache_key);
        EXPECT_EQ(got, want) << module << " page " << page_no << " " << sql.page_sql;
      }
}

// The pull reader's two sets of rules against the readers they stand for, on texts at their edges.
TEST(PullReader, AcceptsAndRefusesAsTheWholeValueReaders) {
  const std::string cases[] = {
      "{}",
      " {} ",
      "{\"a\":1}",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      " \xEF\xBB\xBF{}",
      std::string("{}\0x", 4),
      std::string("{\0}", 3),
      "{\"a\":01}",
      "{\"a\":-}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":-0}",
      "{\"a\":1E5}",
      "{\"a\":1e400}",
      "{\"a\":-1e400}",
      "{\"a\":1e-400}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":[1,]}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\"}",
      "{\"a\":\"\\ud800\\u0041\"}",
      "{\"a\":\"\\ud83d\\ude00\"}",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\\u0000\"}",
      "{\"a\":" + nested(127) + "}",
      "{\"a\":" + nested(128) + "}",
      "{\"a\":" + nested(5000) + "}",
      "{\"a\":1}x",
      "{\"a\":1}}",
      "\"s\"",
      "5",
      "",
      " ",
      "{\"a\":[{}, {\"b\":[]}]}",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  // Strings read many bytes at a time: a quote, an escape, a control byte or a plain one at every
  // place of a long string, and at its very end.
  for (const char* odd : {"\"", "\\n", "\\q", "\x01", "\x1f", "\x7f", "\xC3\xA9", " "})
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string s(40, 'x');
      s.insert(at, odd);
      texts.push_back("{\"a\":\"" + s + "\"}");
      texts.push_back("{\"a\":\"" + s.substr(0, at) + std::string(odd));
    }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size() > 60 ? text.substr(0, 60) + "…" : text);
    // Document rules: nlohmann::json::parse.
    const bool document_ok = !nlohmann::json::parse(text, nullptr, false).is_discarded();
    bool pulled = true;
    try {
      json::PullReader r(text, json::Dialect::Document);
      r.skip_value();
      r.finish();
    } catch (const json::Malformed&) {
      pulled = false;
    }
    EXPECT_EQ(pulled, document_ok) << "document";
    // Record rules: the record reader's text source.
    bool record_ok = true;
    try {
      json::parse(text);
    } catch (const json::Error&) {
      record_ok = false;
    }
    pulled = true;
    try {
      json::PullReader r(text, json::Dialect::Record);
      r.skip_value();
      r.finish();
    } catch (const json::Malformed&) {
      pulled = false;
    }
    EXPECT_EQ(pulled, record_ok) << "record";
  }
}

// The channel's form of a double, built from std::to_chars's shortest digits: the digits with a point
// where at most 16 stand before it and fewer than 5 zeros after it ("1.0", "0.00001",
// "1000000000000000.0"), else one digit, the rest after a point and the exponent ("1e16", "1.5e-7");
// non-finite values as null.
std::string channel_number(double v) {
  if (!std::isfinite(v)) return "null";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  const std::string sci(buf, end);  // d[.ddd]e±XX
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int n = static_cast<int>(digits.size());
  const int point = std::stoi(sci.substr(e + 1)) + 1;  // digits before the point
  if (point >= n && point <= 16)
    out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  else if (point > 0 && point <= 16)
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  else if (point > -5 && point <= 0)
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  else
    out += digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(point - 1);
  return out;
}

// Numbers as std::to_chars's shortest form gives them, and strings as the command channel writes them.
TEST(TextWriter, WritesValuesAsTheChannelDumpsThem) {
  // The forms at the edges, as the channel writes them.
  const std::pair<double, const char*> fixed[] = {{0.0, "0.0"},
                                                  {-0.0, "-0.0"},
                                                  {1.0, "1.0"},
                                                  {-2.5, "-2.5"},
                                                  {0.1, "0.1"},
                                                  {0.1 + 0.2, "0.30000000000000004"},
                                                  {1e-4, "0.0001"},
                                                  {1e-5, "0.00001"},
                                                  {1.5e-5, "0.000015"},
                                                  {1e-6, "1e-6"},
                                                  {1e15, "1000000000000000.0"},
                                                  {1e16, "1e16"},
                                                  {1234567890123456.7, "1234567890123456.8"},
                                                  {1e20, "1e20"},
                                                  {1e21, "1e21"},
                                                  {123456789.125, "123456789.125"},
                                                  {-2.5e-300, "-2.5e-300"},
                                                  {5e-324, "5e-324"},
                                                  {1.7976931348623157e308, "1.7976931348623157e308"},
                                                  {std::nan(""), "null"},
                                                  {HUGE_VAL, "null"},
                                                  {-HUGE_VAL, "null"}};
  for (const auto& [v, text] : fixed) {
    EXPECT_EQ(channel_number(v), text) << v;
    std::string out;
    json::TextWriter(out).number(v);
    EXPECT_EQ(out, text);
  }
  // A table of values: every kind of bit pattern (subnormals, the largest, powers of ten and their
  // neighbours) and prices with few digits, as the mirror holds them.
  std::vector<double> values;
  Rng rng(11);
  for (int i = 0; i < 200'000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    values.push_back(double(static_cast<int64_t>(rng() % 2'000'000) - 1'000'000) / 10'000.0);
  }
  for (int e = -320; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)});
  }
  std::size_t wrong = 0;
  for (double v : values) {
    std::string out;
    json::TextWriter(out).number(v);
    const std::string want = channel_number(v);
    if (out != want && ++wrong <= 10) ADD_FAILURE() << out << " != " << want;
    // What is written reads back as the value.
    if (std::isfinite(v) && std::strtod(out.c_str(), nullptr) != v && ++wrong <= 10)
      ADD_FAILURE() << out << " does not read back";
  }
  EXPECT_EQ(wrong, 0u);

  const std::string strings[] = {"",           "plain",   "q\"b\\s/", std::string("\0\x01\x1f\x7f", 4),
                                 "\b\f\n\r\t", "é 策略 😀"};
  for (const std::string& s : strings) {
    std::string out;
    json::TextWriter(out).string(std::string_view(s));
    EXPECT_EQ(out, json::dump(nlohmann::ordered_json(s)));
  }
}

}  // namespace
}  // namespace corvane::query_test
