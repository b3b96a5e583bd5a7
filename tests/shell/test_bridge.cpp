/*
 * Follows a page's call through the bridge: the message text is parsed, the page's origin and
 * window label are checked, the call goes to a facility of the host or to the application's
 * handler, and the reply comes back as JSON text. The first fixture uses the program's real
 * handler with a fake host; the later bridge tests pass in small handlers to control answers,
 * order and threads. The wire tests need no bridge and check the exact text of requests, replies,
 * event scripts and page addresses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "platform/bridge.hpp"
#include "support/recording_app.hpp"

using namespace corvane;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Notes each control, query and dialog before it answers, so an empty list proves that a refused
// call never got this far. The dialogs call back at once on the calling thread with whatever the
// test has set.
class FakeHost final : public FacilityHost {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> open_answer;
  std::optional<std::string> save_answer;
  OpenDialogOptions last_open;

  bool window_control(std::string_view label, WindowControl control) override {
    // For example "main:control:" followed by the numeric value of the control.
    calls.push_back(std::string(label) + ":control:" + std::to_string(static_cast<int>(control)));
    return label == "main";
  }
  std::optional<ordered_json> window_query(std::string_view label, WindowQuery query) override {
    calls.push_back(std::string(label) + ":query:" + std::to_string(static_cast<int>(query)));
    if (label != "main") return std::nullopt;
    // True for this one query and false for others, so a reply of true also shows that the right
    // query was passed on.
    return ordered_json(query == WindowQuery::IsMaximized);
  }
  std::vector<std::string> window_labels() override { return {"main"}; }
  void open_dialog(const OpenDialogOptions& o, PathsDone done) override {
    // Copied, because the reference need not be valid once the call has returned.
    last_open = o;
    calls.push_back("open");
    done(open_answer);
  }
  void save_dialog(const SaveDialogOptions& o, PathDone done) override {
    calls.push_back("save:" + o.default_path);
    done(save_answer);
  }
  void message_dialog(const MessageDialogOptions& o, ClosedDone done) override {
    calls.push_back("message:" + o.kind + ":" + o.message);
    done();
  }
};

struct Reply {
  uint64_t id = 0;
  bool ok = false;
  ordered_json value;
};

class BridgeTest : public ::testing::Test {
 protected:
  AppContext ctx = create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets()));
  support::RecordingApp app;
  FakeHost host;
  // Built from the three members above, so it must stay declared after them: members are created
  // in this order and destroyed in reverse, which ends the bridge before what it refers to.
  Bridge bridge{ctx, app, host, invoke_handler_for_shell};

  // A page of the application itself, shown in the window with the given label.
  static CallOrigin main_page(std::string label = "main") {
    return CallOrigin{true, "corvane://localhost/dashboard", label, label};
  }

  Reply send(const CallOrigin& origin, const std::string& message) {
    // Shared because a callback may have to be copyable, while a promise can only be moved. A
    // second answer to the same call would make set_value throw.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    bridge.handle(origin, message, [promise](std::string text) { promise->set_value(std::move(text)); });
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto v = ordered_json::parse(fut.get());
    Reply r;
    r.id = v["id"];
    r.ok = v["ok"];
    // The reply carries either a value or an error; both land in the same field, so a test reads
    // ok to know which it has.
    r.value = r.ok ? v["value"] : v["error"];
    return r;
  }

  // Sends each call with id 7 and, unless told otherwise, empty arguments from the main window.
  Reply call(const std::string& command, json args = json::object(), const CallOrigin& origin = main_page()) {
    return send(origin, json{{"id", 7}, {"cmd", command}, {"args", std::move(args)}}.dump());
  }
};

TEST_F(BridgeTest, UnknownCommandIsRejectedAsNotFound) {
  auto r = call("no_such_command");
  EXPECT_EQ(r.id, 7u);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Command no_such_command not found");
  // Exact, case-sensitive names.
  EXPECT_EQ(call("Get_media_port").value, "Command Get_media_port not found");
}

TEST_F(BridgeTest, OwnCommandsReachTheDispatcher) {
  auto r = call("get_media_port");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 0);
  // Also from a window whose label has no facility grants.
  EXPECT_TRUE(call("get_media_port", json::object(), main_page("other")).ok);
}

TEST_F(BridgeTest, ForeignPagesCanCallNothing) {
  // The label is the one that has the grants, so it is the foreign origin alone that causes the
  // refusal, and it holds even for the application's own commands.
  CallOrigin foreign{false, "https://elsewhere.example/", "main", "main"};
  auto r = call("get_media_port", json::object(), foreign);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Command get_media_port not allowed by ACL");
  EXPECT_EQ(call("plugin:window|minimize", json::object(), foreign).value,
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(BridgeTest, RefusedFacilityNeverReachesTheHost) {
  // Three ways to be refused with the same wording: a window command not granted to "main", one
  // that is granted to "main" but comes from another window, and a facility without a grant.
  auto r = call("plugin:window|hide");
  EXPECT_EQ(r.value, "Command plugin:window|hide not allowed by ACL");
  r = call("plugin:window|minimize", json::object(), main_page("other"));
  EXPECT_EQ(r.value, "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(call("plugin:updater|check").value, "Command plugin:updater|check not allowed by ACL");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(BridgeTest, WindowControlsActOnTheCallingWindow) {
  const std::pair<const char*, WindowControl> cases[] = {
      {"plugin:window|start_dragging", WindowControl::StartDragging},
      {"plugin:window|minimize", WindowControl::Minimize},
      {"plugin:window|maximize", WindowControl::Maximize},
      {"plugin:window|unmaximize", WindowControl::Unmaximize},
      {"plugin:window|toggle_maximize", WindowControl::ToggleMaximize},
      {"plugin:window|close", WindowControl::Close},
      {"plugin:window|set_focus", WindowControl::SetFocus},
  };
  for (auto& [cmd, control] : cases) {
    // Cleared for each command, so the comparison below demands exactly one call to the host.
    host.calls.clear();
    auto r = call(cmd);
    EXPECT_TRUE(r.ok) << cmd;
    // Success without a result is sent as null.
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(host.calls,
              std::vector<std::string>{"main:control:" + std::to_string(static_cast<int>(control))});
  }
  auto q = call("plugin:window|is_maximized");
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.value, true);
}

TEST_F(BridgeTest, DialogsAnswerPathsOrNull) {
  // The form of the answer follows the request: a single choice gives one string, "multiple" gives
  // an array, and no path at all gives null.
  host.open_answer = {"/tmp/a.docx"};
  auto r =
      call("plugin:dialog|open",
           {{"options", {{"title", "Pick"}, {"filters", {{{"name", "Word"}, {"extensions", {"docx"}}}}}}}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "/tmp/a.docx");
  EXPECT_EQ(host.last_open.title, "Pick");
  // Asserted because the next line indexes the first filter.
  ASSERT_EQ(host.last_open.filters.size(), 1u);
  EXPECT_EQ(host.last_open.filters[0].extensions, std::vector<std::string>{"docx"});

  host.open_answer = {"/a", "/b"};
  r = call("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  EXPECT_EQ(r.value, (ordered_json{"/a", "/b"}));

  // An empty list stands for a dialog closed without a choice, which succeeds with null and is not
  // an error.
  host.open_answer = {};
  EXPECT_EQ(call("plugin:dialog|open").value, nullptr);

  host.save_answer = std::nullopt;
  // The page writes "defaultPath" and the bridge fills default_path from it; the host's note below
  // shows that it arrived.
  r = call("plugin:dialog|save", {{"options", {{"defaultPath", "note.docx"}}}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(host.calls.back(), "save:note.docx");

  // Unlike open and save, the message dialog takes its arguments at the top level and not inside
  // "options".
  r = call("plugin:dialog|message", {{"message", "hello"}, {"kind", "warning"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(host.calls.back(), "message:warning:hello");
}

TEST_F(BridgeTest, ShellOpenGoesThroughTheOpener) {
  auto r = call("plugin:shell|open", {{"path", "https://example.com/doc"}});
  EXPECT_TRUE(r.ok);
  // The address goes to the application's opener, which notes it with the prefix "url:"; the fake
  // host has no part in this.
  EXPECT_EQ(app.recording_opener().opened, std::vector<std::string>{"url:https://example.com/doc"});
}

TEST_F(BridgeTest, PageEventsAreEmittedToTheApplication) {
  auto r = call("plugin:event|emit", {{"event", "note-saved"}, {"payload", {{"id", 3}}}});
  EXPECT_TRUE(r.ok);
  auto events = app.events_named("note-saved");
  ASSERT_EQ(events.size(), 1u);
  // The payload arrives as a JSON object, not as text.
  EXPECT_EQ(events[0].payload, (ordered_json{{"id", 3}}));
  EXPECT_TRUE(call("plugin:event|listen", {{"event", "x"}}).ok);
}

TEST_F(BridgeTest, AppFacilityReportsTheConfiguration) {
  // These come from the context's configuration, so the expected text here has to change along
  // with it.
  EXPECT_EQ(call("plugin:app|version").value, "0.2.14");
  EXPECT_EQ(call("plugin:app|name").value, "Corvane");
  EXPECT_EQ(call("plugin:app|identifier").value, "com.corvane.app");
}

TEST_F(BridgeTest, GrantedButUnbuiltFacilitiesSaySo) {
  // The wording differs from the refusal by the access list, so a page can tell a forbidden
  // command from one that is allowed but not built.
  auto r = call("plugin:menu|new");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Command plugin:menu|new is not supported by this shell");
}

TEST_F(BridgeTest, BytesPayloadIsRefusedByTheCommand) {
  // The message itself is well formed, so the reply still carries its id; it is the bytes flag
  // that the command refuses.
  auto r = send(main_page(), R"({"id":9,"cmd":"plugin:dialog|open","args":{},"bytes":true})");
  EXPECT_EQ(r.id, 9u);
  EXPECT_FALSE(r.ok);
}

TEST_F(BridgeTest, MalformedMessagesAreRejected) {
  auto r = send(main_page(), "not json");
  EXPECT_FALSE(r.ok);
  // The command is missing but the id can be read, so the rejection goes back under it and the
  // page can match it to its call.
  r = send(main_page(), R"({"id":4})");
  EXPECT_EQ(r.id, 4u);
  EXPECT_FALSE(r.ok);
}

TEST(BridgeHandlerTest, AnswersOnceAndRejectsDroppedCalls) {
  // No asset store is needed, since no page is loaded here.
  AppContext ctx = create_app_context(nullptr);
  support::RecordingApp app;
  FakeHost host;
  std::vector<std::string> answers;
  auto collect = [&](std::string t) { answers.push_back(std::move(t)); };
  CallOrigin origin{true, "corvane://localhost/", "main", "main"};

  // The first answer counts; the later resolve and reject are ignored and reach the page in no
  // form.
  Bridge twice(ctx, app, host, [](AppHandle&, ShellCall c) {
    c.resolve(1);
    c.resolve(2);
    c.reject("late");
  });
  twice.handle(origin, R"({"id":1,"cmd":"x"})", collect);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"({"id":1,"ok":true,"value":1})");

  answers.clear();
  // This handler lets the call go without using either callback. The bridge notices and rejects
  // it, so a page never waits for ever on a lost call.
  Bridge dropping(ctx, app, host, [](AppHandle&, ShellCall) {});
  dropping.handle(origin, R"({"id":2,"cmd":"lost"})", collect);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"({"id":2,"ok":false,"error":"Command lost was dropped without an answer"})");

  answers.clear();
  // An exception from the handler becomes a rejection with its text.
  Bridge throwing(ctx, app, host, [](AppHandle&, ShellCall) { throw std::runtime_error("bad"); });
  throwing.handle(origin, R"({"id":3,"cmd":"t"})", collect);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"({"id":3,"ok":false,"error":"bad"})");
}

// Answers can come from the worker as well as from the test's thread, so mu guards them, and cv
// announces each new one. The tests create their bridge as a local, so it is gone before these
// members are.
class BridgeWorkerTest : public ::testing::Test {
 protected:
  AppContext ctx = create_app_context(nullptr);
  support::RecordingApp app;
  FakeHost host;
  CallOrigin origin{true, "corvane://localhost/", "main", "main"};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;  // reply texts, in the order they came

  Bridge::Answer collect() {
    // Takes mu, so a handler must not hold that lock while it resolves or rejects a call.
    return [this](std::string t) {
      std::lock_guard lk(mu);
      answers.push_back(std::move(t));
      cv.notify_all();
    };
  }
  // Waits until at least n answers are in, and gives false after ten seconds. The condition looks
  // at the list itself, so answers that came before the call count too.
  bool answered(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return answers.size() >= n; });
  }
};

// Synchronous commands go to the serial worker: they run one at a time in call order, while shell
// calls and asynchronous commands are answered on the calling thread in the meantime.
TEST_F(BridgeWorkerTest, SyncCommandsRunInCallOrderOffTheCallingThread) {
  std::vector<std::string> ran;
  bool released = false;
  const auto caller = std::this_thread::get_id();
  // The last argument picks the commands that go to the worker: "slow" and "quick" here. The
  // bridge is declared after the variables its handler refers to, so it is destroyed before them.
  Bridge bridge(
      ctx, app, host,
      [&](AppHandle&, ShellCall c) {
        {
          std::unique_lock lk(mu);
          ran.push_back(c.command + (std::this_thread::get_id() == caller ? "@caller" : "@worker"));
          cv.notify_all();
          // The wait gives up the lock while it sleeps, so the other answers can be stored
          // meanwhile. The limit lets a broken test fail instead of hanging.
          if (c.command == "slow") cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; });
        }
        // Outside the locked block on purpose: resolving runs the collecting callback, which locks
        // the same mutex and would deadlock.
        c.resolve(c.command);
      },
      [](std::string_view name) { return name == "slow" || name == "quick"; });

  bridge.handle(origin, R"({"id":1,"cmd":"slow"})", collect());
  bridge.handle(origin, R"({"id":2,"cmd":"quick"})", collect());
  {
    std::unique_lock lk(mu);
    // Makes sure "slow" is already running on the worker. Without this wait "other" could be noted
    // first, and the expected order at the end would not hold.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !ran.empty(); }));
  }
  // While "slow" holds the worker: a window query and an asynchronous command are answered at once.
  bridge.handle(origin, R"({"id":3,"cmd":"plugin:window|is_maximized"})", collect());
  bridge.handle(origin, R"({"id":4,"cmd":"other"})", collect());
  // Calls 1 and 2 are still held up, so the first two answers must be those of calls 3 and 4.
  ASSERT_TRUE(answered(2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":3,"ok":true,"value":true})",
                                                 R"({"id":4,"ok":true,"value":"other"})"}));
    // Changed under the lock that the waiting handler uses, so the wake-up cannot fall between its
    // check and its sleep.
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(answered(4));
  std::lock_guard lk(mu);
  EXPECT_EQ(answers[2], R"({"id":1,"ok":true,"value":"slow"})");
  EXPECT_EQ(answers[3], R"({"id":2,"ok":true,"value":"quick"})");
  // "quick" was called second but ran last, behind "slow". The window query is not listed, because
  // the host answers it and the handler never sees it.
  EXPECT_EQ(ran, (std::vector<std::string>{"slow@worker", "other@caller", "quick@worker"}));
}

// Stopping the worker lets the running command finish; the queued call is still answered once, and a
// later one is rejected as dropped.
TEST_F(BridgeWorkerTest, StoppedWorkerAnswersEveryCallOnce) {
  // The first promise tells the test that the command is running; the second lets it finish.
  std::promise<void> started, release;
  auto release_future = release.get_future().share();
  Bridge bridge(
      ctx, app, host,
      [&](AppHandle&, ShellCall c) {
        if (c.command == "slow") {
          // A promise can be set once, which fits because "slow" is sent a single time.
          started.set_value();
          release_future.wait_for(std::chrono::seconds(10));
        }
        c.resolve(c.command);
      },
      [](std::string_view) { return true; });
  bridge.handle(origin, R"({"id":1,"cmd":"slow"})", collect());
  bridge.handle(origin, R"({"id":2,"cmd":"queued"})", collect());
  // Without this the worker could be stopped before it had taken up "slow", and no running command
  // would be tested.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Released from a second thread because stop_worker waits for the running command and so blocks
  // this one.
  std::thread releaser([&] { release.set_value(); });
  bridge.stop_worker();
  releaser.join();
  bridge.handle(origin, R"({"id":3,"cmd":"late"})", collect());
  std::lock_guard lk(mu);
  // Exactly three, so no call was answered twice or left out.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], R"({"id":1,"ok":true,"value":"slow"})");
  // Just the id is checked: the queued call may have been run or dropped by the time the worker
  // stopped, and either is accepted.
  EXPECT_TRUE(answers[1].starts_with(R"({"id":2,)")) << answers[1];
  EXPECT_EQ(answers[2], R"({"id":3,"ok":false,"error":"Command late was dropped without an answer"})");
}

TEST(BridgeWireTest, RequestParsing) {
  auto r = parse_bridge_request(R"({"id":5,"cmd":"combo_compute","args":{"module":"coin"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 5u);
  EXPECT_EQ(r->command, "combo_compute");
  EXPECT_EQ(r->args, (json{{"module", "coin"}}));
  EXPECT_FALSE(r->bytes_payload);
  // Arguments sent as null count as none and become an empty object, so commands need not treat
  // null on its own.
  r = parse_bridge_request(R"({"id":6,"cmd":"x","args":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, json::object());
  // The message as a whole is refused when the id is negative, the command is not a string, or the
  // text is JSON but not an object.
  EXPECT_FALSE(parse_bridge_request(R"({"id":-1,"cmd":"x"})"));
  EXPECT_FALSE(parse_bridge_request(R"({"id":1,"cmd":5})"));
  EXPECT_FALSE(parse_bridge_request(R"([1])"));
}

TEST(BridgeWireTest, ReplyText) {
  // Keys keep the order in which they were added, "z" before "a", and Chinese text is written as
  // it is, without escapes.
  EXPECT_EQ(bridge_reply(7, true, ordered_json{{"z", 1}, {"a", "中"}}),
            R"({"id":7,"ok":true,"value":{"z":1,"a":"中"}})");
  // The largest 64-bit unsigned id comes through unrounded. The stray byte FF is replaced with
  // U+FFFD, where the JSON library's default output would throw.
  EXPECT_EQ(bridge_reply(18446744073709551615u, false, "bad\xff"),
            "{\"id\":18446744073709551615,\"ok\":false,\"error\":\"bad\xEF\xBF\xBD\"}");
  EXPECT_EQ(bridge_reply(0, true, nullptr), R"({"id":0,"ok":true,"value":null})");
}

TEST(BridgeWireTest, NumbersAreSpelledAsResultsWriteThem) {
  struct Case {
    ordered_json value;
    const char* text;
  };
  // A floating-point number keeps a fraction even when it is whole, so 2.0 stays "2.0", while
  // integers have none. Large values are written out below 1e16 and with an exponent from there
  // on; 1e-05 is written out as well. Infinity has no form in JSON and becomes null.
  const std::vector<Case> cases = {
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-05, "0.00001"},
      {1e16, "1e16"},
      {2.0, "2.0"},
      {-0.0219, "-0.0219"},
      {0.1 + 0.2, "0.30000000000000004"},
      {ordered_json(std::numeric_limits<double>::infinity()), "null"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {int64_t{-5}, "-5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_reply(1, true, c.value), std::string(R"({"id":1,"ok":true,"value":)") + c.text + "}")
        << c.text;
    // The same spelling has to hold for events, so each value goes through both writers.
    EXPECT_EQ(event_payload_json(ordered_json{{"v", c.value}}), std::string(R"({"v":)") + c.text + "}")
        << c.text;
  }
}

TEST(BridgeWireTest, EventScriptKeepsOrderAndEscapes) {
  // The second name has a quote that must be escaped and a closing script tag that passes
  // unchanged. The third event has an empty payload, which is written as null so that the array
  // stays valid.
  std::vector<QueuedEvent> batch = {{"a", R"({"n":1})"}, {"b\"</script>", "\"x\""}, {"c", ""}};
  EXPECT_EQ(event_dispatch_script(batch),
            "window.__CORVANE_INTERNALS__&&window.__CORVANE_INTERNALS__.dispatch("
            R"([["a",{"n":1}],["b\"</script>","x"],["c",null]]);)");
  // For the relay: the same batch as one JSON text in a string.
  const std::string relay = event_relay_script(batch);
  const std::string call = "window.__corvaneRelay&&window.__corvaneRelay.events(";
  ASSERT_TRUE(relay.starts_with(call) && relay.ends_with(");")) << relay;
  // Cuts off the call in front and the two characters ");" behind. What is left must be one JSON
  // string, and parsing that string again gives the batch.
  const auto text = nlohmann::json::parse(relay.substr(call.size(), relay.size() - call.size() - 2));
  ASSERT_TRUE(text.is_string());
  EXPECT_EQ(nlohmann::json::parse(text.get<std::string>()),
            nlohmann::json::parse(R"([["a",{"n":1}],["b\"</script>","x"],["c",null]])"));
  EXPECT_EQ(event_payload_json(ordered_json{{"z", 1}, {"a", "中"}}), R"({"z":1,"a":"中"})");
  EXPECT_EQ(event_payload_json(ordered_json(std::string("bad\xff"))), "\"bad\xEF\xBF\xBD\"");
}

TEST(BridgeWireTest, AppOrigin) {
  // The main page has the bare root as its address; other pages keep their path.
  EXPECT_EQ(app_page_url("index.html"), "corvane://localhost/");
  EXPECT_EQ(app_page_url("pet-window/index.html"), "corvane://localhost/pet-window/index.html");
  const std::pair<const char*, bool> cases[] = {
      {"corvane://localhost/", true},
      {"corvane://localhost", true},
      {"corvane://localhost/dashboard", true},
      {"corvane://localhost?x", true},
      {"corvane://localhost.evil/", false},
      {"corvane://localhost@evil/", false},
      {"corvane://other/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto& [url, own] : cases) EXPECT_EQ(is_app_url(url), own) << url;
}

TEST(BridgeWireTest, ScriptsDefineTheInterface) {
  EXPECT_NE(bridge_page_script().find("__CORVANE__"), std::string_view::npos);
  EXPECT_NE(bridge_relay_script().find("messageHandlers.corvane"), std::string_view::npos);
  // The same name that event_relay_script calls; if one of the two were renamed alone, relayed
  // events would find no receiver.
  EXPECT_NE(bridge_relay_script().find("__corvaneRelay"), std::string_view::npos);
  EXPECT_NE(bridge_page_script().find("corvane:events"), std::string_view::npos);
}

}  // namespace
