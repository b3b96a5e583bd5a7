/*
 * Turns the text messages of a page into native calls and their results back into reply text.
 * Bridge::handle parses a message, applies the permission check, then sends names beginning
 * "plugin:" to the facility routing and the rest to the application's handler, at once or on the
 * serial worker. Facility calls answer directly or when a dialog closes; application commands
 * share their answer through a CallState that lets one outcome through. Events travel apart from
 * this, as scripts that call the page's dispatcher or go through the relay's queue. stop_worker
 * and handle both use the worker pointer without a lock, so they belong on one thread.
 */
#include "platform/bridge.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace {

constexpr std::string_view kLogTarget = "app_lib::platform::bridge";

// The queue slot is pushed before any fetch starts, which is what keeps the order. If reply 1 is a
// {"fetch": path} and reply 2 is plain text, flush stops at the still undefined slot 1 and
// delivers both, in order, once the fetch ends. A failed fetch fills its slot with an error reply
// under the call's own id; a slot left undefined would hold back everything behind it for good.
constexpr std::string_view kRelayScript = R"JS((() => {
  const answer = (text) => document.dispatchEvent(new CustomEvent('corvane:reply', {detail: text}));
  const events = (text) => document.dispatchEvent(new CustomEvent('corvane:events', {detail: text}));
  // Replies and event batches go to the page in the order they come (the native side sends the events
  // made after a reply only once the reply is here). A long answer comes as {"fetch": path}, the path of
  // its text for this page to fetch once; the replies and events after it wait until it is there.
  const queue = [];
  const flush = () => {
    while (queue.length && (queue[0].text !== undefined || queue[0].events !== undefined)) {
      const item = queue.shift();
      if (item.events !== undefined) events(item.events);
      else answer(item.text);
    }
  };
  // The native side hands its event batches (JSON text) here.
  Object.defineProperty(window, '__corvaneRelay', {value: Object.freeze({
    events: (text) => { queue.push({events: String(text)}); flush(); },
  })});
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!handler) return;
  const failed = (msg, err) => {
    let id = 0;
    try { id = JSON.parse(msg).id; } catch (_) {}
    return JSON.stringify({id, ok: false, error: String((err && err.message) || err)});
  };
  // The body a piece at a time, the page drawing between pieces (text() decodes it all in one go).
  const read = async (r) => {
    const pieces = [];
    const decoder = new TextDecoder();
    const body = r.body.getReader();
    for (;;) {
      const {done, value} = await body.read();
      if (done) break;
      pieces.push(decoder.decode(value, {stream: true}));
    }
    pieces.push(decoder.decode());
    return pieces.join('');
  };
  // The native side holds the events made after a reply until the reply has its place here.
  const took = () => handler.postMessage('{"took":true}').catch(() => {});
  const take = (msg, reply) => {
    const slot = {text: undefined};
    queue.push(slot);
    let path = null;
    if (reply.startsWith('{"fetch":')) {
      try { path = JSON.parse(reply).fetch; } catch (_) {}
    }
    if (typeof path !== 'string') {
      slot.text = reply;
      flush();
      return;
    }
    fetch(path)
      .then((r) => { if (!r.ok) throw new Error(`the answer could not be fetched (${r.status})`); return read(r); })
      .then((text) => { slot.text = text; }, (err) => { slot.text = failed(msg, err); })
      .finally(flush);
  };
  document.addEventListener('corvane:invoke', (e) => {
    const msg = e.detail;
    if (typeof msg !== 'string') return;
    handler.postMessage(msg).then((reply) => { take(msg, String(reply)); took(); },
                                  (err) => take(msg, failed(msg, err)));
  });
})();
)JS";

// Answers and events are written by the record writer: numbers in their shortest round-trip form.
std::string dump(const nlohmann::ordered_json& v) {
  return json::dump(v);
}

std::string dump(const nlohmann::json& v) {
  return json::dump(v);
}

