// The desktop shell under a virtual display: the embedded page loads, calls commands through the
// bridge and receives events; the real program hides to the tray, keeps one instance and quits from
// the tray. Needs Xvfb; skipped without it.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "peers/fake_order_server.hpp"
#include "peers/fake_signal_service.hpp"
#include "peers/fake_sync_routes.hpp"
#include "platform/dialog_closed.hpp"
#include "platform/gui/gtk_shell.hpp"
#include "support/desktop_session.hpp"
#include "support/memory_assets.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A virtual display and private user folders for the whole suite.
class DisplayEnvironment : public ::testing::Environment {
 public:
  static inline bool available = false;
  void SetUp() override {
    display_ = std::make_unique<support::VirtualDisplay>();
    available = display_->available();
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<support::VirtualDisplay> display_;
};

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

#define REQUIRE_DISPLAY() \
  if (!DisplayEnvironment::available) GTEST_SKIP() << "no virtual display (Xvfb) available"

// The program's hooks for a shell that lives only as long as one test: the setup builds the tray and
// the rest but starts none of the background services, which live as long as the process and would
// go on calling a shell that is gone (the job scheduler's first run announces itself to it).
ShellHooks test_shell_hooks() {
  ShellHooks hooks = make_shell_hooks();
  hooks.setup = [](Shell& shell) { setup_app(shell, [](AppHandle&) {}); };
  return hooks;
}

// Bounds the shell's run: a page that never reports ends the loop with status 3 after four minutes (a
// hang; a machine at a quarter of its speed takes seconds).
void bound_run(Shell& shell) {
  g_timeout_add_seconds(
      240,
      [](gpointer s) -> gboolean {
        static_cast<Shell*>(s)->exit(3);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// The embedded front end with `script` run in its page. `own` answers the test's own commands and
// returns true for them; "test_report" keeps the page's report and ends the run with status 0; every
// other command goes to the dispatcher.
struct Scenario {
  std::unique_ptr<Shell> shell;
  std::optional<json> report;

  int run() {
    bound_run(*shell);
    return shell->run();
  }
};

std::unique_ptr<Scenario> make_scenario(ShellHooks hooks, const char* script,
                                        std::function<bool(AppHandle&, ShellCall&)> own) {
  auto scenario = std::make_unique<Scenario>();
  hooks.invoke = [s = scenario.get(), own = std::move(own)](AppHandle& app, ShellCall call) {
    if (own(app, call)) return;
    if (call.command == "test_report") {
      s->report = call.args;
      call.resolve(nullptr);
      s->shell->exit(0);
      return;
    }
    invoke_handler_for_shell(app, std::move(call));
  };
  ShellOptions options;
  options.init_scripts = web_view_init_scripts();
  options.init_scripts.push_back(script);
  scenario->shell =
      make_gtk_shell(create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets())),
                     std::move(hooks), options);
  return scenario;
}

// A front end laid out like a bundler's output: a page with a module entry that imports another
// module, a style sheet and a JSON file fetched at run time.
const std::vector<std::pair<std::string, std::string>> kBundledFiles = {
    {"/assets/dep-T1.js", "export const answer = 42;"},
    {"/assets/index-T1.css", "body { color: rgb(1, 2, 3); }"},
    {"/assets/index-T1.js", R"JS(
import { answer } from './dep-T1.js';
const data = await (await fetch('/data.json')).json();
await window.__CORVANE__.invoke('test_report', {
  answer, data, path: location.pathname, color: getComputedStyle(document.body).color,
});
)JS"},
    {"/data.json", R"({"ok": true})"},
    {"/index.html", R"(<!doctype html><html><head><meta charset="utf-8"><title>Bundled</title>
<link rel="stylesheet" crossorigin href="/assets/index-T1.css">
<script type="module" crossorigin src="/assets/index-T1.js"></script></head><body><div id="root"></div></body></html>)"},
};

// Runs in the main page after the shell's interface: exercises the bridge and reports back.
constexpr const char* kScenario = R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  const C = window.__CORVANE__;
  const report = {title: document.title, shell: !!C};
  const within = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(() => r('timeout'), ms))]);
  try {
    try { await C.invoke('no_such_command', {}); report.unknown = 'resolved'; } catch (e) { report.unknown = e; }
    report.mediaPort = await C.invoke('get_media_port');
    try { await C.invoke('plugin:window|set_title', {title: 'x'}); report.acl = 'resolved'; } catch (e) { report.acl = e; }
    report.maximized = await C.invoke('plugin:window|is_maximized');
    report.version = await C.invoke('plugin:app|version');
    const menu = new MouseEvent('contextmenu', {cancelable: true});
    window.dispatchEvent(menu);
    const find = new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, cancelable: true});
    window.dispatchEvent(find);
    const typing = new KeyboardEvent('keydown', {key: 'f', cancelable: true});
    window.dispatchEvent(typing);
    report.blocked = [menu.defaultPrevented, find.defaultPrevented, typing.defaultPrevented];
    await C.invoke('plugin:window|close');
    const hidden = await C.invoke('plugin:window|is_visible');
    await C.invoke('plugin:window|set_focus');
    report.closeThenFocus = [hidden, await C.invoke('plugin:window|is_visible')];
    const ticks = [];
    let allTicks;
    const got = new Promise((r) => { allTicks = r; });
    const unlisten = C.listen('test-tick', (ev) => { ticks.push(ev.payload.n); if (ticks.length === 50) allTicks(); });
    report.reply = await C.invoke('test_emit', {count: 50});
    report.ticksAtReply = ticks.length;
    await within(got, 90000);
    unlisten();
    report.ticks = ticks;
    const echoed = new Promise((r) => C.once('page-echo', (ev) => r(ev.payload)));
    await C.emit('page-echo', {hello: 'world'});
    report.echo = await within(echoed, 90000);
  } catch (e) {
    report.error = String(e);
  }
  await C.invoke('test_report', report);
});
)JS";

