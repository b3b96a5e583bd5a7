#pragma once
// The local API server: on the IPv4 loopback, two read-only REST routes per trade module and an MCP
// endpoint (JSON-RPC over HTTP with server-sent events) for AI clients.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "utils/http_server.hpp"
#include "utils/json.hpp"

namespace corvane {

namespace rt {
class Timers;
}

inline constexpr std::string_view kApiLogTarget = "app_lib::services::api_server";

// ---- trade routes ------------------------------------------------------------------------------------

// The envelope of every answer of the two routes: success with data, or failure with error.
struct ApiResponse {
  bool success = false;
  std::optional<nlohmann::json> data;
  std::optional<AppError> error;

  static ApiResponse ok(nlohmann::json data) { return {true, std::move(data), std::nullopt}; }
  static ApiResponse fail(std::string code, std::string message) {
    return {false, std::nullopt, AppError(std::move(code), std::move(message))};
  }
  // Compact: {"success":…,"data":…} or {"success":false,"error":{"code":…,"message":…}}.
  std::string to_text() const;
};

// Nothing for one of the five modules (byte for byte), else the refusal text.
std::optional<std::string> check_trade_module(std::string_view module);
// {"model_signals":{"history","latest"},"portfolio":{"detail","summaries"}}, or the error message.
std::variant<nlohmann::json, std::string> query_trade_signals(std::string_view module);
// The module's order_server_url from the settings read now; none when empty, unknown or unreadable.
std::optional<std::string> order_server_url_for(std::string_view module);

// How long a request may wait for an order server, its wait for a free slot included.
inline constexpr std::chrono::milliseconds kOrderWaitLimit{10'000};

// The bounds of one wait for an order server: the time left of its limit, and a stop for a client that
// has gone.
struct PeerWait {
  std::chrono::milliseconds time_left = kOrderWaitLimit;
  std::stop_token stop;
};

ApiResponse signals_response(std::string_view module);
ApiResponse orders_response(std::string_view module, const PeerWait& wait = {});

// ---- MCP ---------------------------------------------------------------------------------------------

struct McpMessage {
  std::string jsonrpc;
  std::optional<std::string> method;
  std::optional<nlohmann::json> params;
  std::optional<nlohmann::json> id;
};

// The reply envelope {"id","jsonrpc":"2.0","result"|"error"} for one message.
nlohmann::json handle_mcp_message(const McpMessage& message, const PeerWait& wait = {});
// Whether answering the message waits for an order server (a call of get_trade_orders).
bool waits_for_peer(const McpMessage& message);
// The JSON-RPC error for a message that waits for an order server when no slot comes free in time.
nlohmann::json mcp_peers_busy_reply(const McpMessage& message);
inline constexpr int kMcpBusyCode = -32000;
nlohmann::json mcp_tool_list();
// The status with which the message route answers an AppError code.
int app_error_status(std::string_view code);

// Reads a POST body as an McpMessage; the refusal (status and plain text) otherwise.
struct McpRefusal {
  int status;
  std::string text;
};
std::variant<McpMessage, McpRefusal> read_mcp_body(std::string_view body);
// True for application/json and application/*+json (parameters allowed).
bool is_json_content_type(std::string_view value);

// One session's reply queue (room for 32 texts), read by its event stream.
class McpSessionQueue;

// The sessions of one server start: id -> reply queue. An entry is removed when its stream ends.
class McpSessions : public std::enable_shared_from_this<McpSessions> {
 public:
  static constexpr std::size_t kQueueRoom = 32;

  // Opens a session: its id and the event stream (the endpoint event first).
  std::pair<std::string, std::shared_ptr<http::BodySource>> open();
  // Queues `text` for the session and calls `done` with true once it is queued; with false when the
  // session is unknown or closed, or stayed full for `room_wait`. The wait for room holds no thread:
  // `done` is called later, by the stream taking a text or by the timer (`timers`, none: the
  // program's), never while a lock is held.
  void send(const std::string& id, const std::string& text, std::function<void(bool)> done,
            std::chrono::milliseconds room_wait = std::chrono::seconds(10), rt::Timers* timers = nullptr);
  std::size_t size() const;
  void remove(const std::string& id, const McpSessionQueue* queue);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<McpSessionQueue>> sessions_;
};

// "event: endpoint\ndata: /mcp/message?session={id}\n\n"
std::string mcp_endpoint_event(std::string_view session_id);

// ---- the server --------------------------------------------------------------------------------------

using ApiServerHandle = std::shared_ptr<http::ShutdownSignal>;

struct ApiServerOptions {
  std::string address = "127.0.0.1";
  // I/O threads of this start's own; 0: the I/O threads that every start of the API server shares
  // (one per logical processor, made with the first start), so that a restart adds none.
  unsigned threads = 0;
  unsigned local_threads = 0;  // threads for the local queries; 0: max(16, 2 x logical processors)
  // Requests that wait for an order server run on a bounded pool of their own: `peer_threads` at a
  // time and `peer_queue` more waiting. A request that finds no room, that would not get a slot within
  // kOrderWaitLimit at the rate the pool works through them, or whose limit runs out while it waits
  // is answered 503 (the MCP tool: a JSON-RPC error); the rest of its limit bounds its call.
  unsigned peer_threads = 32;
  std::size_t peer_queue = 224;
  // The MCP queue-room wait and the order requests' limit; none: the program's timers.
  rt::Timers* timers = nullptr;
};

// The answer when no order-server slot comes free in time.
inline constexpr std::string_view kPeersBusyText = "Too many requests are waiting for order servers";

// Binds address:port and serves until the handle is signalled. On a failed bind: the record "API server
// failed to bind to {address}:{port}: {cause}" and that text as the error.
std::variant<ApiServerHandle, std::string> start_api_server(uint16_t port,
                                                            const ApiServerOptions& options = {});

}  // namespace corvane