// Shared by the resolve and reject of one call: answers once; a call dropped unanswered is rejected.
struct CallState {
  uint64_t id;
  std::string command;
  Bridge::Answer answer;
  // Atomic because the outcome may come from the worker, the calling thread or wherever the
  // handler keeps the callbacks.
  std::atomic<bool> done{false};

  CallState(uint64_t i, std::string c, Bridge::Answer a)
      : id(i), command(std::move(c)), answer(std::move(a)) {}
  // The exchange reads and sets the flag in one step, so of two racing callers just one sends its
  // answer. Returns whether this call was the one that did.
  bool finish(bool ok, const nlohmann::ordered_json& value) {
    if (done.exchange(true)) return false;
    answer(bridge_reply(id, ok, value));
    return true;
  }
  // Same rule as finish, for a result that is already JSON text: it is put into the reply without
  // being parsed or quoted.
  bool finish_text(std::string&& json_text) {
    if (done.exchange(true)) return false;
    answer(bridge_reply_text(id, std::move(json_text)));
    return true;
  }
  // Runs when the last callback holding the state is gone. Stopped synchronous calls rely on it
  // for their rejection. The answer is sent inside a try because an exception leaving a destructor
  // ends the program.
  ~CallState() {
    if (!done.load()) {
      log::error(kLogTarget, "command " + command + " was dropped without an answer");
      try {
        answer(bridge_reply(id, false, "Command " + command + " was dropped without an answer"));
      } catch (...) {
      }
    }
  }
};

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// from an empty text.
std::string text_arg(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Just the JSON value true counts; 1 or "true" reads as false.
bool bool_arg(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Malformed parts are skipped one by one instead of failing the call.
// {"name":"Images","extensions":["png",3]} gives one filter with the single extension "png"; a
// filter with no usable extension is still kept.
std::vector<FileFilter> filters_arg(const nlohmann::json& obj) {
  std::vector<FileFilter> out;
  auto it = obj.find("filters");
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    FileFilter filter{text_arg(f, "name"), {}};
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
      for (const auto& e : *ex)
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

// Dialog calls carry their settings under "options" (or directly).
const nlohmann::json& options_of(const nlohmann::json& args) {
  // The result refers into `args`, which must outlive it. An "options" value that is not an object
  // is ignored and `args` itself is read.
  auto it = args.find("options");
  if (it != args.end() && it->is_object()) return *it;
  return args;
}

}  // namespace

std::string app_page_url(std::string_view configured_url) {
  if (configured_url.find("://") != std::string_view::npos) return std::string(configured_url);
  // Leading slashes go first, so "/index.html" is recognised as the root just like "index.html",
  // while "/settings.html" keeps its path with a single slash.
  std::string path(configured_url);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path == "index.html") path.clear();
  return std::string(kAppScheme) + "://" + std::string(kAppHost) + "/" + path;
}

bool is_app_url(std::string_view url) {
  const std::string origin = std::string(kAppScheme) + "://" + std::string(kAppHost);
  if (!url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  // The character after the host decides. Without this test a longer host that merely begins with
  // "localhost", or the same host with a port, would pass as the application's origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view bridge_relay_script() {
  return kRelayScript;
}

std::string event_payload_json(const nlohmann::ordered_json& payload) {
  return dump(payload);
}

// For a payload of 5 on an event "tick" the argument is [["tick",5]]. The name is quoted by dump,
// but payload_json is inserted as it stands, so it must already be valid JSON, as
// event_payload_json writes it. The && guard makes the script do nothing in a page without the
// dispatcher.
std::string event_dispatch_script(std::span<const QueuedEvent> batch) {
  std::string s = "window.__CORVANE_INTERNALS__&&window.__CORVANE_INTERNALS__.dispatch([";
  bool first = true;
  for (const auto& ev : batch) {
    if (!first) s += ',';
    first = false;
    s += '[';
    s += dump(nlohmann::json(ev.name));
    s += ',';
    // With nothing after the comma, the script's array would have one element instead of two.
    s += ev.payload_json.empty() ? "null" : ev.payload_json;
    s += ']';
  }
  s += "]);";
  return s;
}

std::string event_relay_script(std::span<const QueuedEvent> batch) {
  std::string text = "[";
  bool first = true;
  for (const auto& ev : batch) {
    if (!first) text += ',';
    first = false;
    text += '[';
    text += dump(nlohmann::json(ev.name));
    text += ',';
    text += ev.payload_json.empty() ? "null" : ev.payload_json;
    text += ']';
  }
  text += ']';
  // The batch text is dumped a second time to become a string literal: [["tick",5]] is sent as
  // "[[\"tick\",5]]". The relay therefore receives text that it can pass on in an event's detail,
  // not an array.
  return "window.__corvaneRelay&&window.__corvaneRelay.events(" + dump(nlohmann::json(std::move(text))) +
         ");";
}

std::optional<BridgeRequest> parse_bridge_request(std::string_view text) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line tests.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  BridgeRequest r;
  auto id = v.find("id");
  auto cmd = v.find("cmd");
  // The id must be a non-negative integer, so -1, 1.5 and "7" are all refused.
  if (id == v.end() || !id->is_number_unsigned() || cmd == v.end() || !cmd->is_string()) return std::nullopt;
  r.id = id->get<uint64_t>();
  r.command = cmd->get<std::string>();
  // Absent or null args leave the default empty object in place; other JSON types are taken as
  // they are.
  if (auto a = v.find("args"); a != v.end() && !a->is_null()) r.args = std::move(*a);
  r.bytes_payload = bool_arg(v, "bytes");
  if (r.bytes_payload) r.args = nlohmann::json::object();
  return r;
}

// A plain string passed as `value` converts to a JSON string, so error texts arrive quoted and
// escaped. Id 7 with the value true gives {"id":7,"ok":true,"value":true}.
std::string bridge_reply(uint64_t id, bool ok, const nlohmann::ordered_json& value) {
  // Written around the value's text rather than through an object holding a copy of the value.
  std::string out =
      "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
  out += dump(value);
  out += '}';
  return out;
}

// `json_text` must hold exactly one JSON value, since nothing here checks it and a broken text
// would break the whole reply.
std::string bridge_reply_text(uint64_t id, std::string&& json_text) {
  const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":";
  // The result text grows in place: the reply is the head, the text and the closing brace.
  json_text.insert(0, head);
  json_text += '}';
  return std::move(json_text);
}

// The context, the app and the host are kept as references and must outlive the bridge. The worker
// thread exists only when there is a test for synchronous commands.
Bridge::Bridge(const AppContext& context, AppHandle& app, FacilityHost& host, InvokeHandler handler,
               SyncCommandTest is_sync)
    : context_(context), app_(app), host_(host), handler_(std::move(handler)), is_sync_(std::move(is_sync)) {
  if (is_sync_) worker_ = std::make_unique<rt::SerialLane>("shell-commands");
}

Bridge::~Bridge() {
  // The worker is joined before the members go away, because its tasks use handler_ and app_
  // through `this`.
  stop_worker();
}

void Bridge::stop_worker() {
  // The flag goes up before the join. In the other order the commands still waiting would all run
  // to their end first. A second call does no harm, which the destructor relies on after an
  // explicit stop.
  stopping_->store(true);
  // Joins the worker once the queued tasks, which now drop their calls, have run.
  worker_.reset();
}

void Bridge::handle(const CallOrigin& origin, std::string_view message, Answer answer) {
  auto req = parse_bridge_request(message);
  if (!req) {
    uint64_t id = 0;
    // The message is parsed again just to save its id, so that the page can match the refusal to
    // its call: {"id":5} without a command is answered under 5, unreadable text under 0.
    auto v = nlohmann::json::parse(message, nullptr, false);
    if (v.is_object() && v.contains("id") && v["id"].is_number_unsigned()) id = v["id"].get<uint64_t>();
    answer(bridge_reply(id, false, "invalid call message"));
    return;
  }
  // The check stands before both routes, so facility calls and application commands pass the same
  // gate.
  if (auto refused = check_call(context_.permissions, origin, req->command)) {
    answer(bridge_reply(req->id, false, *refused));
    return;
  }
  if (req->command.starts_with("plugin:")) {
    handle_facility(origin, *req, answer);
    return;
  }
  if (!handler_) {
    answer(bridge_reply(req->id, false, "Command " + req->command + " not found"));
    return;
  }
  // The answer moves into the state here; from this point on each reply has to go through it.
  auto state = std::make_shared<CallState>(req->id, req->command, std::move(answer));
  ShellCall call;
  call.command = req->command;
  call.args = std::move(req->args);
  call.bytes_payload = req->bytes_payload;
  // Each callback owns a share of the state. A handler may keep them and answer later from another
  // thread; if it lets them all go, the state's destructor rejects the call.
  call.resolve = [state](const nlohmann::ordered_json& v) { state->finish(true, v); };
  call.reject = [state](const nlohmann::ordered_json& v) { state->finish(false, v); };
  call.resolve_text = [state](std::string&& text) { state->finish_text(std::move(text)); };
  if (is_sync_ && is_sync_(call.command)) {
    if (!worker_) return;  // stopped: the call is rejected as dropped
    // The task holds its own share of the stop flag and owns the call. It is mutable so that the
    // call can be moved on into the handler.
    worker_->post([this, stopping = stopping_, state, call = std::move(call)]() mutable {
      if (stopping->load()) return;
      try {
        handler_(app_, std::move(call));
      } catch (const std::exception& e) {
        // Has no effect when the handler had already answered before it threw, as finish takes the
        // first outcome only.
        state->finish(false, std::string(e.what()));
      }
    });
    return;
  }
  try {
    handler_(app_, std::move(call));
  } catch (const std::exception& e) {
    // The local `state` is still held here, although the call was moved into the handler, so the
    // rejection can be sent.
    state->finish(false, std::string(e.what()));
  }
}

// Each branch that knows the name answers and returns, or leaves the answer to a dialog's
// callback; whatever falls through reaches the last line.
void Bridge::handle_facility(const CallOrigin& origin, const BridgeRequest& req, const Answer& answer) {
  auto ok = [&](const nlohmann::ordered_json& v) { answer(bridge_reply(req.id, true, v)); };
  auto fail = [&](const std::string& text) { answer(bridge_reply(req.id, false, text)); };
  if (req.bytes_payload) {
    fail("invalid args for command " + req.command + ": the call used a bytes payload");
    return;
  }
  const std::string_view full = req.command;
  const auto bar = full.find('|');
  if (bar == std::string_view::npos) {
    fail("Command " + req.command + " not found");
    return;
  }
  // 7 is the length of "plugin:", which handle has already matched. In "plugin:window|minimize"
  // the bar is at 13, so the facility is the 6 characters "window" and the name is "minimize".
  const std::string_view facility = full.substr(7, bar - 7);
  const std::string_view name = full.substr(bar + 1);
  // The conditional yields a temporary, which this reference keeps alive until the function
  // returns. Dialog callbacks run later and must not refer into it.
  const nlohmann::json& args = req.args.is_object() ? req.args : nlohmann::json::object();

  try {
    if (facility == "window") {
      std::string label = text_arg(args, "label");
      // Without a label the call concerns the window it came from.
      if (label.empty()) label = origin.window_label;
      static constexpr std::pair<std::string_view, WindowControl> kControls[] = {
          {"start_dragging", WindowControl::StartDragging},
          {"minimize", WindowControl::Minimize},
          {"maximize", WindowControl::Maximize},
          {"unmaximize", WindowControl::Unmaximize},
          {"toggle_maximize", WindowControl::ToggleMaximize},
          {"internal_toggle_maximize", WindowControl::ToggleMaximize},
          {"close", WindowControl::Close},
          {"set_focus", WindowControl::SetFocus},
      };
      static constexpr std::pair<std::string_view, WindowQuery> kQueries[] = {
          {"is_maximized", WindowQuery::IsMaximized},
          {"is_minimized", WindowQuery::IsMinimized},
          {"is_focused", WindowQuery::IsFocused},
          {"is_visible", WindowQuery::IsVisible},
          {"is_decorated", WindowQuery::IsDecorated},
          {"is_resizable", WindowQuery::IsResizable},
          {"is_fullscreen", WindowQuery::IsFullscreen},
          {"is_maximizable", WindowQuery::IsMaximizable},
          {"is_minimizable", WindowQuery::IsMinimizable},
          {"is_closable", WindowQuery::IsClosable},
          {"title", WindowQuery::Title},
          {"inner_size", WindowQuery::InnerSize},
          {"outer_size", WindowQuery::OuterSize},
          {"inner_position", WindowQuery::InnerPosition},
          {"outer_position", WindowQuery::OuterPosition},
          {"scale_factor", WindowQuery::ScaleFactor},
      };
      for (const auto& [n, control] : kControls) {
        if (n != name) continue;
        if (!host_.window_control(label, control)) return fail("window not found");
        return ok(nullptr);
      }
      for (const auto& [n, query] : kQueries) {
        if (n != name) continue;
        auto v = host_.window_query(label, query);
        if (!v) return fail("window not found");
        return ok(*v);
      }
      if (name == "get_all_windows") {
        nlohmann::ordered_json labels = nlohmann::ordered_json::array();
        for (auto& l : host_.window_labels()) labels.push_back(l);
        return ok(labels);
      }
    } else if (facility == "dialog") {
      const nlohmann::json& o = options_of(args);
      // Answered when the user has closed the dialog.
      auto later = [answer, id = req.id](const nlohmann::ordered_json& v) {
        // The helpers `ok` and `fail` refer to the request and the answer by reference, and those
        // may be gone when the dialog closes. This callback holds its own copies.
        answer(bridge_reply(id, true, v));
      };
      if (name == "open") {
        OpenDialogOptions d{text_arg(o, "title"), filters_arg(o), text_arg(o, "defaultPath"),
                            bool_arg(o, "directory"), bool_arg(o, "multiple")};
        host_.open_dialog(d, [later, multiple = d.multiple](std::vector<std::string> paths) {
          // A cancelled dialog resolves with null, a single choice with a string, and a multiple
          // choice with an array even when it holds one path.
          if (paths.empty()) return later(nullptr);
          if (!multiple) return later(paths.front());
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          for (auto& p : paths) list.push_back(p);
          later(list);
        });
        return;
      }
      if (name == "save") {
        host_.save_dialog({text_arg(o, "title"), filters_arg(o), text_arg(o, "defaultPath")},
                          [later](std::optional<std::string> path) { path ? later(*path) : later(nullptr); });
        return;
      }
      if (name == "message") {
        MessageDialogOptions m{text_arg(o, "message"), text_arg(o, "title"), text_arg(o, "kind")};
        // The initialiser above overwrites the struct's default kind with an empty text when the
        // page gives none, so the default is restored here.
        if (m.kind.empty()) m.kind = "info";
        host_.message_dialog(m, [later] { later(true); });
        return;
      }
    } else if (facility == "shell") {
      if (name == "open") {
        app_.opener().open_url(text_arg(args, "path"));
        return ok(nullptr);
      }
    } else if (facility == "event") {
      if (name == "emit" || name == "emit_to") {
        auto payload =
            args.contains("payload") ? nlohmann::ordered_json(args["payload"]) : nlohmann::ordered_json();
        app_.emit(text_arg(args, "event"), payload);
        return ok(nullptr);
      }
      // Listeners live in the page; the native side keeps nothing for them.
      if (name == "listen" || name == "unlisten") return ok(nullptr);
    } else if (facility == "app") {
      if (name == "name") return ok(context_.config.product_name);
      if (name == "version") return ok(context_.config.version);
      if (name == "identifier") return ok(context_.config.identifier);
      if (name == "shell_version") return ok(std::string(kShellVersion));
    }
  } catch (const AppError& e) {
    // Exceptions from the host or the app become a rejection instead of leaving handle.
    return fail(e.to_text());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Reached by an unknown facility as well as by an unknown name within a known one.
  fail("Command " + req.command + " is not supported by this shell");
}

}  // namespace corvane
