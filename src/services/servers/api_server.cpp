#include "services/servers/api_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "services/auth/signed_client.hpp"
#include "services/orders/order_service.hpp"
#include "services/queries/local_data_service.hpp"
#include "services/settings/settings.hpp"
#include "services/sync/backtest_db.hpp"
#include "utils/http_client.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace corvane {

template <>
struct json::Record<McpMessage> {
  static constexpr std::string_view name = "McpMessage";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("jsonrpc", &McpMessage::jsonrpc),
                                          json::field("method", &McpMessage::method, json::defaulted),
                                          json::field("params", &McpMessage::params, json::defaulted),
                                          json::field("id", &McpMessage::id, json::defaulted));
    return f;
  }
};

namespace {

constexpr std::size_t kBodyLimit = 2'097'152;
constexpr int kDepthLimit = 128;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Numbers in their shortest round-trip form, as every result of the program is written.
std::string reply_text(const nlohmann::json& reply) {
  return json::dump(reply);
}

nlohmann::json tool_text_result(const nlohmann::json& result) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", reply_text(result)}}})}};
}

nlohmann::json error_object(std::string text) {
  return {{"error", std::move(text)}};
}

// The web site's host: the host part of the signal service's base URL.
std::string signal_service_host() {
  std::string base = default_api_base();
  if (auto scheme = base.find("://"); scheme != std::string::npos) base = base.substr(scheme + 3);
  base = base.substr(0, base.find_first_of("/?#"));
  if (auto at = base.rfind('@'); at != std::string::npos) base = base.substr(at + 1);
  if (!base.empty() && base.front() != '[') base = base.substr(0, base.find(':'));
  return base;
}

}  // namespace

// ---- trade routes ------------------------------------------------------------------------------------

std::string ApiResponse::to_text() const {
  nlohmann::ordered_json o;
  o["success"] = success;
  if (data) o["data"] = nlohmann::ordered_json::parse(data->dump());
  if (error) o["error"] = app_error_to_value(*error);
  return json::dump(o);
}

std::optional<std::string> check_trade_module(std::string_view module) {
  for (std::string_view m : {"coin", "agu", "futures", "bond", "cb"})
    if (module == m) return std::nullopt;
  return "Unknown module: " + std::string(module) + " (expected coin / agu / futures / bond / cb)";
}

std::variant<nlohmann::json, std::string> query_trade_signals(std::string_view module) {
  try {
    // An unknown module is refused before the file is opened; both tables are read on one connection.
    portfolio_table_for_module(module);
    sqlite::Db db = open_backtest_db();
    const PortfolioView portfolio = load_portfolio(db, module);
    const std::vector<ModelSignalRow> signals = load_model_signals(db, module);
    nlohmann::json summaries = nlohmann::json::array(), detail = nlohmann::json::array(),
                   history = nlohmann::json::array();
    for (const auto& s : portfolio.summaries) summaries.push_back(portfolio_summary_to_value(s));
    for (const auto& r : portfolio.detail) detail.push_back(portfolio_row_to_value(r));
    for (const auto& r : signals) history.push_back(model_signal_row_to_value(r));
    nlohmann::json latest = signals.empty() ? nlohmann::json(nullptr) : history.front();
    return nlohmann::json{
        {"portfolio", {{"summaries", std::move(summaries)}, {"detail", std::move(detail)}}},
        {"model_signals", {{"latest", std::move(latest)}, {"history", std::move(history)}}}};
  } catch (const AppError& e) {
    return e.message;
  }
}