TEST(GuiShellTest, PageCallsCommandsAndReceivesEventsInOrder) {
  REQUIRE_DISPLAY();
  auto scenario = make_scenario(test_shell_hooks(), kScenario, [](AppHandle& app, ShellCall& call) {
    if (call.command != "test_emit") return false;
    const int count = call.args.value("count", 0);
    // Emitted from another thread; the answer comes after the events.
    std::thread([&app, count, call] {
      for (int i = 0; i < count; ++i) app.emit("test-tick", {{"n", i}});
      call.resolve("emitted");
    }).detach();
    return true;
  });
  EXPECT_EQ(scenario->run(), 0);
  auto& report = scenario->report;
  ASSERT_TRUE(report.has_value());
  const json& r = *report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["title"], "Corvane");
  EXPECT_EQ(r["shell"], true);
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  // The media server may or may not have stored its port when the page asks.
  EXPECT_TRUE(r["mediaPort"].is_number_integer()) << r.dump();
  EXPECT_EQ(r["acl"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(r["maximized"], false);
  EXPECT_EQ(r["version"], "0.2.14");
  // The shortcut blocker runs in the page: the context menu and Ctrl+F do nothing, plain keys pass.
  EXPECT_EQ(r["blocked"], (json{true, true, false}));
  // Closing hides the window; focusing brings it back.
  EXPECT_EQ(r["closeThenFocus"], (json{false, true}));
  EXPECT_EQ(r["reply"], "emitted");
  json expected = json::array();
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(r["ticks"], expected);
  // Events and answers share one queue: everything emitted before the answer arrived first.
  EXPECT_EQ(r["ticksAtReply"], 50);
  EXPECT_EQ(r["echo"], (json{{"hello", "world"}}));

  EXPECT_TRUE(scenario->shell->has_window("main"));
  scenario.reset();
}

// While a synchronous command holds the shell's worker, the page's shell call is answered and the
// window keeps drawing frames; the synchronous call made after it answers after it. A folder dialog
// wanted by a command shows while the loop runs on; one still waiting when the loop ends, or wanted
// after that, fails with the dialog error instead of waiting.
constexpr const char* kSlowScenario = R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  const C = window.__CORVANE__;
  const report = {};
  const within = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(() => r('timeout'), ms))]);
  try {
    const order = [];
    const started = new Promise((r) => C.once('test-slow-started', () => r('started')));
    const slow = C.invoke('test_slow').then((v) => order.push(v));
    const quick = C.invoke('get_media_port').then((v) => order.push(v));
    report.started = await within(started, 90000);
    report.maximized = await within(C.invoke('plugin:window|is_maximized'), 90000);
    report.frames = await within(C.invoke('test_release'), 90000);
    await within(Promise.all([slow, quick]), 90000);
    report.order = order;
    const cancelled = C.invoke('test_cancel_dialog');
    report.picked = await within(C.invoke('test_pick_folder'), 90000);
    report.cancelled = await within(cancelled, 90000);
    C.invoke('test_pick_folder');
  } catch (e) {
    report.error = String(e);
  }
  await C.invoke('test_report', report);
});
)JS";

TEST(GuiShellTest, SlowSyncCommandsLeaveTheWindowLiveAndAnswerInCallOrder) {
  REQUIRE_DISPLAY();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex picks_mu;
  std::condition_variable picks_cv;
  std::vector<std::string> picks;  // what each folder dialog ended with
  Shell* shell = nullptr;

  ShellHooks hooks = test_shell_hooks();
  hooks.is_sync_command = [](std::string_view name) {
    return name == "test_slow" || name == "test_pick_folder" || name == "get_media_port";
  };
  auto scenario = make_scenario(hooks, kSlowScenario, [&](AppHandle& app, ShellCall& call) {
    if (call.command == "test_slow") {
      // On the worker: count the window's frames from now until the page releases this command.
      shell->post([&] { shell->probe()->watch_frames("main"); });
      app.emit("test-slow-started", nullptr);
      const bool go = released.wait_for(120s) == std::future_status::ready;
      call.resolve(go ? "slow" : "never released");
      return true;
    }
    if (call.command == "test_release") {
      // On the loop thread: the frames drawn while the command holds the worker, counted until there
      // are two (a loaded machine may draw them late; the limit only catches a window that draws none),
      // then the count and the release.
      struct Release {
        ShellCall call;
        Shell* shell;
        std::promise<void>* release;
        int frames = 0;
        gint64 until = g_get_monotonic_time() + G_USEC_PER_SEC * 60;
      };
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 50,
          [](gpointer data) -> gboolean {
            auto* r = static_cast<Release*>(data);
            auto watched = r->shell->probe()->end_frame_watch("main");
            if (!watched) {
              r->release->set_value();
              r->call.resolve(nlohmann::ordered_json());
              return G_SOURCE_REMOVE;
            }
            r->frames += (*watched)["frames"].get<int>();
            if (r->frames < 2 && g_get_monotonic_time() < r->until) {
              r->shell->probe()->watch_frames("main");
              return G_SOURCE_CONTINUE;
            }
            r->release->set_value();
            r->call.resolve(nlohmann::ordered_json{{"frames", r->frames}});
            return G_SOURCE_REMOVE;
          },
          new Release{std::move(call), shell, &release},
          [](gpointer data) { delete static_cast<Release*>(data); });
      return true;
    }
    if (call.command == "test_pick_folder") {
      // On the worker: the folder dialog waits for the loop without stopping it.
      std::string outcome;
      try {
        auto path = app.dialogs().pick_folder();
        outcome = path ? path->string() : "cancelled";
      } catch (const DialogChannelClosed&) {
        outcome = "closed";
      }
      {
        std::lock_guard lk(picks_mu);
        picks.push_back(outcome);
      }
      picks_cv.notify_all();
      call.resolve(outcome);
      return true;
    }
    if (call.command == "test_cancel_dialog") {
      // On the loop thread: the user cancels the folder dialog once it shows.
      struct Cancel {
        ShellCall call;
        int tries = 0;
      };
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 50,
          [](gpointer data) -> gboolean {
            auto* c = static_cast<Cancel*>(data);
            GList* windows = gtk_window_list_toplevels();
            GtkWidget* dialog = nullptr;
            for (GList* it = windows; it && !dialog; it = it->next)
              if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                dialog = GTK_WIDGET(it->data);
            g_list_free(windows);
            if (dialog) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            // A loaded machine may take seconds to show it; the limit (a minute) catches a dialog that
            // never shows.
            if (!dialog && ++c->tries < 1200) return G_SOURCE_CONTINUE;
            c->call.resolve(dialog != nullptr);
            return G_SOURCE_REMOVE;
          },
          new Cancel{std::move(call)}, [](gpointer data) { delete static_cast<Cancel*>(data); });
      return true;
    }
    return false;
  });
  shell = scenario->shell.get();
  EXPECT_EQ(scenario->run(), 0);
  auto& report = scenario->report;
  ASSERT_TRUE(report.has_value());
  const json& r = *report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["started"], "started");
  EXPECT_EQ(r["maximized"], false);
  ASSERT_TRUE(r["frames"].is_object()) << r.dump();
  EXPECT_GE(r["frames"]["frames"].get<int>(), 2) << "the window drew no frames during the command";
  ASSERT_EQ(r["order"].size(), 2u) << r.dump();
  EXPECT_EQ(r["order"][0], "slow");
  EXPECT_TRUE(r["order"][1].is_number_integer()) << r.dump();
  // The dialog's wait ended with the loop.
  // The folder dialog showed while the loop ran and its cancel came back as no path.
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["picked"], "cancelled");
  // The one left open when the loop ended failed with the dialog error.
  {
    std::unique_lock lk(picks_mu);
    ASSERT_TRUE(picks_cv.wait_for(lk, 30s, [&] { return picks.size() == 2; }));
    EXPECT_EQ(picks[1], "closed");
  }
  // And a dialog wanted afterwards fails at once.
  try {
    shell->handle().dialogs().pick_file({});
    ADD_FAILURE() << "a dialog opened after the loop ended";
  } catch (const DialogChannelClosed&) {
  }
  scenario.reset();
}

