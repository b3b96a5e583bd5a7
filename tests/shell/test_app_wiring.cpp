/*
 * Drives the shell hooks (window events, tray, second launch, setup, command calls, control
 * requests) against a shell that notes what it is asked to do and opens no windows. Actions and
 * the exit code are read from that shell, and the events the hooks send are read from the
 * recording app behind its handle. Since actions pile up, the tray tables build a fresh shell for
 * each case. Tests that touch the data folder or the environment create their scoped helper before
 * they run the code under test. The last test starts real background threads, which may outlive
 * it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/prevent_default.hpp"
#include "services/auth/auth_session.hpp"
#include "services/scheduler/scheduler_service.hpp"
#include "services/sync/sync_remote.hpp"
#include "support/credential_support.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// A shell that records what the hooks ask of it.
class FakeShell final : public Shell {
 public:
  // With has_main false, has_window answers false for any label, which is how the tests stand for
  // a program whose main window is gone. The asset store is a copy of the embedded one, owned by
  // the context.
  explicit FakeShell(bool has_main = true) : has_main_(has_main) {
    context_ = create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets()));
  }
  std::vector<std::string> actions;
  std::optional<TrayLayout> tray;
  std::optional<int> exit_code;
  // Set before setup_app: create_tray then throws before it stores the layout, so tray stays
  // empty.
  bool fail_tray = false;

  AppHandle& handle() override { return app_; }
  const AppContext& context() const override { return context_; }
  int run() override { return 0; }
  void exit(int code) override { exit_code = code; }
  // Runs the task on the calling thread before returning, so a test can check its effects right
  // after the hook without waiting.
  void post(std::function<void()> task) override { task(); }
  bool has_window(std::string_view label) const override { return has_main_ && label == "main"; }
  bool show_window(std::string_view label) override { return record("show:", label); }
  bool hide_window(std::string_view label) override { return record("hide:", label); }
  bool focus_window(std::string_view label) override { return record("focus:", label); }
  void create_tray(const TrayLayout& layout) override {
    if (fail_tray) throw std::runtime_error("no tray");
    tray = layout;
  }

 private:
  bool record(const char* what, std::string_view label) {
    // Noted before the window is looked up, so a request for a missing window still leaves an
    // entry such as "show:main". An empty list therefore proves that the hook asked for nothing,
    // not that the request failed.
    actions.push_back(what + std::string(label));
    return has_window(label);
  }
  bool has_main_;
  AppContext context_;
  support::RecordingApp app_;
};

TEST(AppWiringTest, ClosingHidesTheWindowAndKeepsItOpen) {
  FakeShell shell;
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  on_window_event(shell, "main", close);
  // The hook answers through the event, which it takes by reference; the caller reads the flag
  // afterwards.
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(shell.actions, std::vector<std::string>{"hide:main"});
  EXPECT_FALSE(shell.exit_code);

  WindowEvent focus{WindowEvent::Kind::Focused};
  on_window_event(shell, "main", focus);
  EXPECT_FALSE(focus.prevent_close);
  // Still the one entry from the close above: gaining focus asks nothing of the shell.
  EXPECT_EQ(shell.actions.size(), 1u);
}

TEST(AppWiringTest, TrayMenu) {
  // An empty exit_code means that exit was never called, which is not the same as an exit with
  // code 0.
  struct Case {
    const char* id;
    std::vector<std::string> actions;
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {"show", {"show:main", "focus:main"}, std::nullopt},
      {"quit", {}, 0},
      {"other", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    tray_menu_handler(shell, c.id);
    EXPECT_EQ(shell.actions, c.actions) << c.id;
    EXPECT_EQ(shell.exit_code, c.exit_code) << c.id;
  }
}

TEST(AppWiringTest, OnlyALeftButtonReleaseOnTheTrayShowsTheWindow) {
  for (auto ev : {TrayIconEvent::LeftPress, TrayIconEvent::LeftRelease, TrayIconEvent::RightPress,
                  TrayIconEvent::RightRelease, TrayIconEvent::MiddleRelease, TrayIconEvent::DoubleClick,
                  TrayIconEvent::Enter, TrayIconEvent::Move, TrayIconEvent::Leave}) {
    // A new shell for each event, or the two actions of the left release would still be there when
    // the later events are checked.
    FakeShell shell;
    tray_icon_handler(shell, ev);
    if (ev == TrayIconEvent::LeftRelease)
      EXPECT_EQ(shell.actions, (std::vector<std::string>{"show:main", "focus:main"}));
    else
      EXPECT_TRUE(shell.actions.empty()) << static_cast<int>(ev);
  }
}

// Every way the window is shown again tells the page, which locks itself; a missing window tells
// nothing.
TEST(AppWiringTest, ShowingTheWindowAgainTellsThePage) {
  // The lambdas have different types, so std::function is what lets them share one array and one
  // loop.
  const std::function<void(Shell&)> ways[] = {
      [](Shell& s) { tray_menu_handler(s, "show"); },
      [](Shell& s) { tray_icon_handler(s, TrayIconEvent::LeftRelease); },
      [](Shell& s) {
        second_instance_handler(s, SecondLaunch{{}, "/"});
      },
  };
  for (const auto& way : ways) {
    FakeShell shell;
    way(shell);
    // The cast holds because FakeShell's handle returns its own RecordingApp member.
    auto& app = static_cast<support::RecordingApp&>(shell.handle());
    EXPECT_EQ(app.events_named("window-shown").size(), 1u);
    FakeShell without_main(false);
    way(without_main);
    // Looks at the whole event list and not just at "window-shown", so an event of another name
    // would fail here too.
    EXPECT_TRUE(static_cast<support::RecordingApp&>(without_main.handle()).events().empty());
  }
  // The counter-example: a menu entry that does not show the window sends no event.
  FakeShell shell;
  tray_menu_handler(shell, "quit");
  EXPECT_TRUE(static_cast<support::RecordingApp&>(shell.handle()).events().empty());
}

TEST(AppWiringTest, SecondLaunchShowsAndFocusesMain) {
  FakeShell shell;
  // This launch brings an argument and the one below is empty; neither changes what is asked of
  // the window.
  second_instance_handler(shell, SecondLaunch{{"--x"}, "/"});
  EXPECT_EQ(shell.actions, (std::vector<std::string>{"show:main", "focus:main"}));

  FakeShell without_main(false);
  second_instance_handler(without_main, {});
  // FakeShell notes even requests that fail, so this shows that the handler looks for the window
  // before it asks to show it.
  EXPECT_TRUE(without_main.actions.empty());
}

TEST(AppWiringTest, SetupBuildsTheTrayAndRemovesObsoleteEntries) {
  support::ScopedAppData data;
  // An obsolete name can be a folder with content. A plain remove fails on a folder that is not
  // empty, so this case needs a recursive one.
  fs::create_directories(data.app_dir() / "todos.json");
  // The unnamed streams here close at the end of their statement, so the files are complete on
  // disk before setup_app runs.
  std::ofstream(data.app_dir() / "todos.json" / "inner.txt") << "x";
  std::ofstream(data.app_dir() / "secrets.json") << "{}";
  std::ofstream(data.app_dir() / "settings.json") << "{}";

  FakeShell shell;
  // The callback does nothing, which leaves the tray and the clean-up as the subject of this test.
  setup_app(shell, [](AppHandle&) {});
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->tooltip, "Corvane");
  // Asserted, not expected, because the next lines index both items.
  ASSERT_EQ(shell.tray->items.size(), 2u);
  EXPECT_EQ(shell.tray->items[0].id, "show");
  EXPECT_EQ(shell.tray->items[0].text, "显示窗口");
  EXPECT_EQ(shell.tray->items[1].id, "quit");
  EXPECT_EQ(shell.tray->items[1].text, "退出");
  // Compares addresses, not pixels: the tray icon has to refer to the very pixel storage of the
  // context's window icon, even after FakeShell has copied the layout. A layout with its own copy
  // of the pixels would fail.
  EXPECT_EQ(shell.tray->icon.rgba.data(), shell.context().default_window_icon.rgba.data());

  EXPECT_FALSE(fs::exists(data.app_dir() / "todos.json"));
  EXPECT_FALSE(fs::exists(data.app_dir() / "secrets.json"));
  EXPECT_TRUE(fs::exists(data.app_dir() / "settings.json"));
}

TEST(AppWiringTest, TheStartSettlesARestoreCutShortBeforeAnythingElse) {
  support::ScopedAppData data;
  support::TempDir runtime;  // no running instance to hand over to
  support::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  // Left by a restore killed while it unpacked the archive: nothing of the app data folder had moved.
  const fs::path left = data.app_dir().parent_path() / (".com.corvane.app.restore-" + uuid_v4());
  write_file(left / "staging" / "app_data" / "notes.txt", "decrypted");
  // Same file name as in the left-over folder but other content, so moving the unpacked file into
  // place by mistake would show in the last check.
  write_file(data.app_dir() / "notes.txt", "mine");
  // argv takes pointers to writable characters, so the name is an array and not a literal; the
  // null pointer ends the list as it does for main.
  char program[] = "corvane";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(run(1, argv, ShellFactory{}), 1);  // a build without the window ends before its shell
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(read_file(data.app_dir() / "notes.txt"), "mine");
}

TEST(AppWiringTest, ATrayFailureFailsTheStart) {
  FakeShell shell;
  shell.fail_tray = true;
  // The exception from create_tray must leave setup_app with its type intact and not be swallowed
  // on the way.
  EXPECT_THROW(setup_app(shell, [](AppHandle&) {}), std::runtime_error);
}

TEST(AppWiringTest, CleanupRemovesEveryObsoleteNameAndIgnoresTheRest) {
  support::TempDir dir;
  // Walks the same list as the clean-up is expected to cover, so a name added there is tested
  // without a change here. One entry becomes a folder two levels deep, the others plain files.
  for (auto name : kLegacyEntries) {
    if (name == "articles.json")
      fs::create_directories(dir.path() / name / "deep" / "er");
    else
      std::ofstream(dir.path() / name) << "old";
  }
  // Begins with an obsolete name but goes on after it, so matching by prefix would wrongly delete
  // it.
  std::ofstream(dir.path() / "todos.json.bak") << "keep";
  cleanup_legacy_files_in(dir.path());
  for (auto name : kLegacyEntries) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::exists(dir.path() / "todos.json.bak"));
  // A missing folder is no error.
  cleanup_legacy_files_in(dir.path() / "missing");
}

TEST(AppWiringTest, HooksRouteCallsToTheDispatcher) {
  ShellHooks hooks = make_shell_hooks();
  // An empty hook cannot be called, so the test stops here before it uses invoke.
  ASSERT_TRUE(hooks.setup && hooks.window_event && hooks.tray_icon && hooks.tray_menu && hooks.invoke);
  support::RecordingApp app;
  // The flag tells how the call ended: true for resolve, false for reject.
  std::vector<std::pair<bool, nlohmann::ordered_json>> answers;
  auto call = [&](std::string name) {
    ShellCall c;
    c.command = std::move(name);
    c.resolve = [&](const nlohmann::ordered_json& v) { answers.emplace_back(true, v); };
    c.reject = [&](const nlohmann::ordered_json& v) { answers.emplace_back(false, v); };
    hooks.invoke(app, std::move(c));
  };
  call("get_media_port");
  call("nope");
  // Nothing waits before this check, so both commands have to be answered before invoke returns.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(true, nlohmann::ordered_json(0)));
  EXPECT_EQ(answers[1], std::make_pair(false, nlohmann::ordered_json("Command nope not found")));
}

// The window's own quit: answered first, then the exit, remembering whether to start again; refused
// where nothing can end the program, and with an ill-typed argument.
TEST(AppWiringTest, QuitFromThePageEndsOrRestarts) {
  // An empty restart marks the cases where the quit is refused and no exit may follow.
  struct Case {
    nlohmann::json args;
    bool managed;
    std::string answer;  // "null" or the rejection's code
    std::optional<bool> restart;
  };
  const Case cases[] = {
      {nlohmann::json::object(), true, "null", false},
      {{{"restart", false}}, true, "null", false},
      {{{"restart", nullptr}}, true, "null", false},
      {{{"restart", true}}, true, "null", true},
      {{{"restart", "yes"}}, true, "INVALID_INPUT", std::nullopt},
      {{{"restart", true}}, false, "QUIT_UNAVAILABLE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    support::RecordingApp app;
    // The answer and the exit write to the same list, so comparing it checks their order as well:
    // "null" must come before "exit 0".
    std::vector<std::string> order;
    auto quit = std::make_shared<AppExit>();
    quit->exit = [&](int code) { order.push_back("exit " + std::to_string(code)); };
    // Left out for the unmanaged case, where the command finds no AppExit. The object exists all
    // the same, so its restart flag can be checked afterwards.
    if (c.managed) app.manage(quit);
    ShellCall call;
    call.command = "quit_app";
    call.args = c.args;
    call.resolve = [&](const nlohmann::ordered_json& v) { order.push_back(v.dump()); };
    // Takes the code of a rejection object, or its whole text when it has none, so an unexpected
    // rejection shows up in the failure message.
    call.reject = [&](const nlohmann::ordered_json& v) { order.push_back(v.value("code", v.dump())); };
    make_shell_hooks().invoke(app, std::move(call));
    if (c.restart) {
      EXPECT_EQ(order, (std::vector<std::string>{"null", "exit 0"}));
      EXPECT_EQ(quit->restart.load(), *c.restart);
    } else {
      // The single entry also shows that exit was not called after the refusal.
      EXPECT_EQ(order, std::vector<std::string>{c.answer});
      EXPECT_FALSE(quit->restart.load());
    }
  }
}

}  // namespace

namespace {

TEST(AppWiringTest, EveryPageGetsTheShortcutBlocker) {
  auto scripts = web_view_init_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // Compared with a freshly built script, so the pages must get exactly what the default builder
  // gives.
  EXPECT_EQ(scripts[0], *build_blocker_script(default_blocker_builder()));
  EXPECT_NE(scripts[0].find("onPointer('contextmenu');"), std::string::npos);
}

}  // namespace

namespace {

TEST(AppWiringTest, ControlRequestsWithoutProbeOrOfUnknownKind) {
  FakeShell shell;  // offers no probe
  struct Case {
    nlohmann::json request;
    nlohmann::json answer;
  };
  // "state" and "tray" need the probe and are refused without it. "emit" works without one but
  // must name its event, and an unknown kind is repeated in the error.
  const Case cases[] = {
      {{{"control", "state"}}, {{"ok", false}, {"error", "this shell offers no test hooks"}}},
      {{{"control", "tray"}, {"item", "quit"}},
       {{"ok", false}, {"error", "this shell offers no test hooks"}}},
      {{{"control", "format-disk"}}, {{"ok", false}, {"error", "unknown control request: format-disk"}}},
      {{{"control", "emit"}}, {{"ok", false}, {"error", "emit needs an event name"}}},
      {{{"control", "emit"}, {"event", "update://ready"}, {"payload", {{"version", "1.0.0"}}}},
       {{"ok", true}, {"value", nullptr}}},
  };
  for (const auto& c : cases) {
    // Empty until the callback runs, so a request that is never answered differs from each
    // expected answer.
    std::optional<nlohmann::json> answer;
    handle_control_request(shell, c.request, [&](nlohmann::json a) { answer = std::move(a); });
    EXPECT_EQ(answer, c.answer) << c.request.dump();
  }
  // One shell serves the whole table, so this also covers the refused tray request: its "quit"
  // item never reached the menu handler.
  EXPECT_FALSE(shell.exit_code);
}

TEST(AppWiringTest, TestHooksNeedTheirVariableSetToOne) {
  support::ScopedEnv env;
  // The variable may already be set where the tests run, so the unset case has to be made.
  env.unset(kTestHooksVariable);
  EXPECT_FALSE(test_hooks_requested());
  // A value that merely sounds like consent does not count.
  env.set(kTestHooksVariable, "yes");
  EXPECT_FALSE(test_hooks_requested());
  env.set(kTestHooksVariable, "1");
  EXPECT_TRUE(test_hooks_requested());
}

// A sleeper that ends the background thread at its first wait.
class EndingSleeper final : public rt::Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return false; }
};

TEST(AppWiringTest, StartingTheServicesConnectsTheSyncWithoutACommandCall) {
  support::ScopedAppData data;
  support::ScopedCredentialStore creds;
  // Saved before the services start, so the session is already there when the sync thread looks
  // for one.
  save_auth_session(AuthSession{1, "tok-1", "sec-1", "corvane-" + std::string(64, 'a'),
                                AuthUser{json::Value("u-1"), "a@b.c", "A"}, 1700000000});
  // The services' threads live as long as the process, and so must the handle they are given: the job
  // scheduler may still be announcing its run when the test ends.
  static support::RecordingApp& app = *new support::RecordingApp();
  // Both sleepers are handed over before the start, so a service thread is told to stop at its
  // first wait and does not sleep through a real interval.
  app.manage(std::make_shared<SyncDeps>(SyncDeps{nullptr, nullptr, std::make_shared<EndingSleeper>()}));
  app.manage(std::make_shared<SchedulerDeps>(SchedulerDeps{nullptr, std::make_shared<EndingSleeper>(), {}}));
  start_background_services(app);
  // The sync thread asks this of its remote before every pass.
  EXPECT_TRUE(ServiceClientSyncRemote(app).has_session());
  // The job scheduler's start-up clean-up has run (in this data folder) before the test ends.
  EXPECT_TRUE(app.wait_for_event("scheduler-job-done"));
}

}  // namespace
