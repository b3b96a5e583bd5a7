#pragma once
// The desktop shell as the application wiring sees it: one native window per configured window
// record showing the embedded front end, a tray icon with a menu, the command channel of the pages,
// and the hooks the application installs. The GTK implementation lives in platform/gui/.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_context.hpp"
#include "platform/app_handle.hpp"

namespace corvane {

// One call of a page, as the shell hands it to the application's command handler. Exactly one of
// resolve and reject is to be called, once, from any thread.
struct ShellCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // members named by the argument keys
  bool bytes_payload = false;                      // the call carried a raw byte body instead
  std::function<void(const nlohmann::ordered_json&)> resolve;
  std::function<void(const nlohmann::ordered_json&)> reject;
  // Optional: resolves with a result that is already JSON text (a large result written directly, never
  // built as a value). Where it is not set, such a result is parsed and passed to resolve.
  std::function<void(std::string&& json_text)> resolve_text;
};

using InvokeHandler = std::function<void(AppHandle&, ShellCall)>;
// Whether an application command is synchronous: the shell runs those on a serial worker of its own,
// in call order, and hands the others to the command handler on its event-loop thread.
using SyncCommandTest = std::function<bool(std::string_view command)>;

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Resized, Moved, Destroyed };
  Kind kind;
  bool prevent_close = false;  // set by the hook to keep the window open on CloseRequested
};

enum class TrayIconEvent {
  LeftPress,
  LeftRelease,
  RightPress,
  RightRelease,
  MiddlePress,
  MiddleRelease,
  DoubleClick,
  Enter,
  Move,
  Leave,
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayLayout {
  WindowIcon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;  // in display order
};

// What a second launch of the program passes to the running one.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class Shell;

struct ShellHooks {
  // Called once when the windows exist, before the event loop runs; a throw fails the start.
  std::function<void(Shell&)> setup;
  std::function<void(Shell&, std::string_view label, WindowEvent&)> window_event;
  std::function<void(Shell&, TrayIconEvent)> tray_icon;
  std::function<void(Shell&, std::string_view item_id)> tray_menu;
  InvokeHandler invoke;
  SyncCommandTest is_sync_command;
};

struct ShellOptions {
  // Scripts run in the main frame of every page at document start, after the shell's own interface.
  std::vector<std::string> init_scripts;
};

// What a test driver can do to a running shell and see of it; called on the event-loop thread. The
// program offers it only when its environment asks for test hooks.
class ShellProbe {
 public:
  virtual ~ShellProbe() = default;
  // Called once with true and a JSON value, or with false and the error text.
  using Done = std::function<void(bool ok, nlohmann::ordered_json value)>;

  // Chooses a tray menu item as the user would; false when the tray has no such item.
  virtual bool activate_tray_item(std::string_view item_id) = 0;
  // Asks the window to close as the window manager's close button does; false when it does not exist.
  virtual bool close_window(std::string_view label) = 0;
  // {"visible", "focused", "url", "title", "page_title", "loading", "long_answers" (the long answers the
  // shell keeps for pages to fetch)}; nothing when the window does not exist.
  virtual std::optional<nlohmann::ordered_json> window_state(std::string_view label) = 0;
  // Runs `body` as the body of an async function in the page of the window and hands on its result.
  virtual void evaluate(std::string_view label, const std::string& body, Done done) = 0;
  // Writes what the window's page shows as a PNG file; the value is {"width", "height"}.
  virtual void snapshot(std::string_view label, const std::string& png_path, Done done) = 0;
  // Starts counting the frames the window's frame clock draws, and the longest gap between two (a
  // window whose loop is held up draws none); false when the window does not exist.
  virtual bool watch_frames(std::string_view label) = 0;
  // Ends the window's watch: {"frames", "longest_gap_ms"}; nothing when no watch runs.
  virtual std::optional<nlohmann::ordered_json> end_frame_watch(std::string_view label) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual AppHandle& handle() = 0;
  virtual const AppContext& context() const = 0;

  // Creates the windows, calls the setup hook and runs the event loop until exit(); returns the exit
  // status. Throws std::runtime_error when the start fails.
  virtual int run() = 0;
  // Ends the event loop with `code`; callable from any thread.
  virtual void exit(int code) = 0;
  // Runs `task` on the event-loop thread, after everything posted before it.
  virtual void post(std::function<void()> task) = 0;

  // Window operations on the event-loop thread; each returns false when the window does not exist or
  // the operation failed.
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;

  // Builds the tray icon with its menu; throws std::runtime_error when it cannot be created.
  virtual void create_tray(const TrayLayout& layout) = 0;

  // The test driver's access; nothing when the shell offers none.
  virtual ShellProbe* probe() { return nullptr; }
};

using ShellFactory = std::function<std::unique_ptr<Shell>(AppContext, ShellHooks, ShellOptions)>;

}  // namespace corvane