// A reply of megabytes, which the page script reads in slices: the page gets every row as JSON.parse
// would make it (a "__proto__" key an own property, escapes and brackets in strings); the events
// emitted before it come before it, and the event emitted after it, the short reply that came while it
// was read and the event emitted after that come after it, in the order they were made.
constexpr const char* kLongReplyScenario = R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  const C = window.__CORVANE__;
  const report = {order: []};
  const within = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(() => r('timeout'), ms))]);
  try {
    const events = new Promise((r) => C.listen('test-before', (e) => {
      report.order.push('event ' + e.payload.n);
      if (e.payload.n === 2) r();
    }));
    const after = new Promise((r) => C.listen('test-after', () => {
      report.order.push('event after');
      r();
    }));
    const long = C.invoke('test_long').then((v) => {
      report.order.push('long');
      report.rows = v.rows.length;
      report.wrong = v.rows.filter((row, i) => !(row.i === i && row.s === `row "${i}" ],}{` && row.x === i / 8 &&
        Object.prototype.hasOwnProperty.call(row, '__proto__') && row['__proto__'].p === i &&
        Object.getPrototypeOf(row) === Object.prototype)).length;
    });
    const quick = C.invoke('test_quick').then((v) => report.order.push(v));
    const afterQuick = new Promise((r) => C.listen('test-after-quick', () => {
      report.order.push('event after quick');
      r();
    }));
    await within(Promise.all([long, quick, events, after, afterQuick]), 90000);
  } catch (e) {
    report.error = String(e);
  }
  await C.invoke('test_report', report);
});
)JS";

TEST(GuiShellTest, ALongReplyIsReadWholeAndKeepsItsPlaceAmongRepliesAndEvents) {
  REQUIRE_DISPLAY();
  constexpr int kRows = 40000;
  auto scenario = make_scenario(test_shell_hooks(), kLongReplyScenario, [](AppHandle& app, ShellCall& call) {
    if (call.command == "test_long") {
      std::string text = "{\"rows\":[";
      for (int i = 0; i < kRows; ++i) {
        if (i) text += ',';
        text += "{\"i\":" + std::to_string(i) + ",\"s\":\"row \\\"" + std::to_string(i) +
                "\\\" ],}{\",\"x\":" + json(i / 8.0).dump() + ",\"__proto__\":{\"p\":" + std::to_string(i) +
                "}}";
      }
      text += "]}";
      app.emit("test-before", {{"n", 1}});
      app.emit("test-before", {{"n", 2}});
      if (call.resolve_text)
        call.resolve_text(std::move(text));
      else
        call.resolve(nlohmann::ordered_json::parse(text));
      app.emit("test-after", {{"n", 3}});
      return true;
    }
    if (call.command == "test_quick") {
      // A short reply, then an event: the event comes after the reply too.
      call.resolve("quick");
      app.emit("test-after-quick", {{"n", 4}});
      return true;
    }
    return false;
  });
  EXPECT_EQ(scenario->run(), 0);
  ASSERT_TRUE(scenario->report.has_value());
  const json& r = *scenario->report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["rows"], kRows);
  EXPECT_EQ(r["wrong"], 0);
  EXPECT_EQ(r["order"], (json{"event 1", "event 2", "long", "event after", "quick", "event after quick"}))
      << r.dump();
  scenario.reset();
}

// A long answer whose page has gone (here reloaded) before the answer came is not kept for it: nobody
// would fetch it.
constexpr const char* kGonePageScenario = R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  const C = window.__CORVANE__;
  if (!sessionStorage.getItem('corvane-test-reloaded')) {
    sessionStorage.setItem('corvane-test-reloaded', '1');
    C.invoke('test_hold_long');
    location.reload();
    return;
  }
  const report = {};
  try {
    await C.invoke('test_release');
    report.kept = await C.invoke('test_kept');
  } catch (e) {
    report.error = String(e);
  }
  await C.invoke('test_report', report);
});
)JS";

TEST(GuiShellTest, ALongAnswerForAPageThatHasGoneIsNotKept) {
  REQUIRE_DISPLAY();
  auto held = std::make_shared<std::optional<ShellCall>>();
  Scenario* running = nullptr;
  auto scenario =
      make_scenario(test_shell_hooks(), kGonePageScenario, [&running, held](AppHandle&, ShellCall& call) {
        if (call.command == "test_hold_long") {
          *held = std::move(call);
          return true;
        }
        if (call.command == "test_release") {
          // The answer to the page before the reload, of 2 MB.
          if (*held) (*held)->resolve_text("{\"text\":\"" + std::string(2 << 20, 'x') + "\"}");
          held->reset();
          call.resolve(nullptr);
          return true;
        }
        if (call.command == "test_kept") {
          auto state = running->shell->probe()->window_state("main");
          call.resolve(state ? (*state)["long_answers"] : nlohmann::ordered_json());
          return true;
        }
        return false;
      });
  running = scenario.get();
  EXPECT_EQ(scenario->run(), 0);
  ASSERT_TRUE(scenario->report.has_value());
  EXPECT_EQ(*scenario->report, (json{{"kept", 0}})) << scenario->report->dump();
  scenario.reset();
}

