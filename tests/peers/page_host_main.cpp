// The embedded front end in an ordinary browser, against the program's real command bridge: what the
// end-to-end tests (tests/e2e) drive with Playwright.
//
//   page-host [--seconds N] [--port N]
//
// It listens on 127.0.0.1 (port chosen by the system unless --port) and prints two lines on standard
// output: its base URL and a random token. Every request must carry the token (header
// "X-Corvane-Token" or query "token") and a Host naming the host itself; a request with an Origin must
// come from the host's own origin, and a POST must have one. Anything else is refused with 403.
//
//   GET  /...        the embedded front-end store, resolved as the window resolves it (resolve_asset)
//   POST /bridge     body: a call as the window's relay sends it, {"id","cmd","args","bytes"}; runs it
//                    through the real Bridge (permission gate, command dispatcher) as window "main" of the
//                    application's own origin and answers the bridge_reply text. The header
//                    "X-Corvane-Events" of the answer is the number of the last event emitted before it.
//   GET  /events     server-sent events, in emit order: "id: N" and "data: [name, payload]"; a stream
//                    starts after the last event emitted before it connected (or after Last-Event-ID),
//                    which its first message, "hello", names
//   POST /emit       {"event", "payload"}: emits the event from the native side
//   POST /dialogs    {"answers": [path or null, ...]}: the answers of the next dialogs (file pickers of
//                    commands and of the dialog facility), in order; none left answers "cancelled"
//   GET  /recorded   {"facility": [...], "dialogs": [...], "opened": [...]}: window controls and queries
//                    (and "app:quit" / "app:restart" for `quit_app`, which the host does not carry out),
//                    dialogs shown and paths or links opened, in order
//
// The program's own folders follow XDG_DATA_HOME/XDG_CONFIG_HOME/HOME as in the desktop program; the
// credential key lives in a file there, never in the desktop keyring. The background services start
// as in the program (sync, job scheduler, backups, media server); the update check does not. It stops
// on SIGINT/SIGTERM or after --seconds (default 3600).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "peers/peer_program.hpp"
#include "platform/bridge.hpp"
#include "platform/credential_store.hpp"
#include "support/loopback_http_server.hpp"
#include "utils/crypto.hpp"

namespace {

using namespace corvane;
using Json = nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The events emitted so far, numbered from 1, and the streams that wait for more.
class EventLog {
 public:
  struct Entry {
    uint64_t seq;
    std::string data;  // [name, payload] as JSON text
  };

  void push(std::string_view name, const std::string& payload_json) {
    {
      std::lock_guard lk(mu_);
      entries_.push_back({++last_, "[" + Json(std::string(name)).dump() + "," + payload_json + "]"});
      // A stream that fell this far behind has gone; the oldest entries are dropped.
      while (entries_.size() > kKept) entries_.pop_front();
    }
    cv_.notify_all();
  }
  uint64_t last() const {
    std::lock_guard lk(mu_);
    return last_;
  }
  // The entries after `after`, waiting up to `limit` for one; empty when none came or the log closed.
  std::vector<Entry> after(uint64_t after, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return closed_ || last_ > after; });
    std::vector<Entry> out;
    for (const auto& e : entries_)
      if (e.seq > after) out.push_back(e);
    return out;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  static constexpr std::size_t kKept = 100'000;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  uint64_t last_ = 0;
  bool closed_ = false;
};

