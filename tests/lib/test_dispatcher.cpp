/*
 * Exercises the command dispatcher from call to answer: finding a command by its exact name,
 * decoding JSON arguments into the handler's C++ parameter types, and resolving or rejecting with
 * JSON. The decoding and async tests run the small sample_table through Caller, which turns the
 * two callbacks into one optional Answer whose dumped text is compared. The registry test instead
 * holds the real command_table() against kAllCommands, so changing a command's keys or its sync or
 * async kind means changing that list too. The ordering test skips Caller, because it has to see
 * that the answer arrives before invoke_handler returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "lib/dispatcher.hpp"
#include "support/recording_app.hpp"

using namespace corvane;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Records which callback fired in ok and what it carried in value. The ordered_json type keeps
// object keys in the order the handler inserted them, so dumps can be compared as plain text.
struct Answer {
  bool ok = false;
  ordered_json value;
};

// Sends one call and waits for its answer (or reports that none came).
struct Caller {
  support::RecordingApp app;

  // An empty result has two causes: the table did not take the name, or no answer came within ten
  // seconds. Pass handled to tell them apart; it is written in both cases.
  std::optional<Answer> call(const CommandTable& table, std::string name, Json args, bool bytes = false,
                             bool* handled = nullptr) {
    // Both callbacks must own the promise, and a promise cannot be copied, hence the shared_ptr.
    // It also keeps the promise alive if this function gives up waiting and a task answers later.
    // A second answer to the same call would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    InvokeCall c;
    c.command = std::move(name);
    c.args = std::move(args);
    c.bytes_payload = bytes;
    c.resolve = [promise](const ordered_json& v) { promise->set_value({true, v}); };
    c.reject = [promise](const ordered_json& v) { promise->set_value({false, v}); };
    bool h = invoke_handler(app, std::move(c), table);
    if (handled) *handled = h;
    // Leaves before the wait, so a name that is not in the table does not cost the ten-second
    // timeout.
    if (!h) return std::nullopt;
    // A synchronous command has already filled the future by now; the limit matters for
    // asynchronous ones, where it turns a lost answer into a test failure instead of a hang.
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
};

// The complete list of front-end commands: name, asynchronous, argument keys in decoding order.
struct CommandEntry {
  const char* name;
  bool async;
  std::vector<std::string> keys;
};
// Keys are compared as vectors, so their order counts as well as their spelling. Adding or
// removing an entry also means updating the count asserted in
// RegisteredCommandsMatchTheCommandList.
const std::vector<CommandEntry> kAllCommands = {
    {"get_settings", false, {}},
    {"save_settings", false, {"settings"}},
    {"verify_password", false, {"password"}},
    {"change_password", false, {"req"}},
    {"get_system_fonts", false, {}},
    {"get_media_port", false, {}},
    {"restart_api_server", false, {}},
    {"auth_login", true, {"email", "password"}},
    {"auth_validate", true, {}},
    {"auth_logout", true, {}},
    {"auth_get_session", false, {}},
    {"auth_oauth_start", false, {"provider"}},
    {"auth_oauth_poll", true, {"ticket"}},
    {"sync_now", true, {}},
    {"sync_get_status", false, {}},
    {"combo_compute", true, {"module", "cacheKeys", "toleranceSecs", "minStrategies"}},
    {"combo_auto", true, {"module", "strategyNames", "toleranceSecs", "minStrategies"}},
    {"combo_coverage", false, {"module"}},
    {"combo_strategies", false, {"module"}},
    {"combo_auto_load", false, {"module"}},
    {"paper_refresh", true, {"module"}},
    {"paper_replay", false, {"module"}},
    {"paper_snapshot", false, {"module"}},
    {"paper_get_follows", false, {"module"}},
    {"paper_set_follow", false, {"module", "kind", "cacheKey", "enabled"}},
    {"paper_follow_all", false, {"module", "enabled"}},
    {"query_run_trades", true, {"module", "cacheKey", "cursor", "limit"}},
    {"query_backtest_runs", false, {"module", "page", "pageSize", "sorts"}},
    {"query_timing_signals", false, {"module"}},
    {"query_model_signals", false, {"module"}},
    {"query_portfolio", false, {"module"}},
    {"query_dashboard_overview", false, {}},
    {"scheduler_get_jobs", false, {}},
    {"scheduler_save_job", false, {"id", "cron", "enabled"}},
    {"scheduler_run_now", true, {"id"}},
    {"fetch_orders", true, {"url"}},
    {"send_open_order", true, {"url", "request"}},
    {"send_close_order", true, {"url", "request"}},
    {"close_all_orders", true, {"url", "request"}},
    {"get_backup_config", false, {}},
    {"save_backup_config", false, {"config"}},
    {"set_scheduled_backup_password", false, {"password"}},
    {"create_local_backup", true, {"password"}},
    {"restore_local_backup", true, {"backupPath", "password"}},
    {"list_local_backups", false, {}},
    {"delete_local_backup", false, {"filename"}},
    {"create_s3_backup", true, {"password"}},
    {"restore_s3_backup", true, {"key", "password"}},
    {"delete_s3_backup", true, {"key"}},
    {"list_s3_backups", true, {}},
    {"test_s3_connection", true, {"config"}},
    {"pick_file", false, {}},
    {"pick_folder", false, {}},
    {"save_docx", true, {"html", "defaultName", "images"}},
    {"save_image", false, {"filename", "dataBase64", "contentType", "contentId"}},
    {"copy_image_from_path", false, {"srcPath", "contentType", "contentId"}},
    {"save_media", false, {"filename", "dataBase64", "contentType", "contentId", "mediaType"}},
    {"copy_media_from_path", false, {"srcPath", "contentType", "contentId", "mediaType"}},
    {"read_image", false, {"relativePath"}},
    {"delete_media_file", false, {"contentType", "contentId", "relativePath"}},
    {"clean_unused_media", false, {"contentType", "contentId", "content"}},
    {"open_folder", false, {"path"}},
    {"open_file_in_explorer", false, {"filePath"}},
    {"open_external_url", false, {"url"}},
    {"move_to_recycle", false, {"itemType", "id"}},
    {"batch_move_to_recycle", true, {"itemType", "ids"}},
    {"list_recycle_items", false, {}},
    {"restore_item", false, {"id"}},
    {"permanent_delete", false, {"id"}},
    {"cleanup_expired", false, {}},
    {"send_ai_message", true, {"content", "message", "model"}},
    {"fetch_ai_models", true, {"model"}},
    {"fetch_translation_models", true, {"modelType"}},
    {"get_translation_status", false, {}},
    {"clear_translation_cache", false, {"language"}},
    {"manual_check_update", true, {}},
    {"get_pending_update", false, {}},
    {"install_pending_update", false, {}},
};

// Small commands that mostly hand back what they decoded, so the answer shows the decoder's
// result. Keys pair with the lambda parameters by position after the context, and the parameter
// type selects the decoding rule being tested.
CommandTable sample_table() {
  CommandTable t;
  t.sync("take_u32", {"value"}, [](CommandContext&, uint32_t v) { return v; });
  t.sync("take_i64", {"value"}, [](CommandContext&, int64_t v) { return v; });
  t.sync("take_bool", {"enabled"}, [](CommandContext&, bool v) { return v; });
  // Writes an empty optional back as an explicit null, which lets the cases show that a missing
  // key and a null value decode alike.
  t.sync("take_opt", {"cursor", "limit"},
         [](CommandContext&, std::optional<std::string> c, std::optional<uint32_t> l) {
           ordered_json r;
           r["cursor"] = c ? ordered_json(*c) : ordered_json(nullptr);
           r["limit"] = l ? ordered_json(*l) : ordered_json(nullptr);
           return r;
         });
  // Joining the strings in parameter order exposes any mix-up of keys: a, b and c must come back
  // as "abc".
  t.sync("take_three", {"filename", "dataBase64", "contentType"},
         [](CommandContext&, std::string a, std::string b, std::string c) { return a + b + c; });
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void. AppError is expected to reach the caller as an object with code and message, and
  // TextError below as a bare string.
  t.sync("fail_app", {},
         [](CommandContext&) -> ordered_json { throw AppError("WRONG_PASSWORD", "密码错误"); });
  t.sync("fail_text", {}, [](CommandContext&) -> ordered_json { throw TextError("请求失败: boom"); });
  t.sync("nothing", {}, [](CommandContext&) {});
  // Puts the id into the message, so the rejection also proves that the decoded argument reached
  // the handler.
  t.async("async_fail", {"id"}, [](CommandContext&, std::string id) -> std::string {
    throw AppError("NOT_FOUND", "no job " + id);
  });
  t.async("async_echo", {"list"}, [](CommandContext&, std::vector<std::string> l) { return l; });
  return t;
}

}  // namespace

TEST(DispatcherTest, RegisteredCommandsMatchTheCommandList) {
  ASSERT_EQ(kAllCommands.size(), 78u);
  std::map<std::string, const CommandEntry*> by_name;
  // Stores pointers into kAllCommands, which stay valid because the list is constant and lives for
  // the whole program.
  for (auto& c : kAllCommands) by_name[c.name] = &c;
  const auto& table = command_table();
  // Checks strictly in one direction: whatever is registered must be listed with the same kind and
  // keys. The opposite direction is only reported further down.
  for (const auto& name : table.names()) {
    auto it = by_name.find(name);
    // Stops here on an unknown name, since the checks below dereference the iterator.
    ASSERT_NE(it, by_name.end()) << "registered command not in the list: " << name;
    const auto* entry = table.find(name);
    EXPECT_EQ(entry->kind == CommandTable::Kind::Async, it->second->async) << name;
    EXPECT_EQ(entry->keys, it->second->keys) << name;
  }
  std::vector<std::string> missing;
  for (auto& c : kAllCommands)
    if (!table.find(c.name)) missing.push_back(c.name);
  // Listed commands without a registration are printed as information and do not fail the test.
  if (!missing.empty()) {
    std::string list;
    for (auto& m : missing) list += " " + m;
    std::cout << "[ INFO     ] commands not built yet:" << list << "\n";
  }
}

TEST(DispatcherTest, ArgumentDecoding) {
  auto table = sample_table();
  Caller c;
  struct Case {
    const char* command;
    Json args;
    bool ok;
    std::string expect;  // the result's dump, or the start of the rejection text
  };
  // Covers the edges of each type. 4294967295 is the largest uint32_t and passes, while 4294967296
  // must be rejected rather than wrap to 0; likewise 9223372036854775808 is one past INT64_MAX.
  // There is no coercion: 5.0 is refused although it is whole, and so are "5" for a number and 1
  // for a bool. Keys are case-sensitive, so "Enabled" counts as missing, while a surplus key such
  // as "app" is ignored.
  const std::vector<Case> cases = {
      {"take_u32", {{"value", 0}}, true, "0"},
      {"take_u32", {{"value", 4294967295u}}, true, "4294967295"},
      {"take_u32",
       {{"value", -1}},
       false,
       "\"invalid args `value` for command `take_u32`: invalid value: integer `-1`"},
      {"take_u32",
       {{"value", 4294967296ull}},
       false,
       "\"invalid args `value` for command `take_u32`: invalid value"},
      {"take_u32",
       {{"value", 5.0}},
       false,
       "\"invalid args `value` for command `take_u32`: invalid type: floating point"},
      {"take_u32",
       {{"value", "5"}},
       false,
       "\"invalid args `value` for command `take_u32`: invalid type: string"},
      {"take_i64", {{"value", INT64_MIN}}, true, "-9223372036854775808"},
      {"take_i64", {{"value", INT64_MAX}}, true, "9223372036854775807"},
      {"take_i64",
       {{"value", 9223372036854775808ull}},
       false,
       "\"invalid args `value` for command `take_i64`: invalid value"},
      {"take_bool", {{"enabled", true}}, true, "true"},
      {"take_bool",
       {{"enabled", "true"}},
       false,
       "\"invalid args `enabled` for command `take_bool`: invalid type: string"},
      {"take_bool",
       {{"enabled", 1}},
       false,
       "\"invalid args `enabled` for command `take_bool`: invalid type: integer"},
      {"take_bool", Json::object(), false,
       "\"invalid args `enabled` for command `take_bool`: command take_bool missing required key enabled\""},
      {"take_bool",
       {{"Enabled", true}},
       false,
       "\"invalid args `enabled` for command `take_bool`: command take_bool missing"},
      {"take_opt", Json::object(), true, R"({"cursor":null,"limit":null})"},
      {"take_opt", {{"cursor", nullptr}, {"limit", nullptr}}, true, R"({"cursor":null,"limit":null})"},
      {"take_opt", {{"cursor", "c1"}, {"limit", 7}}, true, R"({"cursor":"c1","limit":7})"},
      {"take_opt", {{"limit", -1}}, false, "\"invalid args `limit` for command `take_opt`: invalid value"},
      {"take_opt",
       {{"limit", 4294967296ull}},
       false,
       "\"invalid args `limit` for command `take_opt`: invalid value"},
      // The first argument in decoding order decides, whatever else is wrong.
      {"take_three",
       {{"dataBase64", 5}},
       false,
       "\"invalid args `filename` for command `take_three`: command take_three missing required key "
       "filename\""},
      {"take_three",
       {{"filename", "a"}, {"dataBase64", "b"}, {"contentType", "c"}, {"app", 1}},
       true,
       "\"abc\""},
      {"fail_app", Json::object(), false, R"({"code":"WRONG_PASSWORD","message":"密码错误"})"},
      {"fail_text", Json::object(), false, "\"请求失败: boom\""},
      {"nothing", Json::object(), true, "null"},
  };
  for (const auto& k : cases) {
    auto a = c.call(table, k.command, k.args);
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(a) << k.command << " " << k.args.dump();
    EXPECT_EQ(a->ok, k.ok) << k.command << " " << k.args.dump() << " -> " << a->value.dump();
    // Passing false for ensure_ascii leaves UTF-8 text unescaped, so the Chinese messages match
    // the literals above.
    std::string got = a->value.dump(-1, ' ', false);
    // Compares only as many characters as expect holds. An expectation ending in "invalid value"
    // without a closing quote therefore leaves the rest of the message open. A result shorter than
    // expect still fails.
    EXPECT_EQ(got.substr(0, k.expect.size()), k.expect) << k.command << " " << k.args.dump();
  }
}

TEST(DispatcherTest, BytesPayloadAndUnknownNames) {
  auto table = sample_table();
  Caller c;
  // With the bytes flag set there are no named arguments to look up, so the missing key is
  // reported with its own wording.
  auto a = c.call(table, "take_bool", Json(), true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value.get<std::string>(),
            "invalid args `enabled` for command `take_bool`: command take_bool expected a value for key "
            "enabled but "
            "the IPC call used a bytes payload");
  // Names must match exactly: a different case, a trailing space, a mere prefix and the empty
  // string are all turned down.
  for (const char* name : {"Take_bool", "take_bool ", "take", ""}) {
    // Starts as true so that the check below passes only if the call really wrote false.
    bool handled = true;
    EXPECT_FALSE(c.call(table, name, Json::object(), false, &handled));
    EXPECT_FALSE(handled) << name;
  }
  // The shell's answer to an unknown name.
  std::promise<ordered_json> p;
  // Goes through dispatch rather than invoke_handler, because dispatch is what turns an unhandled
  // name into a rejection. Capturing p by reference is enough here, as get() blocks in the same
  // scope until the answer is in.
  InvokeCall call;
  call.command = "no_such_command";
  // Resolving by mistake yields a text that fails the comparison, instead of leaving get() waiting
  // forever.
  call.resolve = [&](const ordered_json&) { p.set_value("resolved?"); };
  call.reject = [&](const ordered_json& v) { p.set_value(v); };
  dispatch(c.app, std::move(call));
  EXPECT_EQ(p.get_future().get(), "Command no_such_command not found");
}

TEST(DispatcherTest, AsynchronousCommandsAnswerFromTheirTask) {
  auto table = sample_table();
  Caller c;
  // The handler throws inside its task, and the exception must still come back as an ordinary
  // rejection.
  auto a = c.call(table, "async_fail", {{"id", "job1"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value.dump(), R"({"code":"NOT_FOUND","message":"no job job1"})");
  // A missing argument is still spawned and rejected from within the task.
  bool handled = false;
  a = c.call(table, "async_fail", Json::object(), false, &handled);
  EXPECT_TRUE(handled);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value.get<std::string>(),
            "invalid args `id` for command `async_fail`: command async_fail missing required key id");
  // The inner braces hold two plain strings, so they become an array, and the outer pair becomes
  // an object: {"list":["x","y"]}.
  a = c.call(table, "async_echo", {{"list", {"x", "y"}}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value.dump(), R"(["x","y"])");
}

TEST(DispatcherTest, SynchronousCommandsAnswerInCallOrder) {
  CommandTable t;
  std::vector<int> order;
  // Records when the handler runs, separately from when the answer arrives, so the two sequences
  // can be compared at the end.
  t.sync("step", {"n"}, [&](CommandContext&, uint32_t n) {
    order.push_back(static_cast<int>(n));
    return n;
  });
  support::RecordingApp app;
  std::vector<int> answers;
  for (uint32_t i = 0; i < 20; ++i) {
    InvokeCall call;
    call.command = "step";
    call.args = {{"n", i}};
    call.resolve = [&](const ordered_json& v) { answers.push_back(v.get<int>()); };
    // -1 cannot equal any expected value from 0 to 19, so a rejection shows up in the comparison
    // below.
    call.reject = [&](const ordered_json&) { answers.push_back(-1); };
    ASSERT_TRUE(invoke_handler(app, std::move(call), t));
    // Checking the size after each call is what proves the answer came in time; checking once
    // after the loop would also accept late answers.
    ASSERT_EQ(answers.size(), i + 1) << "a synchronous call is answered before invoke_handler returns";
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i], i);
  EXPECT_EQ(order, answers);
}

TEST(DispatcherTest, MediaPortIsZeroUntilSetOnce) {
  MediaPortCell cell;
  EXPECT_EQ(cell.get(), 0);
  EXPECT_TRUE(cell.set(43123));
  // The first value wins: a second set reports false and leaves 43123 in place.
  EXPECT_FALSE(cell.set(1));
  EXPECT_EQ(cell.get(), 43123);
  Caller c;
  auto a = c.call(command_table(), "get_media_port", Json::object());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  // The local cell above is separate from the one behind the command, so only the type is checked
  // here. A signed integer would fail, since the JSON library tracks unsigned numbers separately.
  EXPECT_TRUE(a->value.is_number_unsigned());
}