TEST(GuiShellTest, ServesABundledFrontEndWithModulesAndRoutes) {
  REQUIRE_DISPLAY();
  support::MemoryAssets assets;
  for (const auto& [key, content] : kBundledFiles) assets.add_file(key, content);
  AppContext ctx = create_app_context(std::make_shared<FrontendAssetStore>(assets.store()));
  // A reload on a front-end route lands on the main page.
  ctx.config.windows[0].url = "dashboard";

  std::optional<json> report;
  Shell* shell_ptr = nullptr;
  ShellHooks hooks = test_shell_hooks();
  hooks.invoke = [&](AppHandle&, ShellCall call) {
    if (call.command == "test_report") report = call.args;
    call.resolve(nullptr);
    shell_ptr->exit(0);
  };
  auto shell = make_gtk_shell(std::move(ctx), hooks, {});
  shell_ptr = shell.get();
  bound_run(*shell);
  EXPECT_EQ(shell->run(), 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["answer"], 42);
  EXPECT_EQ((*report)["data"], (json{{"ok", true}}));
  EXPECT_EQ((*report)["path"], "/dashboard");
  EXPECT_EQ((*report)["color"], "rgb(1, 2, 3)");
  shell.reset();
}

// The real program, driven through its test hooks: control requests on its single-instance socket.
class Program : public support::DesktopProgram {
 public:
  explicit Program(bool test_hooks, std::vector<std::string> args = {})
      : DesktopProgram(CORVANE_PROGRAM, test_hooks, std::move(args)) {}

  // The value of a request that must succeed.
  static json value(const json& request) {
    try {
      return DesktopProgram::value(request);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return nullptr;
    }
  }
  static json eval(const std::string& script) { return value({{"control", "eval"}, {"script", script}}); }

  // Chooses an item of the title bar's menu, as the user clicks it.
  static void choose_from_menu(const std::string& item) {
    // The click comes after this answer: the program may end right after it.
    eval(R"JS(
      document.getElementById('menu').click();
      setTimeout(() => [...document.querySelectorAll('[role=menuitem]')]
                           .find((b) => b.textContent === ')JS" +
         item + R"JS(').click(), 100);
      return true;
    )JS");
  }

  // Chooses "quit" in the tray menu; the program must end with status 0.
  void expect_quit_from_tray() {
    auto status = quit_from_tray();
    ASSERT_TRUE(status.has_value()) << "the program kept running after quit";
    EXPECT_EQ(*status, 0);
  }
};

TEST(GuiProgramTest, ShowsTheEmbeddedPageWhoseCommandsAndEventsWork) {
  REQUIRE_DISPLAY();
  Program program(true);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";

  // The front end's main page: the frame with the product name, and "/" led to the dashboard, whose
  // commands have answered: the sync state as the native side reports it, and the overview, whose command
  // the program has, not marked as not provided.
  const json page = Program::eval(R"JS(
    const html = document.documentElement;
    const status = await window.__CORVANE__.invoke('sync_get_status');
    const rows = document.querySelectorAll('#sync-status tbody tr').length;
    return {lang: html.lang, theme: html.dataset.theme, title: document.title, path: location.pathname,
            root: !!document.getElementById('root'), name: document.getElementById('app-name')?.textContent,
            ready: document.querySelector('[data-ready]')?.dataset.ready,
            status_shown: status.length === 0 ? document.body.textContent.includes('尚未同步') : rows === status.length,
            overview: document.body.textContent.includes('尚未提供')};
  )JS");
  EXPECT_EQ(page["lang"], "zh-CN");
  EXPECT_EQ(page["theme"], "dark");
  EXPECT_EQ(page["title"], "Corvane");
  EXPECT_EQ(page["path"], "/dashboard");
  EXPECT_EQ(page["root"], true);
  EXPECT_EQ(page["name"], "Corvane");
  EXPECT_EQ(page["ready"], "dashboard");
  EXPECT_EQ(page["status_shown"], true);
  EXPECT_EQ(page["overview"], false);
  // Every start begins locked (kept as build/artifacts/gui-lock-screen.png); the initial code opens the
  // lock.
  EXPECT_TRUE(Program::locked());
  {
    const fs::path lock_shot = fs::path(CORVANE_ARTIFACT_DIR) / "gui-lock-screen.png";
    fs::create_directories(lock_shot.parent_path());
    EXPECT_EQ(Program::value({{"control", "snapshot"}, {"path", lock_shot.string()}}),
              (json{{"width", 1280}, {"height", 800}}));
  }
  EXPECT_TRUE(program.unlock()) << "the lock did not open";

  // Commands from the page: one resolves, a failing one rejects with {code, message}, an unknown one
  // with a text.
  const json calls = Program::eval(R"JS(
    const C = window.__CORVANE__;
    const settle = (p) => p.then((value) => ({resolved: value}), (error) => ({rejected: error}));
    return {
      port: await settle(C.invoke('get_media_port')),
      password: await settle(C.invoke('change_password', {req: {current_password: 'wrong', new_password: 'x'}})),
      unknown: await settle(C.invoke('no_such_command')),
    };
  )JS");
  ASSERT_TRUE(calls["port"].contains("resolved")) << calls["port"].dump();
  EXPECT_TRUE(calls["port"]["resolved"].is_number_unsigned()) << calls["port"].dump();
  EXPECT_EQ(
      calls["password"],
      (json{{"rejected", {{"code", "INVALID_PASSWORD"}, {"message", "Current password is incorrect"}}}}));
  EXPECT_EQ(calls["unknown"], (json{{"rejected", "Command no_such_command not found"}}));

  // An event emitted on the native side reaches the page's listener.
  EXPECT_EQ(Program::value({{"control", "emit"},
                            {"event", "update://ready"},
                            {"payload", {{"version", "9.9.9"}, {"notes", "faster start"}}}}),
            nullptr);
  json shown;
  EXPECT_TRUE(program.wait_until([&] {
    shown = Program::eval(R"JS(
      const banner = document.getElementById('update');
      return banner ? {title: banner.querySelector('strong').textContent,
                       notes: banner.querySelector('.notes').textContent} : null;
    )JS");
    return !shown.is_null();
  })) << "the event did not reach the page";
  EXPECT_EQ(shown, (json{{"title", "新版本 9.9.9 已就绪"}, {"notes", "faster start"}}));

  // A picture of the window, kept with the build's artifacts.
  const fs::path shot = fs::path(CORVANE_ARTIFACT_DIR) / "gui-main-window.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  const json size = Program::value({{"control", "snapshot"}, {"path", shot.string()}});
  EXPECT_EQ(size, (json{{"width", 1280}, {"height", 800}}));
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(picture, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 1280);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 800);
  // The dark page and navigation below the title bar, and light text on them.
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  auto pixel = [&](int x, int y) { return pixels + y * stride + x * channels; };
  auto rgb = [&](int x, int y) {
    const guchar* p = pixel(x, y);
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(rgb(1274, 700), (std::vector<int>{0x10, 0x19, 0x21})) << "page background";
  EXPECT_EQ(rgb(40, 700), (std::vector<int>{0x16, 0x22, 0x2c})) << "navigation background";
  int light = 0;
  for (int y = 36; y < 800; ++y)
    for (int x = 0; x < 1280; ++x)
      if (pixel(x, y)[0] > 0xa0 && pixel(x, y)[1] > 0xa0) ++light;
  EXPECT_GT(light, 200) << "no text on the page";
  g_object_unref(picture);

  program.expect_quit_from_tray();
}

// Runs one command with build/corvane-invoke, in a process of its own with this process's folders, as
// the window would; its answer, or a failure of the test.
json invoke_command(const std::string& command, const json& args = json::object()) {
  auto run = support::run_process({CORVANE_INVOKE, command, args.dump()}, 120s);
  if (!run) {
    ADD_FAILURE() << command << ": corvane-invoke did not end";
    return nullptr;
  }
  json answer = json::parse(run->out, nullptr, false);
  EXPECT_EQ(run->status, 0) << command << " -> " << run->out;
  return answer;
}

// Scripts that list what a view fails to show (empty when it shows every synced value): "—" marks a
// missing value, so it must not stand where the synced rows have one.
const std::string kViewCheckPrelude = R"JS(
  const blank = (t) => t === '—' || t === '';
  const cells = (root) =>
    root ? [...root.querySelectorAll('tbody tr:not(.spacer) td')].map((td) => td.textContent.trim()) : [];
  const curves = (svg) =>
    svg ? [...svg.querySelectorAll('polyline')].map((l) => l.getAttribute('points').split(' ').filter(Boolean).length) : [];
  const drawn = (points) => points.length === 2 && points.every((n) => n >= 2);
  const problems = [];
)JS";
// The 信号 tab: timing and model signals, each cell with its value.
const std::string kSignalsCheck = kViewCheckPrelude + R"JS(
  const timing = cells(document.querySelector('[aria-label="择时信号列表"]'));
  const model = cells(document.querySelector('[aria-label="模型信号列表"]'));
  if (timing.length === 0 || timing.some(blank)) problems.push('timing signals: ' + JSON.stringify(timing.slice(0, 22)));
  if (model.length === 0 || model.some(blank)) problems.push('model signals: ' + JSON.stringify(model.slice(0, 8)));
  return problems;
)JS";
// The 组合持仓 tab: several runs with their figures, both curves of the newest, its bars.
const std::string kPortfolioCheck = kViewCheckPrelude + R"JS(
  const runs = document.querySelectorAll('[data-panel=portfolio] tr[data-run-at]');
  if (runs.length < 2) problems.push(runs.length + ' runs');
  const figures = cells(runs[0]?.closest('table'));
  if (figures.some(blank)) problems.push('runs: ' + JSON.stringify(figures));
  const points = curves(document.querySelector('svg[aria-label="组合净值曲线"]'));
  if (!drawn(points)) problems.push('curves: ' + JSON.stringify(points));
  const bars = cells(document.querySelector('[aria-label="每期持仓"]'));
  if (bars.length === 0 || bars.some(blank)) problems.push('bars: ' + JSON.stringify(bars.slice(0, 8)));
  return problems;
)JS";
// The dashboard: every market's figures and lines (runs, newest portfolio run, model signal, paper
// account), its newest signals and both paper curves.
const std::string kDashboardCheck = kViewCheckPrelude + R"JS(
  const cards = [...document.querySelectorAll('article.overview-module')];
  if (cards.length !== 5) problems.push(cards.length + ' markets');
  for (const card of cards) {
    const market = card.dataset.module;
    const texts = [...card.querySelectorAll('.stats b, dl.facts dd')].map((e) => e.textContent.trim());
    if (texts.length !== 17 || texts.some((t) => blank(t) || t.includes('—')))
      problems.push(market + ': ' + JSON.stringify(texts));
    const latest = cells(card.querySelector('table.grid'));
    if (latest.length === 0 || latest.some(blank)) problems.push(market + ' signals: ' + JSON.stringify(latest));
    const points = curves(card.querySelector('svg'));
    if (!drawn(points)) problems.push(market + ' curves: ' + JSON.stringify(points));
  }
  return problems;
)JS";

