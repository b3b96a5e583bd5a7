/*
 * Serves trade signals and orders over a loopback HTTP API and the same data as MCP tools. Signals
 * come from the local database through a pool of worker threads, while orders come from a
 * configured order server through PeerCalls, which limits how many calls run and how long a
 * request may wait. An MCP client first opens an event stream, learns from its first event where
 * to post, and then gets its replies both on that stream and in the body of each POST. The queues
 * and pools invoke callbacks after releasing their own mutexes, because a callback may write a
 * response or come back into the same object.
 */
#include "services/servers/api_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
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

// Tells the json reader how to fill an McpMessage. Only jsonrpc lacks the defaulted mark, so
// method, params and id may be absent, and the handlers below supply their own fallbacks for them.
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

// 2 MiB. It becomes the server's body limit, and mcp_message_handler answers 413 for a body that
// was too large.
constexpr std::size_t kBodyLimit = 2'097'152;
constexpr int kDepthLimit = 128;

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips only spaces and tabs. The result is a view into the caller's text, so it must not outlive
// that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Numbers in their shortest round-trip form, as every result of the program is written.
std::string reply_text(const nlohmann::json& reply) {
  return json::dump(reply);
}

// The result is serialized to a string inside the text item, so a client has to parse that text
// again to get at the data.
nlohmann::json tool_text_result(const nlohmann::json& result) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", reply_text(result)}}})}};
}

// Failures of a tool take this form and still travel as an ordinary JSON-RPC result, for example a
// text of {"error":"Unknown tool: x"}. The JSON-RPC error member is kept for unknown methods and
// the busy reply.
nlohmann::json error_object(std::string text) {
  return {{"error", std::move(text)}};
}

// The web site's host: the host part of the signal service's base URL.
std::string signal_service_host() {
  // Cuts in a fixed order: scheme, then path, query or fragment, then user part, then port. So
  // u@h:80/x becomes u@h:80, then h:80, then h. The path goes before the search for '@', so that
  // an '@' in the path is not taken for the end of a user part. A bracketed host skips the last
  // cut, as its own colons would break it.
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
  // An ordered object keeps success, data and error in this order. The data is carried over by way
  // of its text because it is held in the other json type, whose keys are sorted, and they stay
  // sorted in the output.
  nlohmann::ordered_json o;
  o["success"] = success;
  if (data) o["data"] = nlohmann::ordered_json::parse(data->dump());
  if (error) o["error"] = app_error_to_value(*error);
  return json::dump(o);
}

std::optional<std::string> check_trade_module(std::string_view module) {
  // This list is repeated in order_server_url_for and in the enum of mcp_tool_list, so a new
  // module has to be added in all three. The match is exact, which means that "Coin" and an empty
  // name are refused.
  for (std::string_view m : {"coin", "agu", "futures", "bond", "cb"})
    if (module == m) return std::nullopt;
  return "Unknown module: " + std::string(module) + " (expected coin / agu / futures / bond / cb)";
}

// Holds either the JSON or the text of an AppError. Other exceptions pass through to the caller.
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
    // Takes the first row as the latest, so it relies on the order in which load_model_signals
    // returns rows. The row is copied here, before history is moved into the result below. Without
    // rows, latest is null and history is an empty array.
    nlohmann::json latest = signals.empty() ? nlohmann::json(nullptr) : history.front();
    return nlohmann::json{
        {"portfolio", {{"summaries", std::move(summaries)}, {"detail", std::move(detail)}}},
        {"model_signals", {{"latest", std::move(latest)}, {"history", std::move(history)}}}};
  } catch (const AppError& e) {
    return e.message;
  }
}

// Gives nothing in three cases that callers can't tell apart: the settings fail to load, the
// module is unknown, or its URL is empty. The URL is returned as a copy because the settings
// object ends with this function.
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

// A failure is reported in the body's success and error members. The route sends the text with
// status 200 in either case.
ApiResponse signals_response(std::string_view module) {
  if (auto refusal = check_trade_module(module)) return ApiResponse::fail("INVALID_MODULE", *refusal);
  auto result = query_trade_signals(module);
  if (auto* text = std::get_if<std::string>(&result)) return ApiResponse::fail("QUERY_FAILED", *text);
  return ApiResponse::ok(std::move(std::get<nlohmann::json>(result)));
}