// What the page did to the window and the desktop, and the scripted answers of its dialogs.
class Recorder {
 public:
  void record(const char* list, std::string what) {
    std::lock_guard lk(mu_);
    recorded_[list].push_back(std::move(what));
  }
  void script(const Json& answers) {
    std::lock_guard lk(mu_);
    for (const auto& a : answers)
      answers_.push_back(a.is_string() ? std::optional<std::string>(a.get<std::string>()) : std::nullopt);
  }
  std::optional<std::string> next_answer(std::string asked) {
    std::lock_guard lk(mu_);
    recorded_["dialogs"].push_back(std::move(asked));
    if (answers_.empty()) return std::nullopt;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  Json snapshot() const {
    std::lock_guard lk(mu_);
    Json out = {{"facility", Json::array()}, {"dialogs", Json::array()}, {"opened", Json::array()}};
    for (const auto& [k, v] : recorded_) out[k] = v;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> recorded_;
  std::deque<std::optional<std::string>> answers_;
};

class HostDialogs final : public Dialogs {
 public:
  explicit HostDialogs(Recorder& r) : r_(r) {}
  std::optional<fs::path> pick_file(const std::vector<FileFilter>&) override { return ask("pick_file"); }
  std::optional<fs::path> pick_folder() override { return ask("pick_folder"); }
  std::optional<fs::path> save_file(const std::string& name, const std::vector<FileFilter>&) override {
    return ask("save_file:" + name);
  }

 private:
  std::optional<fs::path> ask(std::string what) {
    auto a = r_.next_answer(std::move(what));
    return a ? std::optional<fs::path>(*a) : std::nullopt;
  }
  Recorder& r_;
};

class HostOpener final : public Opener {
 public:
  explicit HostOpener(Recorder& r) : r_(r) {}
  void open_path(const fs::path& p) override { r_.record("opened", "path:" + p.string()); }
  void reveal_path(const fs::path& p) override { r_.record("opened", "reveal:" + p.string()); }
  void open_url(const std::string& url) override { r_.record("opened", "url:" + url); }

 private:
  Recorder& r_;
};

// The application as the commands see it: events go to the log, dialogs and the opener to the recorder.
class HostApp final : public AppHandle {
 public:
  HostApp(EventLog& log, Recorder& r) : log_(log), dialogs_(r), opener_(r) {}
  void emit(std::string_view event, const ordered_json& payload) override {
    log_.push(event, event_payload_json(payload));
  }
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }

 private:
  EventLog& log_;
  HostDialogs dialogs_;
  HostOpener opener_;
};

// One window "main", 1280 x 800, shown, focused and never maximised; controls are recorded.
class RecordingFacilityHost final : public FacilityHost {
 public:
  explicit RecordingFacilityHost(Recorder& r) : r_(r) {}
  bool window_control(std::string_view label, WindowControl control) override {
    static constexpr const char* kNames[] = {"start_dragging",  "minimize", "maximize", "unmaximize",
                                             "toggle_maximize", "close",    "set_focus"};
    r_.record("facility", std::string(label) + ":" + kNames[static_cast<int>(control)]);
    return label == "main";
  }
  std::optional<ordered_json> window_query(std::string_view label, WindowQuery query) override {
    if (label != "main") return std::nullopt;
    const ordered_json size = {{"width", 1280}, {"height", 800}};
    const ordered_json position = {{"x", 0}, {"y", 0}};
    switch (query) {
      case WindowQuery::IsMaximized:
      case WindowQuery::IsMinimized:
      case WindowQuery::IsFullscreen:
        return false;
      case WindowQuery::Title:
        return "Corvane";
      case WindowQuery::InnerSize:
      case WindowQuery::OuterSize:
        return size;
      case WindowQuery::InnerPosition:
      case WindowQuery::OuterPosition:
        return position;
      case WindowQuery::ScaleFactor:
        return 1.0;
      default:
        return true;
    }
  }
  std::vector<std::string> window_labels() override { return {"main"}; }
  void open_dialog(const OpenDialogOptions& o, PathsDone done) override {
    auto a = r_.next_answer(o.directory ? "open_folder" : "open_file");
    done(a ? std::vector<std::string>{*a} : std::vector<std::string>{});
  }
  void save_dialog(const SaveDialogOptions& o, PathDone done) override {
    done(r_.next_answer("save:" + o.default_path));
  }
  void message_dialog(const MessageDialogOptions& o, ClosedDone done) override {
    r_.record("dialogs", "message:" + o.kind + ":" + o.message);
    done();
  }

 private:
  Recorder& r_;
};

int usage() {
  std::fprintf(stderr, "usage: page-host [--seconds N] [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 3600;
  int port = 0;
  const bool ok = peers::read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--seconds")
      seconds = std::stol(value);
    else if (flag == "--port")
      port = std::stoi(value);
    else
      return false;
    return true;
  });
  if (!ok) return usage();
  std::signal(SIGPIPE, SIG_IGN);

  // The credential key in a file of the (private) configuration folder, never the desktop keyring.
  set_credential_store(std::make_shared<CredentialStore>(CredentialStore::Options{false, {}}));