// A signed-in user whose data has been synced from the fake signal service, whose paper accounts follow
// the model portfolio and whose crypto market lists the orders of a fake order server. The suite's
// private session bus offers no Secret Service: corvane-invoke and the program keep the credential key
// in a file of the private folders.
class SyncedAccount {
 public:
  SyncedAccount()
      : sync_(peers::generate_sync_data(
            7, {.runs_per_table = 12, .trades_per_run = 12, .signals_per_table = 30, .bars_per_table = 30})),
        service_(service_options(), {sync_.installer()}),
        orders_(peers::FakeOrderServer::Options{.orders = 8, .record_requests = false}) {
    service_.add_user(peers::demo_user());
    json settings = invoke_command("get_settings");
    if (!settings.is_object()) {
      ADD_FAILURE() << settings.dump();
      return;
    }
    settings["api_base_url"] = service_.base_url();
    settings["coin_settings"]["order_server_url"] = orders_.url("/orders");
    invoke_command("save_settings", {{"settings", settings}});
    invoke_command("auth_login", {{"email", peers::kDemoEmail}, {"password", peers::kDemoPassword}});
    invoke_command("sync_now");
    const json status = invoke_command("sync_get_status");
    synced_ = status.is_array() && !status.empty();
    for (const char* module : {"coin", "agu", "futures", "bond", "cb"}) {
      invoke_command("paper_set_follow",
                     {{"module", module}, {"kind", "model"}, {"cacheKey", "*"}, {"enabled", true}});
      invoke_command("paper_refresh", {{"module", module}});
    }
  }
  bool synced() const { return synced_; }

