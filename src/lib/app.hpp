#pragma once
// Start-up and shell wiring: the application context built on a thread of its own, the single-instance
// hand-over, the shell with its hooks (setup, window events, tray, command handler), the removal of
// obsolete files and the start of the background services.

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "services/servers/media_server.hpp"

namespace corvane {

// Builds the application and runs it until it exits; returns the process exit status. Without a
// shell factory (a build without the desktop window) it says so and returns 1.
int run(int argc, char** argv, const ShellFactory& make_shell);

// Entries of the app data folder that earlier versions kept and this one removes at every start.
inline constexpr std::array<std::string_view, 8> kLegacyEntries = {
    "categories.json", "sync_device_id", "articles.json",  "diaries.json",
    "health.json",     "secrets.json",   "passwords.json", "todos.json"};

inline constexpr std::string_view kTrayTooltip = "Corvane";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kMainWindow = "main";

// The hooks run() installs in the shell.
ShellHooks make_shell_hooks();
// `bootstrap` runs on a detached thread of its own (start_background_services in the program); the
// shell's handle must outlive what it starts.
void setup_app(Shell& shell, std::function<void(AppHandle&)> bootstrap);
void on_window_event(Shell& shell, std::string_view label, WindowEvent& event);
void second_instance_handler(Shell& shell, const SecondLaunch& launch);
void tray_icon_handler(Shell& shell, TrayIconEvent event);
void tray_menu_handler(Shell& shell, std::string_view item_id);
// The shell's command handler: the window's own command `quit_app` (below), then the command
// dispatcher.
void invoke_handler_for_shell(AppHandle& app, ShellCall call);
// Shows window "main", gives it the focus and tells the page with the event "window-shown" (the page
// locks itself); nothing when the window does not exist.
void show_main_window(Shell& shell);
inline constexpr std::string_view kWindowShownEvent = "window-shown";

// Ending the program from its window (the tray's "退出" is not shown by every desktop): the command
// `quit_app` {"restart": optional bool} answers null and ends the event loop as the tray's quit does;
// with "restart" true the program then starts itself again. It works where an `AppExit` is managed;
// elsewhere it is refused with "QUIT_UNAVAILABLE".
inline constexpr std::string_view kQuitCommand = "quit_app";
struct AppExit {
  // Ends the event loop (or the process) with the given status.
  std::function<void(int)> exit;
  std::atomic<bool> restart{false};
};

// Removes the obsolete entries from the app data folder (from `dir` for the second form), ignoring
// every error.
void cleanup_legacy_files();
void cleanup_legacy_files_in(const std::filesystem::path& dir);

// Scripts run in the main frame of every page besides the shell's own interface: the shortcut blocker.
std::vector<std::string> web_view_init_scripts();

// Test hooks: with CORVANE_TEST_HOOKS=1 in its environment the running instance accepts control
// requests of a test driver on its single-instance socket (private to the user). Nothing else turns
// them on.
inline constexpr const char* kTestHooksVariable = "CORVANE_TEST_HOOKS";
bool test_hooks_requested();
// Carries out one control request on the shell's event-loop thread and answers it with
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}. Requests, by "control":
//   "state"    {"window"}             the window's state (ShellProbe::window_state)
//   "eval"     {"window", "script"}   the script's result, run as an async function body in the page
//   "emit"     {"event", "payload"}   emits the event to the pages from the native side
//   "close"    {"window"}             closes the window as its close button does
//   "tray"     {"item"}               chooses the tray menu item
//   "snapshot" {"window", "path"}     writes a PNG of the window's page
//   "watch_frames"    {"window"}      starts counting the window's frames (ShellProbe::watch_frames)
//   "end_frame_watch" {"window"}      ends it: {"frames", "longest_gap_ms"}
// "window" defaults to "main".
void handle_control_request(Shell& shell, const nlohmann::json& request,
                            std::function<void(nlohmann::json)> reply);
// With the test hooks on, the pages also find a synchronous command that holds its thread for {"ms"}
// milliseconds (at most 10 s) and resolves with null, standing in for a long query.
inline constexpr std::string_view kTestBusyCommand = "test_busy";
void invoke_handler_with_test_commands(AppHandle& app, ShellCall call);

// Start-up steps that other parts of the program fill in.
// Registers the pending-update slot and the updater (its settings from the context, the shell's exit)
// as managed state.
void register_update_state(Shell& shell);
// The same for an application handle without a shell (the page host of the end-to-end tests); `exit` ends
// the process.
void register_update_state(AppHandle& app, const AppContext& context, std::function<void(int)> exit);
// The developer tools' form (corvane-invoke, the page host): as above, then the release feed and its
// public key from CORVANE_UPDATE_ENDPOINT and CORVANE_UPDATE_PUBKEY (the Base64 text of a minisign
// public key file) where they are set, so that a test feed can be tried. The program reads neither.
void register_tool_update_state(AppHandle& app, const AppContext& context, std::function<void(int)> exit);
// Starts the updater's one background check (not awaited).
void start_auto_update_task(AppHandle& app);
// The body of the bootstrap thread: starts the background services in order.
void start_background_services(AppHandle& app);
// Its media server step: starts the media server, waits for its port and stores it in MEDIA_PORT (or
// logs the failure and goes on).
void start_media_server_and_store_port(const MediaServerOptions& options = {});

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. Returns false when the
// thread cannot be created; an exception of `body` is rethrown here.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace corvane