namespace {

RemoteOrders fetch_within(const std::string& url, const PeerWait& wait) {
  OrderTimeouts timeouts;
  // The list timeout is cut to what remains of the request's own limit, and raised to 1 ms if
  // nothing remains. With 3 s left, a longer default becomes 3 s and a shorter one stays as it is.
  timeouts.list = std::max(std::chrono::milliseconds(1), std::min(timeouts.list, wait.time_left));
  return fetch_remote_orders(url, timeouts, wait.stop);
}

}  // namespace

// Blocks its thread while the order server answers, so the route runs it through PeerCalls and not
// on the local pool. Building the value may throw as well, and that gets its own error code so it
// isn't mistaken for a failed fetch.
ApiResponse orders_response(std::string_view module, const PeerWait& wait) {
  if (auto refusal = check_trade_module(module)) return ApiResponse::fail("INVALID_MODULE", *refusal);
  auto url = order_server_url_for(module);
  if (!url)
    return ApiResponse::fail("URL_NOT_CONFIGURED",
                             "No order server URL configured for module: " + std::string(module));
  auto orders = fetch_within(*url, wait);
  if (auto* text = std::get_if<std::string>(&orders)) return ApiResponse::fail("FETCH_FAILED", *text);
  try {
    return ApiResponse::ok(order_response_to_value(std::get<OrderResponse>(orders)));
  } catch (const std::exception& e) {
    return ApiResponse::fail("SERIALIZE_ERROR", e.what());
  }
}

// ---- MCP methods -------------------------------------------------------------------------------------

