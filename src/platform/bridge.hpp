#pragma once
// The command channel between the pages and the native side. A page calls
// `window.__CORVANE__.invoke(command, args)`; the shell's script hands the call to the native side,
// which checks it against the permission tables and passes it to a shell facility (names beginning
// "plugin:") or to the application's command handler, and answers it with a JSON value that resolves
// or rejects the page's promise. Events go the other way through `window.__CORVANE__.listen`.
//
// This file holds everything of it that needs no display: the page scripts, the wire format, the
// permission gate and the facility routing. platform/gui/ connects it to WebKitGTK.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_context.hpp"
#include "platform/app_handle.hpp"
#include "platform/main_queue.hpp"
#include "platform/permissions.hpp"
#include "platform/shell.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// The custom URI scheme and host of the application's own pages: corvane://localhost/...
inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAppHost = "localhost";
// The script world in which the shell's relay runs, and the name of its message handler.
inline constexpr std::string_view kBridgeWorld = "corvane-bridge";
inline constexpr std::string_view kBridgeHandler = "corvane";
// What the relay posts once it has taken a reply (in its place among the replies and events).
inline constexpr std::string_view kRelayTook = "{\"took\":true}";
// The version the app facility reports for the shell itself.
inline constexpr std::string_view kShellVersion = "1.0.0";

// The page URL the window loads for a configured start page ("index.html" is the origin's root).
std::string app_page_url(std::string_view configured_url);
// Whether a page URL belongs to the application's own origin.
bool is_app_url(std::string_view url);

// The script that defines window.__CORVANE__ in the page's own world (main frame only).
std::string_view bridge_page_script();
// The script that relays calls to the native side; runs in the kBridgeWorld world (main frame only).
std::string_view bridge_relay_script();
// A script for the page's world that hands a batch of events to the listeners, in order.
std::string event_dispatch_script(std::span<const QueuedEvent> batch);
// The same batch for the relay's world (kBridgeWorld): the relay hands it to the page behind the
// replies made before it, as the JSON text [[name, payload], ...].
std::string event_relay_script(std::span<const QueuedEvent> batch);
// Writes an event payload as JSON text (invalid UTF-8 replaced).
std::string event_payload_json(const nlohmann::ordered_json& payload);

struct BridgeRequest {
  uint64_t id = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;
};

// Reads the relay's message {"id", "cmd", "args", "bytes"}; nothing when it is malformed.
std::optional<BridgeRequest> parse_bridge_request(std::string_view text);
// The reply text the page script reads: {"id":..,"ok":true,"value":..} or {"id":..,"ok":false,"error":..}.
std::string bridge_reply(uint64_t id, bool ok, const nlohmann::ordered_json& value);
// The reply of a call resolved with a result that is already JSON text (taken over, not copied).
std::string bridge_reply_text(uint64_t id, std::string&& json_text);

enum class WindowControl { StartDragging, Minimize, Maximize, Unmaximize, ToggleMaximize, Close, SetFocus };

enum class WindowQuery {
  IsMaximized,
  IsMinimized,
  IsFocused,
  IsVisible,
  IsDecorated,
  IsResizable,
  IsFullscreen,
  IsMaximizable,
  IsMinimizable,
  IsClosable,
  Title,
  InnerSize,
  OuterSize,
  InnerPosition,
  OuterPosition,
  ScaleFactor,
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
};

struct SaveDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;
};

struct MessageDialogOptions {
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning" or "error"
};

// The native facilities behind the "plugin:" calls; implemented by the GUI, faked in tests. Called on
// the event-loop thread. A dialog does not hold the loop up while it is open: it hands the user's answer
// to `done` later, on the loop thread (never, when the loop ends first).
class FacilityHost {
 public:
  using PathsDone = std::function<void(std::vector<std::string>)>;
  using PathDone = std::function<void(std::optional<std::string>)>;
  using ClosedDone = std::function<void()>;

  virtual ~FacilityHost() = default;
  // False when the window does not exist.
  virtual bool window_control(std::string_view label, WindowControl control) = 0;
  // Nothing when the window does not exist.
  virtual std::optional<nlohmann::ordered_json> window_query(std::string_view label, WindowQuery query) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // The chosen paths; empty when cancelled.
  virtual void open_dialog(const OpenDialogOptions& options, PathsDone done) = 0;
  // The chosen path; nothing when cancelled.
  virtual void save_dialog(const SaveDialogOptions& options, PathDone done) = 0;
  // `done` when the user has closed the message.
  virtual void message_dialog(const MessageDialogOptions& options, ClosedDone done) = 0;
};

class Bridge {
 public:
  using Answer = std::function<void(std::string reply_text)>;

  // With `is_sync`, the synchronous commands go to the bridge's serial worker: one thread that runs
  // them one at a time in the order the pages called them, so that none holds up the thread that
  // delivers the calls. Everything else (shell facilities, asynchronous commands, unknown names) is
  // handled on the calling thread. Without it every command is handed to `handler` at once.
  Bridge(const AppContext& context, AppHandle& app, FacilityHost& host, InvokeHandler handler,
         SyncCommandTest is_sync = {});
  ~Bridge();

  // Handles one message of a page. `answer` is called exactly once with the reply text, on this
  // thread or later from any thread.
  void handle(const CallOrigin& origin, std::string_view message, Answer answer);

  // Ends the serial worker: the command it runs finishes, the calls still waiting are rejected as
  // dropped, and later synchronous calls likewise. Called on the thread that calls handle().
  void stop_worker();

 private:
  void handle_facility(const CallOrigin& origin, const BridgeRequest& req, const Answer& answer);
  const AppContext& context_;
  AppHandle& app_;
  FacilityHost& host_;
  InvokeHandler handler_;
  SyncCommandTest is_sync_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<rt::SerialLane> worker_;
};

}  // namespace corvane
