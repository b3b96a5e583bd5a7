// The desktop shell under a virtual display: the placeholder page loads, calls commands through the
// bridge, receives events, and the program keeps one instance. Needs Xvfb; skipped without it.

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "platform/gui/gtk_shell.hpp"
#include "support/test_support.hpp"

extern char** environ;

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

pid_t spawn(const std::vector<std::string>& argv_in, const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  for (auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for a child up to `limit`; its exit status, or nothing when it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A virtual display and private user folders for the whole suite.
class DisplayEnvironment : public ::testing::Environment {
 public:
  static inline bool available = false;

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dirs_.path() / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dirs_.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dirs_.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dirs_.path() / "config").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    for (auto d : {"run", "data", "cache", "config"}) fs::create_directories(dirs_.path() / d);
    fs::permissions(dirs_.path() / "run", fs::perms::owner_all);

    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    server_ = spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
        &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    if (server_ > 0) {
      // Xvfb writes the display number once it accepts clients.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      char c;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
      }
    }
    ::close(fds[0]);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    available = true;
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      if (!wait_exit(server_, 10s)) {
        ::kill(server_, SIGKILL);
        wait_exit(server_, 10s);
      }
    }
  }

  static fs::path run_dir() { return fs::path(std::getenv("XDG_RUNTIME_DIR")); }

 private:
  support::TempDir dirs_;
  pid_t server_ = -1;
};

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

#define REQUIRE_DISPLAY() \
  if (!DisplayEnvironment::available) GTEST_SKIP() << "no virtual display (Xvfb) available"

std::string brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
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

// Runs in the placeholder page after the shell's interface: exercises the bridge and reports back.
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
    await within(got, 20000);
    unlisten();
    report.ticks = ticks;
    const echoed = new Promise((r) => C.once('page-echo', (ev) => r(ev.payload)));
    await C.emit('page-echo', {hello: 'world'});
    report.echo = await within(echoed, 20000);
  } catch (e) {
    report.error = String(e);
  }
  await C.invoke('test_report', report);
});
)JS";

TEST(GuiShellTest, PageCallsCommandsAndReceivesEventsInOrder) {
  REQUIRE_DISPLAY();
  std::optional<json> report;
  Shell* shell_ptr = nullptr;

  ShellHooks hooks = make_shell_hooks();
  hooks.invoke = [&](AppHandle& app, ShellCall call) {
    if (call.command == "test_emit") {
      const int count = call.args.value("count", 0);
      // Emitted from another thread; the answer comes after the events.
      std::thread([&app, count, call] {
        for (int i = 0; i < count; ++i) app.emit("test-tick", {{"n", i}});
        call.resolve("emitted");
      }).detach();
      return;
    }
    if (call.command == "test_report") {
      report = call.args;
      call.resolve(nullptr);
      shell_ptr->exit(0);
      return;
    }
    invoke_handler_for_shell(app, std::move(call));
  };
  ShellOptions options;
  options.init_scripts = web_view_init_scripts();
  options.init_scripts.push_back(kScenario);

  auto shell = make_gtk_shell(
      create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets())), hooks, options);
  shell_ptr = shell.get();
  // Bounded: a page that never reports ends the loop with another status.
  g_timeout_add_seconds(
      90,
      [](gpointer s) -> gboolean {
        static_cast<Shell*>(s)->exit(3);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  const int code = shell->run();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(report.has_value());
  const json& r = *report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["title"], "Corvane");
  EXPECT_EQ(r["shell"], true);
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  EXPECT_EQ(r["mediaPort"], 0);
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

  EXPECT_TRUE(shell->has_window("main"));
  shell.reset();
}

TEST(GuiShellTest, ServesABundledFrontEndWithModulesAndRoutes) {
  REQUIRE_DISPLAY();
  std::vector<std::string> stored;
  std::vector<AssetEntry> entries;
  for (auto& [key, content] : kBundledFiles) stored.push_back(brotli(content));
  for (size_t i = 0; i < kBundledFiles.size(); ++i)
    entries.push_back(
        {kBundledFiles[i].first, reinterpret_cast<const unsigned char*>(stored[i].data()), stored[i].size()});
  AppContext ctx =
      create_app_context(std::make_shared<FrontendAssetStore>(entries, std::span<const CspHash>()));
  // A reload on a front-end route lands on the main page.
  ctx.config.windows[0].url = "dashboard";

  std::optional<json> report;
  Shell* shell_ptr = nullptr;
  ShellHooks hooks = make_shell_hooks();
  hooks.invoke = [&](AppHandle&, ShellCall call) {
    if (call.command == "test_report") report = call.args;
    call.resolve(nullptr);
    shell_ptr->exit(0);
  };
  auto shell = make_gtk_shell(std::move(ctx), hooks, {});
  shell_ptr = shell.get();
  g_timeout_add_seconds(
      90,
      [](gpointer s) -> gboolean {
        static_cast<Shell*>(s)->exit(3);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  EXPECT_EQ(shell->run(), 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["answer"], 42);
  EXPECT_EQ((*report)["data"], (json{{"ok", true}}));
  EXPECT_EQ((*report)["path"], "/dashboard");
  EXPECT_EQ((*report)["color"], "rgb(1, 2, 3)");
  shell.reset();
}

TEST(GuiProgramTest, ASecondLaunchHandsOverAndEnds) {
  REQUIRE_DISPLAY();
  const fs::path socket = DisplayEnvironment::run_dir() / "com.corvane.app.sock";
  pid_t first = spawn({CORVANE_PROGRAM});
  ASSERT_GT(first, 0);
  // The running instance listens once it has started.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(wait_exit(first, 0ms).has_value()) << "the program ended at start";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(socket));

  pid_t second = spawn({CORVANE_PROGRAM, "--from-test"});
  ASSERT_GT(second, 0);
  auto second_status = wait_exit(second, 60s);
  ASSERT_TRUE(second_status.has_value()) << "the second launch kept running";
  EXPECT_EQ(*second_status, 0);
  EXPECT_FALSE(wait_exit(first, 0ms).has_value()) << "the running instance ended";

  ::kill(first, SIGTERM);
  auto first_status = wait_exit(first, 30s);
  if (!first_status) {
    ::kill(first, SIGKILL);
    wait_exit(first, 10s);
  }
  EXPECT_TRUE(first_status.has_value());
}

}  // namespace