nlohmann::json mcp_tool_list() {
  // Both tools take the same single argument, so they share one schema.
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

// A name or module that is absent or not a string becomes an empty string instead of throwing. An
// empty name ends at the unknown tool reply, and an empty module is turned down by the lookup that
// each tool makes first.
nlohmann::json call_tool(const nlohmann::json& params, const PeerWait& wait) {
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
    auto orders = fetch_within(*url, wait);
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

// Runs on a pool thread. Only tools/call for the orders tool makes use of the wait; the other
// methods answer from local data.
nlohmann::json handle_mcp_message(const McpMessage& message, const PeerWait& wait) {
  const std::string method = message.method.value_or("");
  // A request without an id is answered with id 1. mcp_message_handler makes sure that such a
  // reply doesn't reach the stream.
  nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", message.id ? *message.id : nlohmann::json(1)}};
  if (method == "initialize") {
    reply["result"] = {{"protocolVersion", "2024-11-05"},
                       {"capabilities", {{"tools", nlohmann::json::object()}}},
                       {"serverInfo", {{"name", "corvane"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", mcp_tool_list()}};
  } else if (method == "tools/call") {
    reply["result"] = tool_text_result(call_tool(message.params.value_or(nlohmann::json::object()), wait));
  } else if (method == "notifications/initialized") {
    reply["result"] = nlohmann::json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
  }
  return reply;
}

// Picks the pool for a message, and must agree with call_tool on which tools contact an order
// server. A tool that does so but isn't named here would hold a thread of the local pool while it
// waits.
bool waits_for_peer(const McpMessage& message) {
  if (message.method.value_or("") != "tools/call" || !message.params || !message.params->is_object())
    return false;
  auto name = message.params->find("name");
  return name != message.params->end() && name->is_string() && *name == "get_trade_orders";
}

// Follows the id rule of handle_mcp_message, so a client can match the refusal to its request.
nlohmann::json mcp_peers_busy_reply(const McpMessage& message) {
  return {{"jsonrpc", "2.0"},
          {"id", message.id ? *message.id : nlohmann::json(1)},
          {"error", {{"code", kMcpBusyCode}, {"message", std::string(kPeersBusyText)}}}};
}

// Codes that aren't listed give 500.
int app_error_status(std::string_view code) {
  if (code == "JSON_ERROR" || code == "INVALID_PATH" || code == "BASE64_ERROR") return 400;
  if (code == "FILE_NOT_FOUND" || code == "DEVICE_NOT_FOUND") return 404;
  return 500;
}

bool is_json_content_type(std::string_view value) {
  // Parameters are dropped and case is ignored, so "Application/JSON; charset=utf-8" is accepted.
  const std::string media = lower(trim(value.substr(0, value.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string subtype = media.substr(slash + 1);
  // "application/problem+json" passes. The size check refuses a bare "+json", which has nothing
  // before its suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// Reads the body twice so that the two kinds of fault get different statuses: text that isn't
// valid JSON or nests too deeply gives 400, and valid JSON that doesn't fit McpMessage gives 422.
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
  // The link to the sessions is weak because the sessions own their queues; a strong one would
  // keep both alive for good.
  McpSessionQueue(std::string id, std::weak_ptr<McpSessions> sessions)
      : id_(std::move(id)), sessions_(std::move(sessions)) {}
  // Waiting texts still get their refusal here, which matters because the POST behind each of them
  // is answered only when its callback runs.
  ~McpSessionQueue() override { close(); }

  // Asks for the next piece of the stream. It is delivered at once if a text is queued, otherwise
  // the callback is parked until push has one.
  void next(std::function<void(http::Piece)> deliver) override {
    std::unique_lock lock(mu_);
    // The endpoint event goes ahead of any queued text, since the client learns from it where to
    // post.
    if (!endpoint_sent_) {
      endpoint_sent_ = true;
      lock.unlock();
      return deliver(http::Piece{mcp_endpoint_event(id_), false, false});
    }
    // After closing, the callback is dropped without being called, and texts still queued are not
    // sent.
    if (closed_) return;
    if (!texts_.empty()) {
      std::string text = std::move(texts_.front());
      texts_.pop_front();
      // The room just made goes to the text that has waited longest.
      std::shared_ptr<RoomWaiter> admitted;
      if (!waiters_.empty()) {
        admitted = std::move(waiters_.front());
        waiters_.pop_front();
        // Moved in under the same lock that freed the place, so a concurrent push can't take it
        // first.
        texts_.push_back(std::move(admitted->text));
      }
      lock.unlock();
      if (admitted) admitted->done(true);
      return deliver(http::Piece{event(text), false, false});
    }
    // Reached only with texts_ empty, so a parked callback means that nothing is queued, and push
    // may hand its text straight over without breaking the order.
    waiting_ = std::move(deliver);
  }

  void cancel() override { close(); }

  // Reports true once the text is handed over or queued, which doesn't mean that the client has
  // received it. False means the stream is closed or no room came within room_wait. The callback
  // may run before this returns, or later on another thread.
  void push(const std::string& text, std::function<void(bool)> done, std::chrono::milliseconds room_wait,
            rt::Timers& timers) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      return done(false);
    }
    // Room alone isn't enough: while older texts wait, a new one has to line up behind them or it
    // would overtake them.
    if (waiters_.empty() && texts_.size() < McpSessions::kQueueRoom) {
      if (waiting_) {
        auto deliver = std::move(waiting_);
        // A moved-from std::function has an unspecified state, so it is cleared explicitly for the
        // tests of waiting_.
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
    // The timer holds the queue weakly, so it doesn't prolong a finished session. If the queue is
    // gone by then, close has already refused the waiter.
    timers.after(room_wait, [weak = weak_from_this(), waiter] {
      if (auto self = weak.lock()) self->give_up(waiter);
    });
  }

  void close() {
    std::function<void(http::Piece)> dropped;
    std::deque<std::shared_ptr<RoomWaiter>> refused;
    {
      std::lock_guard lock(mu_);
      // Closing may come from cancel, the destructor or a replacement in McpSessions::open; only
      // the first one has an effect.
      if (closed_) return;
      closed_ = true;
      dropped = std::move(waiting_);
      waiting_ = nullptr;
      refused.swap(waiters_);
    }
    // A waiter leaves waiters_ under the lock in next, give_up or close. Whichever removes it
    // calls its callback, so the callback runs once.
    for (auto& w : refused) w->done(false);
    // Comes last because the sessions' entry may hold the last reference to this queue, so no
    // member may be used after it.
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

  // Formats a text as one server-sent event. A raw line break would end the data field, so each
  // line gets its own prefix: "a\r\nb" becomes "data: a\ndata: b\n\n", where the blank line ends
  // the event.
  static std::string event(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      auto end = text.find_first_of("\r\n", start);
      out += "data: ";
      out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      out += "\n";
      if (end == std::string_view::npos) break;
      // A "\r\n" pair counts as one break; taken as two it would add an empty data line.
      start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return out + "\n";
  }

  std::string id_;
  std::weak_ptr<McpSessions> sessions_;
  // Guards the texts, the waiters, the parked callback and both flags. It is released before any
  // callback is called.
  std::mutex mu_;
  std::deque<std::string> texts_;
  std::deque<std::shared_ptr<RoomWaiter>> waiters_;
  std::function<void(http::Piece)> waiting_;
  bool endpoint_sent_ = false;
  bool closed_ = false;
};

// The path and the session parameter must match the POST route in start_api_server and the query
// lookup in mcp_message_handler.
std::string mcp_endpoint_event(std::string_view session_id) {
  return "event: endpoint\ndata: /mcp/message?session=" + std::string(session_id) + "\n\n";
}

// The new queue is shared by the session table, where send finds it, and by the caller, who
// streams from it.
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
  // Done outside the lock because close calls remove, which takes the same mutex. That remove
  // finds the new queue in the slot and leaves it there.
  if (replaced) replaced->close();
  return {id, queue};
}

// The table's lock covers only the lookup. The shared pointer keeps the queue alive during the
// push even if the session is removed meanwhile. An unknown session reports false at once.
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
  // The pointer is compared as well as the id, so that a replaced queue closing late can't remove
  // its successor.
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

// The last of several equal keys wins, and a key without '=' gets an empty value: "a=1&b&a=2"
// gives a as "2" and b as "".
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

// The waits for order servers of one server start: at most `threads` calls at a time, `queue` more
// waiting for a slot. A request's whole life, its wait for a slot included, is bounded by
// kOrderWaitLimit: it is refused at once when there is no room or when, at the rate the calls have
// been taking, it would not get a slot in time, and refused when its limit runs out while it waits;
// the rest of its limit bounds its call. A request whose client goes while it waits leaves the queue
// at once; a call whose client goes is cancelled.
class PeerCalls : public std::enable_shared_from_this<PeerCalls> {
 public:
  using Clock = std::chrono::steady_clock;
  using Call = std::function<void(const PeerWait&)>;
  using Refuse = std::function<void(int retry_after_seconds)>;

  PeerCalls(unsigned threads, std::size_t queue, rt::Timers& timers)
      : threads_(std::max(1u, threads)), queue_limit_(queue), pool_("api-peers", threads_), timers_(timers) {}

  // Ends in one of three ways: the call runs, the refusal runs, or neither does because the client
  // has left. Both run without the lock, on this thread or another one.
  void run(std::stop_token client, Call call, Refuse refuse) {
    auto request = std::make_shared<Request>();
    request->client = std::move(client);
    request->call = std::move(call);
    request->refuse = std::move(refuse);
    // The limit is fixed on arrival, so time spent in the queue is taken from the time left for
    // the call.
    request->until = Clock::now() + kOrderWaitLimit;
    std::optional<int> refused;
    bool slot = false;
    {
      std::lock_guard lock(mu_);
      if (busy_ < threads_) {
        // The slot is counted before the work is posted, so that a concurrent run can't take it
        // too. It is given back below if the pool refuses.
        ++busy_;
        slot = true;
      } else if (queue_.size() >= queue_limit_ || would_wait_too_long_locked()) {
        refused = retry_after_locked();
      } else {
        queue_.push_back(request);
      }
    }
    if (refused) return request->refuse(*refused);
    if (slot) {
      if (!pool_.try_post([self = shared_from_this(), request] { self->work(request); })) {
        {
          std::lock_guard lock(mu_);
          --busy_;
        }
        request->refuse(retry_after());
      }
      return;
    }
    // A client that leaves while its request waits takes it out of the queue at once; its limit ends
    // its wait.
    request->on_gone.emplace(request->client, [weak = weak_from_this(), r = request.get()] {
      if (auto self = weak.lock()) self->give_up(*r, false);
    });
    timers_.after(kOrderWaitLimit, [weak = weak_from_this(), request] {
      if (auto self = weak.lock()) self->give_up(*request, true);
    });
  }

  // Seconds until a request sent now would get a slot: the requests waiting before it, at the rate at
  // which the slots come free (the mean time of the recent calls, or the age of the oldest call still
  // running when that is longer), at least 1 and at most the limit.
  int retry_after() const {
    std::lock_guard lock(mu_);
    return retry_after_locked();
  }

 private:
  static constexpr int kWaiting = 0, kRunning = 1, kDone = 2;

  struct Request {
    // Moves from waiting to running to done in serve, or from waiting straight to done in give_up.
    // The atomic exchange lets only one of them win, and only the winner uses and then drops the
    // callbacks.
    std::atomic<int> state{kWaiting};
    std::stop_token client;
    Call call;
    Refuse refuse;
    Clock::time_point until;
    std::optional<std::stop_callback<std::function<void()>>> on_gone;
    // What a request holds (the answer's channel and with it its connection) goes with its end, not
    // with the timer that may still hold the request.
    void drop() {
      call = nullptr;
      refuse = nullptr;
    }
  };

  // The requests ahead plus this one, times the time per call, divided by the slots. With 7
  // queued, 4 slots and a mean of 2000 ms that is 8 * 2000 / 4 = 4000 ms. If the oldest running
  // call is already 3000 ms old, it is 6000 ms, so a stalled server shows before its calls end.
  // Gives nothing until there is something to measure.
  std::optional<double> expected_wait_ms_locked() const {
    double per_call = mean_call_ms_.value_or(0);
    if (!running_.empty())
      per_call = std::max(
          per_call, std::chrono::duration<double, std::milli>(Clock::now() - *running_.begin()).count());
    if (per_call <= 0) return std::nullopt;
    return static_cast<double>(queue_.size() + 1) * per_call / threads_;
  }

  // Without a measurement the request may queue, and then only the queue's size and its own limit
  // restrict it.
  bool would_wait_too_long_locked() const {
    auto expected = expected_wait_ms_locked();
    return expected && *expected >= std::chrono::duration<double, std::milli>(kOrderWaitLimit).count();
  }

  int retry_after_locked() const {
    const double limit_s = std::chrono::duration<double>(kOrderWaitLimit).count();
    const double wait_s = expected_wait_ms_locked().value_or(0) / 1000;
    // Rounded up, so 4100 ms gives 5, and an unknown wait gives 1.
    return static_cast<int>(std::clamp(std::ceil(wait_s), 1.0, limit_s));
  }

  // Ends a request that still waits: refused (its limit ran out) or dropped (its client has gone).
  void give_up(Request& request, bool refuse) {
    int expected = kWaiting;
    // Fails when a worker has already started the request or it has ended, and then there is
    // nothing to do.
    if (!request.state.compare_exchange_strong(expected, kDone)) return;
    int retry;
    {
      std::lock_guard lock(mu_);
      // May find nothing: work can have taken the request out just before. Its serve then sees the
      // changed state and returns.
      std::erase_if(queue_, [&](const auto& r) { return r.get() == &request; });
      retry = retry_after_locked();
    }
    if (refuse && !request.client.stop_requested()) request.refuse(retry);
    request.drop();
  }

  // A slot's thread: runs its request, then those that wait, until none is left.
  void work(std::shared_ptr<Request> request) {
    while (request) {
      serve(*request);
      // Released before the lock is taken. Destroying a request waits for its client callback, and
      // if that callback is in give_up it may need this same mutex, which would be a deadlock.
      request.reset();
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        // The slot is freed under the same lock that found the queue empty. A request arriving
        // later sees the free slot and starts its own work instead of queueing with nobody to take
        // it.
        --busy_;
        return;
      }
      request = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  void serve(Request& request) {
    int expected = kWaiting;
    if (!request.state.compare_exchange_strong(expected, kRunning)) return;  // refused meanwhile
    const auto now = Clock::now();
    Clock::time_point began;
    {
      std::lock_guard lock(mu_);
      began = *running_.insert(now);
    }
    // A client gone while its request waited is not called for.
    const bool call = !request.client.stop_requested() && now < request.until;
    if (call)
      request.call(PeerWait{std::chrono::duration_cast<std::chrono::milliseconds>(request.until - now),
                            request.client});
    else if (!request.client.stop_requested())
      request.refuse(retry_after());
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    {
      std::lock_guard lock(mu_);
      // Erased through an iterator so that only one entry goes; erasing by value would also remove
      // other calls that began at the same instant.
      running_.erase(running_.find(began));
      // The rate counts the calls that ran their course (not those cut short by a client leaving).
      if (call && !request.client.stop_requested())
        mean_call_ms_ = mean_call_ms_ ? *mean_call_ms_ * 0.8 + took * 0.2 : took;
    }
    request.state.store(kDone);
    request.drop();
  }

  // Declared before pool_ because members are initialized in this order, and the pool is built
  // with this value, which is at least 1.
  const unsigned threads_;
  const std::size_t queue_limit_;
  rt::WorkPool pool_;
  rt::Timers& timers_;
  // Guards busy_, queue_, running_ and mean_call_ms_.
  mutable std::mutex mu_;
  unsigned busy_ = 0;  // slots taken
  std::deque<std::shared_ptr<Request>> queue_;
  // Start times of the running calls in ascending order, so the first is the oldest. A multiset,
  // as two calls can start at the same instant.
  std::multiset<Clock::time_point> running_;
  std::optional<double> mean_call_ms_;
};

// The pools of one server start: local queries on one, waits for order servers on the other. Neither
// is shared with the rest of the program; their threads are made as requests need them.
struct ApiPools {
  std::shared_ptr<rt::WorkPool> local;
  std::shared_ptr<PeerCalls> peers;
  // Null stands for the system timers.
  rt::Timers* timers = nullptr;
};

// Used by the orders route. An MCP client gets the JSON-RPC reply of mcp_peers_busy_reply instead.
http::Response peers_busy(int retry_after_seconds) {
  return http::Response::text(503, std::string(kPeersBusyText))
      .header("Retry-After", std::to_string(retry_after_seconds));
}

http::Response local_busy() {
  return http::Response::text(503, "The local API is busy");
}

// Runs `work` on the local pool; answers 503 when the pool refuses it.
void run_local(const ApiPools& pools, const std::shared_ptr<http::Responder>& respond,
               std::function<void()> work) {
  // The responder is shared because either the work or this line has to answer, and the work has
  // been moved away by then.
  if (!pools.local->try_post(std::move(work))) (*respond)(local_busy());
}

void mcp_message_handler(const std::shared_ptr<McpSessions>& sessions, const ApiPools& pools,
                         http::Request& request, http::Responder respond) {
  // A missing session parameter reads as an empty string. No stream is found for it, but the reply
  // still goes into the POST's body.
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
  // A reply goes to the session's stream and into the POST's body. A notification's goes into the body
  // only: on the stream, its reply (with the id 1 that stands in for the missing one) would be taken for
  // the answer to the client's request 1 (the MCP SDK's client numbers its requests from 0, so its
  // tools/list after the handshake failed with a reply without tools).
  const bool notification = !message->id || message->id->is_null();
  auto answer = [sessions, session, shared_respond, notification,
                 timers = pools.timers](const nlohmann::json& reply) {
    const std::string text = reply_text(reply);
    if (notification) return (*shared_respond)(json_response(text));
    // The body is written when the stream has taken the text or given up, whichever it was. A full
    // stream can therefore delay the POST by up to 10 seconds, but no thread is held meanwhile.
    sessions->send(
        session, text, [shared_respond, text](bool) { (*shared_respond)(json_response(text)); },
        std::chrono::seconds(10), timers);
  };
  if (!waits_for_peer(*message))
    return run_local(pools, shared_respond, [message, answer] { answer(handle_mcp_message(*message)); });
  // The message is shared because both callbacks need it and either may run after this handler has
  // returned.
  pools.peers->run(
      request.watch_client(),
      [message, answer](const PeerWait& wait) { answer(handle_mcp_message(*message, wait)); },
      [message, answer](int) { answer(mcp_peers_busy_reply(*message)); });
}

// The I/O threads of the API server, shared by all its starts; made with the first.
std::shared_ptr<http::IoThreads> api_io_threads() {
  static std::mutex mu;
  static std::shared_ptr<http::IoThreads>* threads = nullptr;
  std::lock_guard lock(mu);
  // Kept for the life of the process: old starts may still serve their last connections on them.
  if (!threads) threads = new std::shared_ptr<http::IoThreads>(std::make_shared<http::IoThreads>());
  return *threads;
}

// Only local tools and this program's pages may read trade data: a foreign Host (DNS rebinding) or
// Origin is refused; an allowed Origin is echoed with its CORS headers.
http::Handler loopback_cors_layer(http::Handler inner, std::shared_ptr<std::atomic<uint16_t>> port) {
  return [inner = std::move(inner), port](http::Request& request, http::Responder respond) {
    // The port is read for each request, not when the layer is built, since the actual one is
    // known only after the server has started.
    if (!http::is_local_request(request, port->load())) return respond(http::Response::empty(403));
    std::optional<std::string> origin;
    if (auto o = request.header("Origin")) {
      if (!http::is_local_origin(*o)) return respond(http::Response::empty(403));
      origin = std::string(*o);
    }
    static const std::string kVary = "origin, access-control-request-method, access-control-request-headers";
    // Preflight requests are answered here and don't reach the router. Without an Origin the
    // answer is a bare 200.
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
    // Without an Origin header there is nothing to echo, so the response passes through unchanged.
    if (!origin) return inner(request, std::move(respond));
    inner(request, [respond = std::move(respond), origin = *origin](http::Response r) {
      bool vary_set = false;
      for (auto& [k, v] : r.headers) {
        if (lower(k) == "vary") {
          // Extends a Vary header that the inner handler has set, so "accept" becomes "accept, "
          // followed by this list, instead of sending a second header.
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

// Returns the signal that ends the server, or the text of the error if it could not start. Each
// start gets its own sessions and pools, which the route handlers keep alive through their copies.
std::variant<ApiServerHandle, std::string> start_api_server(uint16_t port, const ApiServerOptions& options) {
  auto handle = std::make_shared<http::ShutdownSignal>();
  auto sessions = std::make_shared<McpSessions>();

  ApiPools pools;
  pools.local = std::make_shared<rt::WorkPool>(
      "api-local", options.local_threads
                       ? options.local_threads
                       : static_cast<unsigned>(std::max<std::size_t>(16, 2 * rt::usable_cpu_count())));
  pools.timers = options.timers;
  pools.peers = std::make_shared<PeerCalls>(options.peer_threads, options.peer_queue,
                                            options.timers ? *options.timers : rt::system_timers());

  http::Router router;
  router.route("GET", "/api/trade/{module}/signals",
               [pools](http::Request& request, http::Responder respond) {
                 auto shared_respond = std::make_shared<http::Responder>(std::move(respond));
                 // The module is copied into the closure because the work runs on a pool thread
                 // and can't rely on the request.
                 run_local(pools, shared_respond, [module = request.captures.at(0), shared_respond] {
                   (*shared_respond)(json_response(signals_response(module).to_text()));
                 });
               });
  router.route("GET", "/api/trade/{module}/orders", [pools](http::Request& request, http::Responder respond) {
    auto shared_respond = std::make_shared<http::Responder>(std::move(respond));
    pools.peers->run(
        request.watch_client(),
        [module = request.captures.at(0), shared_respond](const PeerWait& wait) {
          (*shared_respond)(json_response(orders_response(module, wait).to_text()));
        },
        [shared_respond](int retry_after) { (*shared_respond)(peers_busy(retry_after)); });
  });
  router.route("GET", "/mcp", [sessions](http::Request&, http::Responder respond) {
    auto [id, stream] = sessions->open();
    http::Response r;
    r.header("Content-Type", "text/event-stream").header("Cache-Control", "no-cache");
    // The session's queue becomes the body of the response, so the stream stays open and pulls
    // each event through next.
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
  // Zero threads means that the server uses the I/O threads shared by all starts instead of its
  // own.
  if (options.threads == 0) server_options.io = api_io_threads();
  server_options.body_limit = kBodyLimit;
  auto server =
      std::make_shared<http::Server>(server_options, loopback_cors_layer(router.handler(), bound_port));
  const std::string address = options.address + ":" + std::to_string(port);
  if (auto error = server->start()) {
    std::string text = "API server failed to bind to " + address + ": " + *error;
    log::error(kApiLogTarget, text);
    return text;
  }
  // Replaces the requested port with the bound one. They differ when port 0 was asked for and the
  // system chose, and the Host check needs the real one.
  bound_port->store(server->port());
  log::info(kApiLogTarget, "API server listening on http://" + address);
  http::serve_until_signalled(server, handle);
  return handle;
}

}  // namespace corvane