  std::optional<AppContext> context;
  run_on_thread_with_stack(kContextThreadStack, [&] {
    context.emplace(create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets())));
  });

  EventLog log;
  Recorder recorder;
  HostApp app(log, recorder);
  RecordingFacilityHost host(recorder);
  register_tool_update_state(app, *context, [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  });
  // Quitting or restarting from the page is recorded, not carried out: the host keeps serving.
  auto quit = std::make_shared<AppExit>();
  quit->exit = [&recorder, q = quit.get()](int) {
    recorder.record("facility", q->restart.load() ? "app:restart" : "app:quit");
  };
  app.manage(quit);
  Bridge bridge(*context, app, host, invoke_handler_for_shell, is_sync_command);
  std::mutex bridge_mu;  // Bridge::handle is called from one thread at a time, as in the window
  std::thread([&app] { start_background_services(app); }).detach();

  CallOrigin origin;
  origin.page_url =
      app_page_url(context->window(kMainWindow) ? context->window(kMainWindow)->url : "index.html");
  origin.app_page = is_app_url(origin.page_url);
  origin.window_label = std::string(kMainWindow);
  origin.webview_label = std::string(kMainWindow);

  const std::string token = crypto::sha256_hex(crypto::random_byte_string(32)).substr(0, 40);
  support::LoopbackHttpServer server;
  // Set once the port is known; until then every request is refused.
  std::mutex origin_mu;
  std::string own_origin_value;
  auto own_origin = [&] {
    std::lock_guard lk(origin_mu);
    return own_origin_value;
  };

  auto refused = [&](const httplib::Request& req, bool post) {
    std::string given = req.get_header_value("X-Corvane-Token");
    if (given.empty()) given = req.get_param_value("token");
    if (!crypto::constant_time_equal(given, token)) return true;
    const std::string self = own_origin();
    if (self.empty() || "http://" + req.get_header_value("Host") != self) return true;
    const std::string from = req.get_header_value("Origin");
    if (post ? from != self : (!from.empty() && from != self)) return true;
    return req.get_header_value("Sec-Fetch-Site") == "cross-site";
  };
  auto forbid = [](httplib::Response& res) {
    res.status = 403;
    res.set_content("forbidden", "text/plain");
  };
  auto& http = server.server();

  http.Post("/bridge", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, true)) return forbid(res);
    auto answered = std::make_shared<std::promise<std::pair<std::string, uint64_t>>>();
    auto future = answered->get_future();
    {
      std::lock_guard lk(bridge_mu);
      bridge.handle(origin, req.body, [answered, &log](std::string reply) {
        answered->set_value({std::move(reply), log.last()});
      });
    }
    if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      res.status = 504;
      return res.set_content("the call was not answered", "text/plain");
    }
    auto [reply, seq] = future.get();
    res.set_header("X-Corvane-Events", std::to_string(seq));
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply, "application/json");
  });

  http.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, false)) return forbid(res);
    uint64_t from = log.last();
    if (auto id = req.get_header_value("Last-Event-ID"); !id.empty()) {
      try {
        from = std::stoull(id);
      } catch (const std::exception&) {
      }
    }
    res.set_header("Cache-Control", "no-store");
    auto cursor = std::make_shared<uint64_t>(from);
    auto opened = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream", [&log, cursor, opened](size_t, httplib::DataSink& sink) {
          if (!*opened) {
            // The page's EventSource reports itself open on the first bytes.
            *opened = true;
            // "hello" names the last event before the stream: answers up to it need not wait for events.
            const std::string hello = "retry: 500\nevent: hello\ndata: " + std::to_string(*cursor) + "\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (log.closed() || !sink.is_writable()) {
            sink.done();
            return true;
          }
          auto batch = log.after(*cursor, std::chrono::seconds(10));
          std::string out;
          for (const auto& e : batch) {
            out += "id: " + std::to_string(e.seq) + "\ndata: " + e.data + "\n\n";
            *cursor = e.seq;
          }
          if (out.empty()) out = ": idle\n\n";
          return sink.write(out.data(), out.size());
        });
  });

  http.Post("/emit", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, true)) return forbid(res);
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string() ||
        body["event"].get<std::string>().empty()) {
      res.status = 400;
      return res.set_content("emit needs {\"event\": name, \"payload\": value}", "text/plain");
    }
    app.emit(body["event"].get<std::string>(), body.value("payload", ordered_json()));
    res.set_content(Json{{"seq", log.last()}}.dump(), "application/json");
  });

  http.Post("/dialogs", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, true)) return forbid(res);
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array()) {
      res.status = 400;
      return res.set_content("dialogs needs {\"answers\": [path or null, ...]}", "text/plain");
    }
    recorder.script(body["answers"]);
    res.set_content("{}", "application/json");
  });

  http.Get("/recorded", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, false)) return forbid(res);
    res.set_content(recorder.snapshot().dump(), "application/json");
  });

  http.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, false)) return forbid(res);
    auto asset = context->assets ? resolve_asset(*context->assets, req.path) : std::nullopt;
    if (!asset) {
      res.status = 404;
      return res.set_content("not found", "text/plain");
    }
    res.set_content(std::move(asset->bytes), asset->mime_type);
  });

  try {
    server.start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page-host: %s\n", e.what());
    return 1;
  }
  {
    std::lock_guard lk(origin_mu);
    own_origin_value = server.base_url();
  }
  std::printf("%s\n%s\n", own_origin().c_str(), token.c_str());
  std::fflush(stdout);

  peers::serve_until_stopped(seconds);
  log.close();
  server.stop();
  {
    std::lock_guard lk(bridge_mu);
    bridge.stop_worker();
  }
  // Background services end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