 private:
  static peers::FakeSignalService::Options service_options() {
    peers::FakeSignalService::Options options;
    options.record_requests = false;
    return options;
  }
  peers::FakeSyncService sync_;
  peers::FakeSignalService service_;
  peers::FakeOrderServer orders_;
  bool synced_ = false;
};

// What a page shows that it should not: elements that scroll sideways, and table cells whose text is cut
// (scrollWidth beyond clientWidth); names shortened on purpose with an ellipsis (.clip, the whole name
// in the tooltip) aside.
constexpr const char* kLayoutCheck = R"JS(
  const problems = [];
  const main = document.querySelector('main.content');
  const what = (e) => e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '');
  for (const e of [main, ...main.querySelectorAll('*')]) {
    const x = getComputedStyle(e).overflowX;
    if ((x === 'auto' || x === 'scroll') && e.scrollWidth > e.clientWidth)
      problems.push('scrolls sideways: ' + what(e) + ' ' + e.scrollWidth + ' > ' + e.clientWidth);
  }
  for (const c of main.querySelectorAll('td, th')) {
    if (c.classList.contains('clip') || c.scrollWidth <= c.clientWidth) continue;
    problems.push('cut: "' + c.textContent.trim().slice(0, 40) + '" ' + c.scrollWidth + ' > ' + c.clientWidth);
  }
  // A placeholder that an empty field cuts short.
  const pen = document.createElement('canvas').getContext('2d');
  for (const f of main.querySelectorAll('input[placeholder]')) {
    const style = getComputedStyle(f);
    if (f.value || style.display === 'none') continue;
    pen.font = style.font;
    const room = f.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (pen.measureText(f.placeholder).width > room + 0.5)
      problems.push('placeholder cut: "' + f.placeholder + '" in ' + Math.round(room) + ' pixels');
  }
  return problems.slice(0, 12);
)JS";

// Gives the main window the size a user drags it to (xdotool, as the window manager would) and waits
// until its page has that size.
bool resize_main_window(support::DesktopProgram& program, int width, int height) {
  auto found = support::run_process({"xdotool", "search", "--onlyvisible", "--name", "^Corvane$"}, 20s);
  if (!found || found->status != 0 || found->out.empty()) return false;
  const std::string window = found->out.substr(0, found->out.find('\n'));
  auto sized = support::run_process(
      {"xdotool", "windowsize", window, std::to_string(width), std::to_string(height)}, 20s);
  if (!sized || sized->status != 0) return false;
  const std::string probe = "return window.innerWidth === " + std::to_string(width) +
                            " && window.innerHeight === " + std::to_string(height) + ";";
  return program.wait_until([&] {
    auto a = Program::control({{"control", "eval"}, {"script", probe}});
    return a && a->value("ok", false) && (*a)["value"] == true;
  });
}

// Every route of the front end opens from the navigation (one by loading its address, as a reload
// does), reaches its ready mark with nothing failed, shows the synced values (signals, portfolio runs
// with their curves, the dashboard's markets) and is kept as a picture, build/artifacts/route-{name}.png;
// then the same in a window of the smallest size, 900 × 600 (route-900-{name}.png). At both sizes no
// page scrolls sideways and no figure is cut.
TEST(GuiProgramTest, OpensEveryRouteWithSyncedData) {
  REQUIRE_DISPLAY();
  SyncedAccount account;
  ASSERT_TRUE(account.synced());

  Program program(true);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";
  ASSERT_TRUE(program.unlock()) << "the lock did not open";
  // Each case: the picture's name, the action, the path it leads to, the mark to wait for and the
  // script that lists what the view fails to show.
  struct RouteCase {
    std::string name, go, path, mark, check;
  };
  auto nav = [](const std::string& path) {
    return "document.querySelector('nav a[href=\"" + path + "\"]').click();";
  };
  // A tab of the market page that is already open.
  auto tab = [](const std::string& module, const std::string& name) {
    return "[...document.querySelectorAll('[data-ready=trade-" + module +
           "] [role=tab]')].find((t) => t.textContent === '" + name + "').click();";
  };
  std::vector<RouteCase> routes = {
      {"settings", "location.assign('/settings');", "/settings", "[data-ready=settings]", ""},
      {"dashboard", nav("/dashboard"), "/dashboard", "[data-ready=dashboard] #sync-status tbody tr",
       kDashboardCheck},
      {"trade-coin", nav("/trade/coin"), "/trade/coin", "[data-ready=runs-coin] tr[data-run-id]", ""},
      {"trade-coin-trades", "document.querySelector('[data-ready=runs-coin] tr[data-run-id]').click();",
       "/trade/coin", "[data-ready^=trades-]", ""},
      // A run followed from its row; the paper tab below lists it by name.
      {"trade-coin-followed",
       "document.querySelector('[data-ready=runs-coin] tr[data-run-id] button.follow').click();",
       "/trade/coin", "[data-ready=runs-coin] button.follow[aria-pressed=true]", ""},
      {"trade-coin-orders", tab("coin", "实盘订单"), "/trade/coin",
       "[data-ready=orders-coin] table.order-table", ""},
      {"trade-coin-paper", tab("coin", "模拟盘"), "/trade/coin",
       "[data-ready=trade-coin] [data-loaded=paper]", ""},
  };
  // Every market page with its runs, signals and portfolio.
  for (const std::string module : {"coin", "agu", "futures", "bond", "cb"}) {
    const std::string page = "/trade/" + module;
    if (module != "coin")
      routes.push_back(
          {"trade-" + module, nav(page), page, "[data-ready=runs-" + module + "] tr[data-run-id]", ""});
    routes.push_back({"trade-" + module + "-signals", tab(module, "信号"), page,
                      "[data-ready=signals-" + module + "]", kSignalsCheck});
    routes.push_back({"trade-" + module + "-portfolio", tab(module, "组合持仓"), page,
                      "[data-ready=portfolio-" + module + "]", kPortfolioCheck});
  }
  routes.insert(routes.end(),
                {
                    {"trade-cb-combo", tab("cb", "策略组合"), "/trade/cb",
                     "[data-ready=trade-cb] [data-loaded=combo]", ""},
                    {"scheduler", nav("/scheduler"), "/scheduler", "[data-ready=scheduler]", ""},
                    {"recycle", nav("/recycle"), "/recycle", "[data-ready=recycle]", ""},
                    {"mcp", nav("/mcp"), "/mcp", "[data-ready=mcp]", ""},
                    {"tutorial", nav("/tutorial"), "/tutorial", "[data-ready=tutorial]", ""},
                });
  const auto visit = [&](const RouteCase& r, int width, int height, const std::string& picture) {
    SCOPED_TRACE(r.name + " at " + std::to_string(width) + "x" + std::to_string(height));
    EXPECT_EQ(Program::eval(r.go + " return true;"), true);
    const std::string probe =
        "return location.pathname === '" + r.path + "' && !!document.querySelector('" + r.mark + "');";
    EXPECT_TRUE(program.wait_until([&] {
      auto a = Program::control({{"control", "eval"}, {"script", probe}});
      return a && a->value("ok", false) && (*a)["value"] == true;
    })) << "the route did not become ready";
    if (!r.check.empty()) {
      program.wait_until([&] { return Program::eval(r.check) == json::array(); });
      EXPECT_EQ(Program::eval(r.check), json::array()) << "the view does not show the synced values";
    }
    // Nothing scrolls sideways and every figure shows whole.
    EXPECT_EQ(Program::eval(kLayoutCheck), json::array());
    // Nothing on the page failed, apart from commands the program does not have yet.
    EXPECT_EQ(
        Program::eval("return [...document.querySelectorAll('.notice.error')].map((e) => e.textContent);"),
        json::array());
    const fs::path shot = fs::path(CORVANE_ARTIFACT_DIR) / (picture + r.name + ".png");
    fs::create_directories(shot.parent_path());
    EXPECT_EQ(Program::value({{"control", "snapshot"}, {"path", shot.string()}}),
              (json{{"width", width}, {"height", height}}));
  };
  for (const auto& r : routes) visit(r, 1280, 800, "route-");
  // The smallest window: the same routes from the dashboard again (a run's trades open once more).
  ASSERT_TRUE(resize_main_window(program, 900, 600)) << "the window did not take the size 900 x 600";
  EXPECT_EQ(Program::eval(nav("/dashboard") + " return true;"), true);
  for (const auto& r : routes)
    if (r.name != "settings" && r.name != "trade-coin-followed") visit(r, 900, 600, "route-900-");
  visit(routes.front(), 900, 600, "route-900-");
  program.expect_quit_from_tray();
}