std::optional<std::string> order_server_url_for(std::string_view module) {
  Settings settings;
  try {
    settings = load_settings_without_credentials();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string* url = nullptr;
  if (module == "coin") url = &settings.coin_settings.order_server_url;
  if (module == "agu") url = &settings.agu_settings.order_server_url;
  if (module == "futures") url = &settings.futures_settings.order_server_url;
  if (module == "bond") url = &settings.bond_settings.order_server_url;
  if (module == "cb") url = &settings.cb_settings.order_server_url;
  if (!url || url->empty()) return std::nullopt;
  return *url;
}

ApiResponse signals_response(std::string_view module) {
  if (auto refusal = check_trade_module(module)) return ApiResponse::fail("INVALID_MODULE", *refusal);
  auto result = query_trade_signals(module);
  if (auto* text = std::get_if<std::string>(&result)) return ApiResponse::fail("QUERY_FAILED", *text);
  return ApiResponse::ok(std::move(std::get<nlohmann::json>(result)));
}

ApiResponse orders_response(std::string_view module) {
  if (auto refusal = check_trade_module(module)) return ApiResponse::fail("INVALID_MODULE", *refusal);
  auto url = order_server_url_for(module);
  if (!url)
    return ApiResponse::fail("URL_NOT_CONFIGURED",
                             "No order server URL configured for module: " + std::string(module));
  auto orders = fetch_remote_orders(*url);
  if (auto* text = std::get_if<std::string>(&orders)) return ApiResponse::fail("FETCH_FAILED", *text);
  try {
    return ApiResponse::ok(order_response_to_value(std::get<OrderResponse>(orders)));
  } catch (const std::exception& e) {
    return ApiResponse::fail("SERIALIZE_ERROR", e.what());
  }
}

// ---- MCP methods -------------------------------------------------------------------------------------

nlohmann::json mcp_tool_list() {
  const nlohmann::json schema = {{"type", "object"},
                                 {"required", {"module"}},
                                 {"properties",
                                  {{"module",
                                    {{"type", "string"},
                                     {"enum", {"coin", "agu", "futures", "bond", "cb"}},
                                     {"description", "Trade module to query"}}}}}};
  return nlohmann::json::array(
      {{{"name", "get_trade_signals"},
        {"description",
         "Fetch trading signals for coin, A-share (agu), futures, bond, or convertible bond (cb). Read-only. "
         "Returns the portfolio backtest summary/detail and the AI model signals (per-bar long/short "
         "baskets, "
         "latest = current tradable signal), mirrored locally from " +
             signal_service_host() + "."},
        {"inputSchema", schema}},
       {{"name", "get_trade_orders"},
        {"description",
         "Fetch live/real trading orders (positions) for coin, A-share (agu), futures, bond, or convertible "
         "bond "
         "(cb). Read-only. Returns order list with PnL, status, leverage, etc."},
        {"inputSchema", schema}}});
}

namespace {

nlohmann::json call_tool(const nlohmann::json& params) {
  std::string name;
  if (params.is_object() && params.contains("name") && params["name"].is_string()) name = params["name"];
  nlohmann::json arguments = nlohmann::json::object();
  if (params.is_object() && params.contains("arguments")) arguments = params["arguments"];
  std::string module;
  if (arguments.is_object() && arguments.contains("module") && arguments["module"].is_string())
    module = arguments["module"];

  if (name == "get_trade_signals") {
    auto result = query_trade_signals(module);
    if (auto* text = std::get_if<std::string>(&result)) return error_object(*text);
    return std::get<nlohmann::json>(result);
  }
  if (name == "get_trade_orders") {
    auto url = order_server_url_for(module);
    if (!url) return error_object("No order server URL configured for module: " + module);
    auto orders = fetch_remote_orders(*url);
    if (auto* text = std::get_if<std::string>(&orders)) return error_object(*text);
    try {
      return order_response_to_value(std::get<OrderResponse>(orders));
    } catch (const std::exception& e) {
      return error_object(e.what());
    }
  }
  return error_object("Unknown tool: " + name);
}

}  // namespace

nlohmann::json handle_mcp_message(const McpMessage& message) {
  const std::string method = message.method.value_or("");
  nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", message.id ? *message.id : nlohmann::json(1)}};
  if (method == "initialize") {
    reply["result"] = {{"protocolVersion", "2024-11-05"},
                       {"capabilities", {{"tools", nlohmann::json::object()}}},
                       {"serverInfo", {{"name", "corvane"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", mcp_tool_list()}};
  } else if (method == "tools/call") {
    reply["result"] = tool_text_result(call_tool(message.params.value_or(nlohmann::json::object())));
  } else if (method == "notifications/initialized") {
    reply["result"] = nlohmann::json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
  }
  return reply;
}

int app_error_status(std::string_view code) {
  if (code == "JSON_ERROR" || code == "INVALID_PATH" || code == "BASE64_ERROR") return 400;
  if (code == "FILE_NOT_FOUND" || code == "DEVICE_NOT_FOUND") return 404;
  return 500;
}

bool is_json_content_type(std::string_view value) {
  const std::string media = lower(trim(value.substr(0, value.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string subtype = media.substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::variant<McpMessage, McpRefusal> read_mcp_body(std::string_view body) {
  static const std::string kParse = "Failed to parse the request body as JSON: ";
  static const std::string kRecord = "Failed to deserialize the JSON body into the target type: ";
  try {
    // Arrays and objects 128 deep (the message itself being the first) are refused.
    (void)json::parse(body, json::ReadLimits{kDepthLimit - 1});
  } catch (const json::Error& e) {
    return McpRefusal{400, kParse + e.message()};
  }
  try {
    return json::from_str<McpMessage>(body);
  } catch (const json::Error& e) {
    // The member at fault, when the fault lies inside one.
    return McpRefusal{422, kRecord + (e.path().empty() ? "" : e.path() + ": ") + e.message()};
  }
}

// ---- MCP sessions ------------------------------------------------------------------------------------

class McpSessionQueue final : public http::BodySource, public std::enable_shared_from_this<McpSessionQueue> {
 public:
  McpSessionQueue(std::string id, std::weak_ptr<McpSessions> sessions)
      : id_(std::move(id)), sessions_(std::move(sessions)) {}
  ~McpSessionQueue() override { close(); }

  void next(std::function<void(http::Piece)> deliver) override {
    std::unique_lock lock(mu_);
    if (!endpoint_sent_) {
      endpoint_sent_ = true;
      lock.unlock();
      return deliver(http::Piece{mcp_endpoint_event(id_), false, false});
    }
    if (closed_) return;
    if (!texts_.empty()) {
      std::string text = std::move(texts_.front());
      texts_.pop_front();
      // The room just made goes to the text that has waited longest.
      std::shared_ptr<RoomWaiter> admitted;
      if (!waiters_.empty()) {
        admitted = std::move(waiters_.front());
        waiters_.pop_front();
        texts_.push_back(std::move(admitted->text));
      }
      lock.unlock();
      if (admitted) admitted->done(true);
      return deliver(http::Piece{event(text), false, false});
    }
    waiting_ = std::move(deliver);
  }

  void cancel() override { close(); }

  void push(const std::string& text, std::function<void(bool)> done, std::chrono::milliseconds room_wait,
            rt::Timers& timers) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      return done(false);
    }
    if (waiters_.empty() && texts_.size() < McpSessions::kQueueRoom) {
      if (waiting_) {
        auto deliver = std::move(waiting_);
        waiting_ = nullptr;
        lock.unlock();
        deliver(http::Piece{event(text), false, false});
      } else {
        texts_.push_back(text);
        lock.unlock();
      }
      return done(true);
    }
    // Full: the text waits for room without a thread; the timer gives up on it.
    auto waiter = std::make_shared<RoomWaiter>(RoomWaiter{text, std::move(done)});
    waiters_.push_back(waiter);
    lock.unlock();
    timers.after(room_wait, [weak = weak_from_this(), waiter] {
      if (auto self = weak.lock()) self->give_up(waiter);
    });
  }

  void close() {
    std::function<void(http::Piece)> dropped;
    std::deque<std::shared_ptr<RoomWaiter>> refused;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      dropped = std::move(waiting_);
      waiting_ = nullptr;
      refused.swap(waiters_);
    }
    for (auto& w : refused) w->done(false);
    if (auto sessions = sessions_.lock()) sessions->remove(id_, this);
  }

 private:
  struct RoomWaiter {
    std::string text;
    std::function<void(bool)> done;
  };

  void give_up(const std::shared_ptr<RoomWaiter>& waiter) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it == waiters_.end()) return;  // queued or refused already
      waiters_.erase(it);
    }
    waiter->done(false);
  }

  static std::string event(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      auto end = text.find_first_of("\r\n", start);
      out += "data: ";
      out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      out += "\n";
      if (end == std::string_view::npos) break;
      start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return out + "\n";
  }

  std::string id_;
  std::weak_ptr<McpSessions> sessions_;
  std::mutex mu_;
  std::deque<std::string> texts_;
  std::deque<std::shared_ptr<RoomWaiter>> waiters_;
  std::function<void(http::Piece)> waiting_;
  bool endpoint_sent_ = false;
  bool closed_ = false;
};

std::string mcp_endpoint_event(std::string_view session_id) {
  return "event: endpoint\ndata: /mcp/message?session=" + std::string(session_id) + "\n\n";
}

std::pair<std::string, std::shared_ptr<http::BodySource>> McpSessions::open() {
  std::string id = uuid_v4();
  auto queue = std::make_shared<McpSessionQueue>(id, weak_from_this());
  std::shared_ptr<McpSessionQueue> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = sessions_[id];
    replaced = std::move(slot);
    slot = queue;
  }
  if (replaced) replaced->close();
  return {id, queue};
}

void McpSessions::send(const std::string& id, const std::string& text, std::function<void(bool)> done,
                       std::chrono::milliseconds room_wait, rt::Timers* timers) {
  std::shared_ptr<McpSessionQueue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) queue = it->second;
  }
  if (!queue) return done(false);
  queue->push(text, std::move(done), room_wait, timers ? *timers : rt::system_timers());
}

