// The paper commands as the front end calls them, and the refresh debug log.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "commands/paper_commands.hpp"
#include "lib/dispatcher.hpp"
#include "paper/paper_fixture.hpp"
#include "services/paper/paper_account.hpp"
#include "support/command_calls.hpp"
#include "support/recording_app.hpp"

namespace corvane {
namespace {

using namespace paper_test;
using nlohmann::ordered_json;

// The outcome of one command: ok tells whether it resolved, and value holds the result or the
// error. The ordered JSON type keeps keys in written order, so the tests can compare dumped text.
struct Answer {
  bool ok = false;
  ordered_json value;
};

// Calls the commands by name through the command table, with JSON arguments as the front end sends
// them. GoogleTest builds a new fixture for each test, so commands are registered anew each time.
class PaperCommands : public ::testing::Test {
 protected:
  PaperCommands() { register_paper_commands(table_); }

  Answer call(const std::string& name, nlohmann::json args) {
    support::CommandAnswer a = support::call_command(app_, table_, name, std::move(args));
    return {a.resolved, std::move(a.value)};
  }

  // A log that does not exist reads as an empty list, so the tests check the number of lines
  // before they index into it.
  std::vector<std::string> log_lines() {
    std::ifstream in(env_.app.app_dir() / "paper_refresh_debug.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the environment is there before
  // the table and the app and outlasts them.
  PaperEnv env_;
  CommandTable table_;
  support::RecordingApp app_;
};

TEST_F(PaperCommands, RegisteredNamesKindsAndKeys) {
  struct Case {
    const char* name;
    bool async;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"paper_refresh", true, {"module"}},
      {"paper_replay", false, {"module"}},
      {"paper_snapshot", false, {"module"}},
      {"paper_get_follows", false, {"module"}},
      {"paper_set_follow", false, {"module", "kind", "cacheKey", "enabled"}},
      {"paper_follow_all", false, {"module", "enabled"}},
  };
  // Comparing the count as well means that a newly registered command fails this test until it is
  // added to the list above.
  EXPECT_EQ(table_.names().size(), std::size(cases));
  for (const Case& s : cases) {
    const CommandTable::Entry* e = table_.find(s.name);
    // This has to be an ASSERT: the lines below dereference the entry.
    ASSERT_TRUE(e) << s.name;
    EXPECT_EQ(e->kind == CommandTable::Kind::Async, s.async) << s.name;
    EXPECT_EQ(e->keys, s.keys) << s.name;
  }
}

TEST_F(PaperCommands, FollowCommands) {
  Answer a = call("paper_follow_all", {{"module", "coin"}, {"enabled", true}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(
      call("paper_set_follow", {{"module", "coin"}, {"kind", "timing"}, {"cacheKey", "k"}, {"enabled", true}})
          .ok);
  Answer f = call("paper_get_follows", {{"module", "coin"}});
  ASSERT_TRUE(f.ok);
  // Following all timing signals and following a single run are kept side by side; neither setting
  // replaces the other.
  EXPECT_EQ(f.value.dump(), R"({"timing_all":true,"timing":["k"],"model":false,"combo":[]})");

  // The kind is matched with its letter case, so "Timing" is unknown. An error from the command
  // itself is an object with code and message.
  Answer bad = call("paper_set_follow",
                    {{"module", "coin"}, {"kind", "Timing"}, {"cacheKey", "k"}, {"enabled", true}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.dump(), R"({"code":"INVALID_INPUT","message":"未知跟随类型: Timing"})");
  Answer missing = call("paper_set_follow", {{"module", "coin"}, {"kind", "timing"}, {"enabled", true}});
  EXPECT_FALSE(missing.ok);
  // A missing argument is reported as a plain string, so a caller has to handle both error forms.
  EXPECT_TRUE(missing.value.is_string());
}

TEST_F(PaperCommands, SnapshotReplayAndRefresh) {
  // Before anything has been stored, the snapshot succeeds with null instead of failing.
  Answer none = call("paper_snapshot", {{"module", "coin"}});
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  const std::string key = PaperEnv::run_key("alpha", "BTC", 2, 1);
  // The command takes no clock from the test, so the signal is placed relative to the system time;
  // an hour ago falls inside the 24-hour count.
  env_.run_signal("coin_signals", "alpha", "BTC", 2, 1, rt::system_clock().now_ms() - kHour);
  ASSERT_TRUE(
      call("paper_set_follow", {{"module", "coin"}, {"kind", "timing"}, {"cacheKey", key}, {"enabled", true}})
          .ok);

  Answer r = call("paper_refresh", {{"module", "coin"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  PaperAccount acct = json::from_value<PaperAccount>(r.value);
  EXPECT_EQ(acct.open.size(), 1u);
  EXPECT_EQ(acct.summary.pool_signals_24h, 1);
  EXPECT_EQ(acct.summaries.timing.pool_signals_24h, 1);
  EXPECT_TRUE(acct.warnings.empty());

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  // The stamp "[hh:mm:ss.mmm] " is 15 characters long, so the message starts at index 15.
  EXPECT_EQ(lines[0].substr(15), "=== paper_refresh enter module=coin ===");
  EXPECT_EQ(lines[1].substr(15), "refresh_account OK warnings=0 pool_timing=1 pool_combo=0");

  Answer snap = call("paper_snapshot", {{"module", "coin"}});
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.value, r.value);

  // paper_replay stores pool counts 0 and no warnings.
  Answer rep = call("paper_replay", {{"module", "coin"}});
  ASSERT_TRUE(rep.ok);
  EXPECT_EQ(rep.value["summary"]["pool_signals_24h"], 0);
  // A replay overwrites the stored snapshot, so the pool count from the refresh is gone
  // afterwards.
  EXPECT_EQ(call("paper_snapshot", {{"module", "coin"}}).value, rep.value);
}

TEST_F(PaperCommands, FailedRefreshStillAnswersWithAWarning) {
  // This order is what the replay can still show once collecting new facts has failed.
  env_.add_order("coin", "timing", "k", 5, "open");
  // backtest.db cannot be opened: a folder stands where the file should be.
  std::filesystem::remove(env_.app.app_dir() / "backtest.db");
  std::filesystem::create_directory(env_.app.app_dir() / "backtest.db");
  Answer r = call("paper_refresh", {{"module", "coin"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  PaperAccount acct = json::from_value<PaperAccount>(r.value);
  ASSERT_EQ(acct.warnings.size(), 1u);
  const std::string prefix = "事实采集失败（已按现有记录重放展示）：";
  // Searching backwards from position 0 can match just at the start, so this tests for the prefix.
  EXPECT_EQ(acct.warnings[0].rfind(prefix, 0), 0u) << acct.warnings[0];
  EXPECT_GT(acct.warnings[0].size(), prefix.size());
  EXPECT_EQ(acct.open.size(), 1u);
  EXPECT_EQ(acct.summary.pool_signals_24h, 0);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(15, 21), "refresh_account ERR: ");
  // "refresh_account ERR: " has 21 characters. What follows it in the log must be the same error
  // text that the user sees behind the warning's prefix.
  EXPECT_EQ(acct.warnings[0].substr(prefix.size()), lines[1].substr(15 + 21));
}

TEST_F(PaperCommands, UnknownModuleIsRejectedAfterTheErrLine) {
  Answer r = call("paper_refresh", {{"module", "Coin"}});
  EXPECT_FALSE(r.ok);
  // An unknown module rejects the call, unlike the failed refresh above, which still answers. The
  // raw string needs its own delimiter because the message contains a closing parenthesis followed
  // by a quote.
  EXPECT_EQ(
      r.value.dump(),
      R"x({"code":"INVALID_MODULE","message":"未知模块: Coin (期望 coin / agu / futures / bond / cb)"})x");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The enter line is written before the module is checked, so even a rejected name shows up in
  // the log.
  EXPECT_EQ(lines[0].substr(15), "=== paper_refresh enter module=Coin ===");
  EXPECT_EQ(lines[1].substr(15),
            "refresh_account ERR: 未知模块: Coin (期望 coin / agu / futures / bond / cb)");
}

TEST_F(PaperCommands, UnwritableLogChangesNothing) {
  // A folder at the log's path makes opening the file fail, and the refresh must still succeed
  // without its log.
  std::filesystem::create_directory(env_.app.app_dir() / "paper_refresh_debug.log");
  Answer r = call("paper_refresh", {{"module", "coin"}});
  EXPECT_TRUE(r.ok);
}

}  // namespace
}  // namespace corvane