// What the locked window lets show: the text a user can see (the document's rendered text, whose
// digits would be account figures), the lock form's place, the lock's background and the contrast of its
// title (and of its error, when one shows) against what lies behind them (WCAG ratio).
constexpr const char* kLockView = R"JS(
  const rgb = (c) => c.match(/[\d.]+/g).map(Number);
  const over = (fg, bg) => (fg.length > 3 ? fg.slice(0, 3).map((v, i) => v * fg[3] + bg[i] * (1 - fg[3])) : fg);
  const lum = (c) => c.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
                      .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
  const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const lock = document.querySelector('.lockscreen');
  const form = lock.querySelector('form').getBoundingClientRect();
  const message = lock.querySelector('.lock-message').getBoundingClientRect();
  const back = rgb(getComputedStyle(lock).backgroundColor);
  const error = lock.querySelector('.notice.error');
  const errorBack = error ? over(rgb(getComputedStyle(error).backgroundColor), back) : back;
  const button = lock.querySelector('button[type=submit]').getBoundingClientRect();
  return {
    text: document.body.innerText,
    digits: /[0-9]/.test(document.body.innerText),
    box: [Math.floor(Math.min(form.left, message.left)), Math.floor(form.top),
          Math.ceil(Math.max(form.right, message.right)), Math.ceil(Math.max(form.bottom, message.bottom))],
    background: back.slice(0, 3),
    title: Math.round(contrast(over(rgb(getComputedStyle(lock.querySelector('h2')).color), back), back) * 10) / 10,
    error: error ? Math.round(contrast(over(rgb(getComputedStyle(error).color), errorBack), errorBack) * 10) / 10 : null,
    button: [button.left, button.top],
  };
)JS";

// Pixels of the window below its title bar that differ from `background`, outside the box (left, top,
// right, bottom) and the rounded corners; at most a few, as "x,y".
std::vector<std::string> pixels_beside(const fs::path& shot, const json& box, const json& background) {
  std::vector<std::string> odd;
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  if (!picture) {
    odd.push_back(error ? error->message : "no picture");
    return odd;
  }
  const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int margin = 4, corner = 12;
  const int left = box[0].get<int>() - margin, top = box[1].get<int>() - margin;
  const int right = box[2].get<int>() + margin, bottom = box[3].get<int>() + margin;
  for (int y = 36; y < h && odd.size() < 5; ++y)
    for (int x = 0; x < w && odd.size() < 5; ++x) {
      if (x >= left && x < right && y >= top && y < bottom) continue;
      if (y >= h - corner && (x < corner || x >= w - corner)) continue;
      const guchar* p = pixels + y * stride + x * channels;
      for (int c = 0; c < 3; ++c)
        if (std::abs(p[c] - background[c].get<int>()) > 1) {
          odd.push_back(std::to_string(x) + "," + std::to_string(y));
          break;
        }
    }
  g_object_unref(picture);
  return odd;
}