std::size_t McpSessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void McpSessions::remove(const std::string& id, const McpSessionQueue* queue) {
  std::shared_ptr<McpSessionQueue> removed;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second.get() == queue) {
    removed = std::move(it->second);  // released after the lock
    sessions_.erase(it);
  }
}

// ---- the server --------------------------------------------------------------------------------------

namespace {

http::Response json_response(std::string text) {
  return http::Response::text(200, std::move(text), "application/json");
}

std::map<std::string, std::string> read_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      out[percent_decode(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The pools of one server start: local queries on one, waits for order servers on the other (bounded:
// a request beyond its queue is answered 503 at once). Neither is shared with the rest of the program.
struct ApiPools {
  std::shared_ptr<rt::WorkPool> local;
  std::shared_ptr<rt::WorkPool> peers;
  rt::Timers* timers = nullptr;
};

http::Response peers_busy() {
  return http::Response::text(503, std::string(kPeersBusyText)).header("Retry-After", "1");
}

// Runs `work` on `pool`; answers `busy` when the pool refuses it.
void run_on(rt::WorkPool& pool, const std::shared_ptr<http::Responder>& respond, std::function<void()> work,
            http::Response (*busy)()) {
  if (!pool.try_post(std::move(work))) (*respond)(busy());
}

http::Response local_busy() {
  return http::Response::text(503, "The local API is busy");
}

// Whether answering the message waits for an order server.
bool waits_for_peer(const McpMessage& message) {
  if (message.method.value_or("") != "tools/call" || !message.params || !message.params->is_object())
    return false;
  auto name = message.params->find("name");
  return name != message.params->end() && name->is_string() && *name == "get_trade_orders";
}

void mcp_message_handler(const std::shared_ptr<McpSessions>& sessions, const ApiPools& pools,
                         http::Request& request, http::Responder respond) {
  const std::string session = read_query(request.query)["session"];
  auto content_type = request.header("Content-Type");
  if (!content_type || !is_json_content_type(*content_type))
    return respond(http::Response::text(415, "Expected request with `Content-Type: application/json`"));
  if (request.body_error) {
    return respond(http::Response::text(request.body_too_large ? 413 : 400,
                                        "Failed to buffer the request body: " + *request.body_error));
  }
  auto read = read_mcp_body(request.body);
  if (auto* refusal = std::get_if<McpRefusal>(&read))
    return respond(http::Response::text(refusal->status, refusal->text));
  auto message = std::make_shared<McpMessage>(std::move(std::get<McpMessage>(read)));
  auto shared_respond = std::make_shared<http::Responder>(std::move(respond));
  const bool peer = waits_for_peer(*message);
  auto work = [sessions, session, message, shared_respond, timers = pools.timers] {
    const std::string text = reply_text(handle_mcp_message(*message));
    // A notification expects no answer on the stream: a reply there (with the id 1 that stands in
    // for the missing one) would be taken for the answer to the client's request 1.
    if (!message->id || message->id->is_null()) return (*shared_respond)(json_response(text));
    sessions->send(
        session, text, [shared_respond, text](bool) { (*shared_respond)(json_response(text)); },
        std::chrono::seconds(10), timers);
  };
  run_on(peer ? *pools.peers : *pools.local, shared_respond, std::move(work), peer ? peers_busy : local_busy);
}

// Only local tools and this program's pages may read trade data: a foreign Host (DNS rebinding) or
// Origin is refused; an allowed Origin is echoed with its CORS headers.
http::Handler loopback_cors_layer(http::Handler inner, std::shared_ptr<std::atomic<uint16_t>> port) {
  return [inner = std::move(inner), port](http::Request& request, http::Responder respond) {
    if (!http::is_local_request(request, port->load())) return respond(http::Response::empty(403));
    std::optional<std::string> origin;
    if (auto o = request.header("Origin")) {
      if (!http::is_local_origin(*o)) return respond(http::Response::empty(403));
      origin = std::string(*o);
    }
    static const std::string kVary = "origin, access-control-request-method, access-control-request-headers";
    if (request.method == "OPTIONS") {
      auto r = http::Response::empty(200);
      if (origin) {
        r.header("Access-Control-Allow-Origin", *origin)
            .header("Vary", kVary)
            .header("Access-Control-Allow-Methods", "*")
            .header("Access-Control-Allow-Headers", "*");
      }
      return respond(std::move(r));
    }
    if (!origin) return inner(request, std::move(respond));
    inner(request, [respond = std::move(respond), origin = *origin](http::Response r) {
      bool vary_set = false;
      for (auto& [k, v] : r.headers) {
        if (lower(k) == "vary") {
          v += ", " + kVary;
          vary_set = true;
        }
      }
      r.header("Access-Control-Allow-Origin", origin);
      if (!vary_set) r.header("Vary", kVary);
      r.header("Access-Control-Expose-Headers", "*");
      respond(std::move(r));
    });
  };
}

}  // namespace

std::variant<ApiServerHandle, std::string> start_api_server(uint16_t port, const ApiServerOptions& options) {
  auto handle = std::make_shared<http::ShutdownSignal>();
  auto sessions = std::make_shared<McpSessions>();

  ApiPools pools;
  pools.local = std::make_shared<rt::WorkPool>(
      "api-local", options.local_threads
                       ? options.local_threads
                       : static_cast<unsigned>(std::max<std::size_t>(16, 2 * rt::usable_cpu_count())));
  pools.peers = std::make_shared<rt::WorkPool>("api-peers", options.peer_threads, options.peer_queue);
  pools.timers = options.timers;

  http::Router router;
  router.route("GET", "/api/trade/{module}/signals",
               [pools](http::Request& request, http::Responder respond) {
                 auto shared_respond = std::make_shared<http::Responder>(std::move(respond));
                 run_on(
                     *pools.local, shared_respond,
                     [module = request.captures.at(0), shared_respond] {
                       (*shared_respond)(json_response(signals_response(module).to_text()));
                     },
                     local_busy);
               });
  router.route("GET", "/api/trade/{module}/orders", [pools](http::Request& request, http::Responder respond) {
    auto shared_respond = std::make_shared<http::Responder>(std::move(respond));
    run_on(
        *pools.peers, shared_respond,
        [module = request.captures.at(0), shared_respond] {
          (*shared_respond)(json_response(orders_response(module).to_text()));
        },
        peers_busy);
  });
  router.route("GET", "/mcp", [sessions](http::Request&, http::Responder respond) {
    auto [id, stream] = sessions->open();
    http::Response r;
    r.header("Content-Type", "text/event-stream").header("Cache-Control", "no-cache");
    r.stream = std::move(stream);
    respond(std::move(r));
  });
  router.route("POST", "/mcp/message", [sessions, pools](http::Request& request, http::Responder respond) {
    mcp_message_handler(sessions, pools, request, std::move(respond));
  });

  auto bound_port = std::make_shared<std::atomic<uint16_t>>(port);
  http::ServerOptions server_options;
  server_options.address = options.address;
  server_options.port = port;
  server_options.threads = options.threads;
  server_options.body_limit = kBodyLimit;
  auto server =
      std::make_shared<http::Server>(server_options, loopback_cors_layer(router.handler(), bound_port));
  const std::string address = options.address + ":" + std::to_string(port);
  if (auto error = server->start()) {
    std::string text = "API server failed to bind to " + address + ": " + *error;
    log::error(kApiLogTarget, text);
    return text;
  }
  bound_port->store(server->port());
  log::info(kApiLogTarget, "API server listening on http://" + address);
  http::serve_until_signalled(server, handle);
  return handle;
}

}  // namespace corvane
