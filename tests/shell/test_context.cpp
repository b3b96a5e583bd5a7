/*
 * Compares the built-in application context and the default permission table with fixed values, so
 * a change to either has to be repeated here. The context tests build a fresh AppContext through
 * one helper and read its configuration, package, window and icon data, and two tests run work on
 * a thread with a chosen stack size. The permission tests first check the shape of the whole
 * table, then send commands from different pages and window labels through check_call and compare
 * the answer with the expected refusal text.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>

#include "lib/app.hpp"
#include "lib/context.hpp"

using namespace corvane;

namespace {

AppContext context() {
  // Builds a new context over its own asset store on every call, so the tests share no context
  // object.
  return create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets()));
}

TEST(AppContextTest, ConfigurationValues) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.config.product_name, "Corvane");
  EXPECT_EQ(ctx.config.version, "0.2.14");
  EXPECT_EQ(ctx.config.identifier, "com.corvane.app");
  EXPECT_TRUE(ctx.config.global_api);
  EXPECT_FALSE(ctx.config.security.csp.has_value());
  EXPECT_FALSE(ctx.config.security.asset_protocol_enabled);
  EXPECT_EQ(ctx.config.security.asset_protocol_scope, std::vector<std::string>{"**"});
  EXPECT_EQ(ctx.config.frontend_dist, "../dist");
  EXPECT_EQ(ctx.config.bundle_icons.size(), 5u);

  // A missing updater section makes at() throw, which fails the test here.
  const auto& updater = ctx.config.plugins.at("updater");
  std::vector<std::string> keys;
  for (auto& [k, _] : updater.items()) keys.push_back(k);
  // The JSON object yields its keys in sorted order, so this list is alphabetical whatever the
  // order in the configuration. An added key fails the test just as a missing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  const std::string endpoint = updater["endpoints"][0];
  // Only the scheme and the file name are fixed, so the host and the path between them can change
  // without touching this test.
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
  // Checks the length alone: another key of 152 characters would pass.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"]["installMode"], "passive");

  EXPECT_EQ(ctx.package.name, "Corvane");
  // The package version holds the same number as config.version in parts: "0.2.14" becomes 0, 2
  // and 14. A version change has to be made in both places.
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 2u);
  EXPECT_EQ(ctx.package.version.patch, 14u);
  EXPECT_EQ(ctx.package.description, "Corvane - Markdown Note App");
  EXPECT_EQ(ctx.package.internal_name, "app");
}

TEST(AppContextTest, OneMainWindowFramelessTransparent) {
  const AppContext ctx = context();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig* w = ctx.window("main");
  // ASSERT rather than EXPECT, because the lines below dereference w and must not run with a null
  // pointer.
  ASSERT_NE(w, nullptr);
  // A label without a configured window gives null. The permission table still names "pet-window",
  // so a label can have grants without having an entry in config.windows.
  EXPECT_EQ(ctx.window("pet-window"), nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Corvane");
  EXPECT_EQ(w->width, 1280);
  EXPECT_EQ(w->height, 800);
  EXPECT_EQ(w->min_width, 900);
  EXPECT_EQ(w->min_height, 600);
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_FALSE(w->max_height.has_value());
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->transparent);
  // The flags are joined, so a failure tells that one of them is false but not which. The same
  // holds for the two checks below.
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_TRUE(w->visible && w->focus && w->create);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->center || w->always_on_top || w->skip_taskbar);
}

TEST(AppContextTest, DefaultWindowIconIs32By32Rgba) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.default_window_icon.width, 32);
  EXPECT_EQ(ctx.default_window_icon.height, 32);
  // Four bytes per pixel: 32 * 32 * 4 = 4096. The alpha byte is the fourth, so pixel (row, column)
  // has its alpha at (row * 32 + column) * 4 + 3. Row 16, column 4 gives index 2067, and the top
  // left pixel gives index 3.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  // Opaque in the middle, transparent in the corner.
  EXPECT_EQ(ctx.default_window_icon.rgba[(16 * 32 + 4) * 4 + 3], 255);
  EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);
}

TEST(AppContextTest, ContextBuildsOnAThreadWithAnEightMegabyteStack) {
  std::size_t stack = 0;
  std::optional<AppContext> ctx;
  // The lambda writes to stack and ctx by reference and both are read right after the call, so
  // this relies on the work being finished when the function returns. ASSERT stops the test if the
  // function reports false.
  ASSERT_TRUE(run_on_thread_with_stack(kContextThreadStack, [&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, which gives the stack it really has and not just
    // the size asked for. The call fills attr with resources of its own, hence the destroy below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ctx.emplace(context());
  }));
  // At least, not exactly, since the system may give a thread more stack than was requested.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->config.identifier, "com.corvane.app");
}

TEST(AppContextTest, FailureOnTheThreadReachesTheCaller) {
  // An exception that leaves a thread's start function ends the whole process. It therefore has to
  // be caught on the new thread and thrown again on the calling one, with its type kept, for this
  // to pass.
  EXPECT_THROW(run_on_thread_with_stack(kContextThreadStack, [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

TEST(PermissionTableTest, GrantsHaveTheExpectedShape) {
  const ResolvedPermissions p = default_permissions();
  EXPECT_EQ(p.allowed.size(), 103u);
  std::size_t entries = 0;
  for (const auto& [key, list] : p.allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    // Counts grants apart from keys, as one command can have several. The 103 keys hold 104
    // entries, which fits two for "plugin:dialog|open" and one for each of the other 102.
    entries += list.size();
    for (const auto& e : list) {
      // Compared as a vector, so the order of the labels matters too.
      EXPECT_EQ(e.window_patterns, (std::vector<std::string>{"main", "pet-window"}));
      EXPECT_TRUE(e.webview_patterns.empty());
      EXPECT_EQ(e.context, ExecutionContext::Local);
      EXPECT_FALSE(e.scope_id.has_value());
    }
  }
  EXPECT_EQ(entries, 104u);
  EXPECT_EQ(p.allowed.at("plugin:dialog|open").size(), 2u);
  // With nothing denied outright, the refusals in the decision table below come from a missing
  // grant or from the origin of the call, not from a deny entry.
  EXPECT_TRUE(p.denied.empty());
  EXPECT_FALSE(p.app_command_check);
}

// One row of the decision table. The rows are filled by position, so the order of the fields
// matters: command, whether the page is the program's own, window label, expected result.
struct Decision {
  const char* command;
  bool app_page;
  const char* window;
  bool allowed;
};

class PermissionDecisionTest : public ::testing::TestWithParam<Decision> {};

TEST_P(PermissionDecisionTest, Decides) {
  const auto& d = GetParam();
  // Static, so the table is built once and shared by all rows that run in the process. It is
  // const, so no row can change it for the next.
  static const ResolvedPermissions p = default_permissions();
  CallOrigin origin;
  origin.app_page = d.app_page;
  origin.page_url = d.app_page ? "corvane://localhost/" : "https://elsewhere.example/";
  origin.window_label = d.window;
  // The webview takes the window's label, so a row cannot tell a match on the window from a match
  // on the webview.
  origin.webview_label = d.window;
  // An empty result means the call may go ahead, otherwise it holds the message for the caller.
  auto refused = check_call(p, origin, d.command);
  if (d.allowed) {
    // The message is only dereferenced when the check fails, which is when refused has a value.
    EXPECT_FALSE(refused.has_value()) << *refused;
  } else {
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "Command " + std::string(d.command) + " not allowed by ACL");
  }
}

// Each row becomes a test of its own, numbered by its position, so inserting a row renumbers those
// after it. Commands without the "plugin:" prefix pass from an own page even if nobody knows them,
// as with "no_such_command": the check decides on permission, not on existence.
INSTANTIATE_TEST_SUITE_P(
    Table, PermissionDecisionTest,
    ::testing::Values(
        // The main window's own controls.
        Decision{"plugin:window|minimize", true, "main", true},
        Decision{"plugin:window|maximize", true, "main", true},
        Decision{"plugin:window|unmaximize", true, "main", true},
        Decision{"plugin:window|toggle_maximize", true, "main", true},
        Decision{"plugin:window|close", true, "main", true},
        Decision{"plugin:window|set_focus", true, "main", true},
        Decision{"plugin:window|start_dragging", true, "main", true},
        Decision{"plugin:window|is_maximized", true, "main", true},
        Decision{"plugin:window|internal_toggle_maximize", true, "main", true},
        // Not granted: showing, hiding, moving, resizing, titles, resize drags.
        Decision{"plugin:window|hide", true, "main", false},
        Decision{"plugin:window|show", true, "main", false},
        Decision{"plugin:window|set_title", true, "main", false},
        Decision{"plugin:window|set_size", true, "main", false},
        Decision{"plugin:window|set_position", true, "main", false},
        Decision{"plugin:window|start_resize_dragging", true, "main", false},
        Decision{"plugin:window|create", true, "main", false},
        // Dialogs: message, open, save; not ask or confirm by name.
        Decision{"plugin:dialog|open", true, "main", true},
        Decision{"plugin:dialog|save", true, "main", true},
        Decision{"plugin:dialog|message", true, "main", true},
        Decision{"plugin:dialog|ask", true, "main", false},
        Decision{"plugin:dialog|confirm", true, "main", false},
        // Shell: open only.
        Decision{"plugin:shell|open", true, "main", true},
        Decision{"plugin:shell|execute", true, "main", false},
        Decision{"plugin:shell|spawn", true, "main", false},
        Decision{"plugin:shell|kill", true, "main", false},
        Decision{"plugin:shell|stdin_write", true, "main", false},
        // Updater and log: nothing.
        Decision{"plugin:updater|check", true, "main", false},
        Decision{"plugin:updater|download_and_install", true, "main", false},
        Decision{"plugin:log|log", true, "main", false},
        // App: not hide/show or the default icon.
        Decision{"plugin:app|version", true, "main", true},
        Decision{"plugin:app|app_hide", true, "main", false},
        Decision{"plugin:app|default_window_icon", true, "main", false},
        Decision{"plugin:webview|create_webview", true, "main", false},
        Decision{"plugin:webview|webview_size", true, "main", true},
        // The pet window has the same grants; other labels get no facility.
        Decision{"plugin:window|minimize", true, "pet-window", true},
        Decision{"plugin:window|minimize", true, "other", false},
        Decision{"plugin:dialog|open", true, "mainx", false},
        // The program's own commands go to the dispatcher from any window of an own page.
        Decision{"get_media_port", true, "main", true}, Decision{"get_media_port", true, "other", true},
        Decision{"no_such_command", true, "main", true},
        // A foreign page can call nothing at all.
        Decision{"get_media_port", false, "main", false},
        Decision{"plugin:window|minimize", false, "main", false},
        Decision{"plugin:app|version", false, "main", false}));

}  // namespace