// With an account synced and its figures in the page behind it, the lock shows nothing of them, at
// start and after 锁定, in the dark and the light theme: the rendered text holds no figure and the picture
// shows nothing but the lock's form on its background (build/artifacts/gui-lock-synced-{theme}.png). The
// lock's title and its error read clearly in both themes, an error does not move the form, and unlocking
// shows the page as it was, without loading it again.
TEST(GuiProgramTest, TheLockShowsNothingOfTheAccount) {
  REQUIRE_DISPLAY();
  SyncedAccount account;
  ASSERT_TRUE(account.synced());
  Program program(true);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";
  ASSERT_TRUE(Program::locked());
  // The dashboard has loaded the account's figures under the lock.
  EXPECT_TRUE(program.wait_until([&] { return Program::eval(kDashboardCheck) == json::array(); }))
      << Program::eval(kDashboardCheck).dump();

  const auto expect_nothing_shown = [&](const std::string& picture) {
    SCOPED_TRACE(picture);
    const json view = Program::eval(kLockView);
    EXPECT_EQ(view["digits"], false) << view["text"];
    EXPECT_GE(view["title"].get<double>(), 4.5) << "the lock's title hardly reads";
    const fs::path shot = fs::path(CORVANE_ARTIFACT_DIR) / picture;
    fs::create_directories(shot.parent_path());
    EXPECT_EQ(Program::value({{"control", "snapshot"}, {"path", shot.string()}}),
              (json{{"width", 1280}, {"height", 800}}));
    EXPECT_EQ(pixels_beside(shot, view["box"], view["background"]), std::vector<std::string>{})
        << "something shows beside the lock's form";
    return view;
  };
  expect_nothing_shown("gui-lock-synced-dark.png");

  // Unlocked, the figures show; the page is marked to tell it from a page drawn anew.
  ASSERT_TRUE(program.unlock()) << "the lock did not open";
  EXPECT_EQ(Program::eval("return /[0-9]/.test(document.body.innerText);"), true);
  EXPECT_EQ(Program::eval("document.querySelector('[data-ready=dashboard]').kept = true; return true;"),
            true);

  // Locked by hand, in the light theme, as the settings page applies it after saving.
  EXPECT_EQ(Program::eval("document.getElementById('lock').click(); return true;"), true);
  EXPECT_TRUE(program.wait_until([] { return Program::locked(); }));
  EXPECT_EQ(Program::eval(R"JS(
    const C = window.__CORVANE__;
    const saved = {...(await C.invoke('get_settings')), theme: 'light'};
    await C.invoke('save_settings', {settings: saved});
    window.dispatchEvent(new CustomEvent('corvane:settings-saved', {detail: saved}));
    return document.documentElement.dataset.theme;
  )JS"),
            "light");
  const json light = expect_nothing_shown("gui-lock-synced-light.png");
  EXPECT_EQ(light["background"], (json{0xf3, 0xf5, 0xf7}));

  // A wrong code: its error reads clearly and the form stays where it was.
  EXPECT_EQ(Program::eval(R"JS(
    const input = document.querySelector('.lockscreen input[type=password]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '000000');
    input.dispatchEvent(new Event('input', {bubbles: true}));
    input.form.requestSubmit();
    return true;
  )JS"),
            true);
  EXPECT_TRUE(program.wait_until([] {
    auto a = Program::control(
        {{"control", "eval"}, {"script", "return !!document.querySelector('.lockscreen .notice.error');"}});
    return a && a->value("ok", false) && (*a)["value"] == true;
  })) << "no error for a wrong code";
  const json wrong = expect_nothing_shown("gui-lock-wrong-code-light.png");
  EXPECT_GE(wrong["error"].get<double>(), 4.5) << "the error hardly reads";
  EXPECT_EQ(wrong["button"], light["button"]) << "the form moved when the error appeared";

  // Unlocked again: the same page, not loaded anew, with its figures.
  ASSERT_TRUE(program.unlock()) << "the lock did not open";
  EXPECT_EQ(Program::eval("return document.querySelector('[data-ready=dashboard]')?.kept === true && "
                          "location.pathname;"),
            "/dashboard");
  EXPECT_EQ(Program::eval(kDashboardCheck), json::array());
  program.expect_quit_from_tray();
}

TEST(GuiProgramTest, ClosingHidesAndASecondLaunchShowsTheWindowAgain) {
  REQUIRE_DISPLAY();
  Program program(true);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";

  // The close button of the window manager hides the window; the program keeps running.
  EXPECT_EQ(Program::value({{"control", "close"}}), nullptr);
  EXPECT_TRUE(program.wait_until([&] { return !program.window_visible(); })) << "the window stayed visible";
  EXPECT_TRUE(program.running());

  // A second launch hands over, ends with status 0 and brings the window back.
  Program second(true, {"--from-test"});
  ASSERT_TRUE(second.started());
  auto second_status = second.wait(60s);
  ASSERT_TRUE(second_status.has_value()) << "the second launch kept running";
  EXPECT_EQ(*second_status, 0);
  EXPECT_TRUE(program.wait_until([&] { return program.window_visible(); })) << "the window stayed hidden";
  EXPECT_TRUE(program.running());
  // The window came back locked.
  EXPECT_TRUE(program.wait_until([] { return Program::locked(); })) << "the window came back unlocked";

  program.expect_quit_from_tray();
}

// The title bar's menu restarts the program (a new start, so locked again) and quits it, without the
// tray.
TEST(GuiProgramTest, RestartsAndQuitsFromTheWindow) {
  REQUIRE_DISPLAY();
  Program program(true);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";
  ASSERT_TRUE(program.unlock()) << "the lock did not open";
  EXPECT_EQ(Program::eval("window.__before_restart = 1; return true;"), true);

  Program::choose_from_menu("重新启动");
  // The same process starts anew: a page without the mark, locked again.
  EXPECT_TRUE(program.wait_until([] {
    auto a = Program::control({{"control", "eval"},
                               {"script",
                                "return window.__before_restart === undefined && "
                                "!!document.querySelector('.lockscreen');"}});
    return a && a->value("ok", false) && (*a)["value"] == true;
  })) << "the program did not start again";
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page after the restart";
  EXPECT_TRUE(program.running());

  Program::choose_from_menu("退出程序");
  auto status = program.wait(60s);
  ASSERT_TRUE(status.has_value()) << "the program kept running after 退出程序";
  EXPECT_EQ(*status, 0);
}

// Where no session bus runs (a minimal desktop, a su shell, a build machine) there is no indicator host
// to reach: the program starts without a tray, and its window and commands work as before.
TEST(GuiProgramTest, WithoutASessionBusRunsWithoutATray) {
  REQUIRE_DISPLAY();
  support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  Program program(true);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_until_ready()) << "the window did not show the page";
  EXPECT_EQ(Program::control({{"control", "tray"}, {"item", "quit"}}),
            (json{{"ok", false}, {"error", "no tray item quit"}}));
  EXPECT_EQ(Program::eval("return typeof (await window.__CORVANE__.invoke('get_media_port'));"), "number");
  EXPECT_EQ(Program::value({{"control", "close"}}), nullptr);
  EXPECT_TRUE(program.wait_until([&] { return !program.window_visible(); })) << "the window stayed visible";
  EXPECT_TRUE(program.running());
}

TEST(GuiProgramTest, WithoutTheTestHooksControlRequestsAreRefused) {
  REQUIRE_DISPLAY();
  Program program(false);
  ASSERT_TRUE(program.started());
  std::optional<json> answer;
  ASSERT_TRUE(program.wait_until([&] {
    answer = Program::control({{"control", "tray"}, {"item", "quit"}});
    return answer.has_value();
  })) << "the program did not listen";
  EXPECT_EQ(*answer, (json{{"ok", false}, {"error", "control requests are not enabled"}}));
  EXPECT_TRUE(program.running());
}

}  // namespace
