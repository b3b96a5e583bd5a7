#pragma once
// Live orders on order servers: the order-list records an order server answers with, the three request
// records the front end sends, and the five operations that talk to a server named by its URL.
//
// Each operation makes one plain HTTP request with a client of its own (no proxy, no user agent, at
// most 10 redirects, one overall time-out) and fails with a plain error text (TextError): "HTTP error:
// 404 Not Found", "builder error", "error sending request for url (…)", "error following redirect for
// url (…)" or "error decoding response body". Nothing is retried, logged or kept between calls.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"

namespace corvane {

// ---- order list records -------------------------------------------------------------------------------

struct OrderData {
  int64_t id = 0;
  std::string exchange;
  std::string investment;
  std::string inst_id;
  int32_t action = 0;
  std::string direction_label;
  int32_t is_simulated_mode = 0;
  double order_size = 0;
  int32_t lever = 0;
  double win_rate = 0;
  std::optional<double> open_price;
  std::optional<double> current_price;
  std::optional<double> pnl;
  std::optional<double> pnl_percent;
  double stop_percent = 0;
  std::string time_type;
  std::string start_time;
  std::string stop_time;
  std::optional<std::string> close_time;
  int32_t status = 0;
  std::string status_label;
  std::string user;
  std::string strategy_description;  // empty when the server sent none
  std::string created_at;

  bool operator==(const OrderData&) const = default;
};

struct OrderSummary {
  int32_t total_orders = 0;
  int32_t open_orders = 0;
  int32_t closed_orders = 0;
  std::optional<double> total_pnl;
  int32_t win_count = 0;
  int32_t loss_count = 0;

  bool operator==(const OrderSummary&) const = default;
};

struct OrderResponse {
  std::vector<OrderData> orders;
  std::optional<OrderSummary> summary;
  std::string updated_at;

  bool operator==(const OrderResponse&) const = default;
};

// ---- request records ----------------------------------------------------------------------------------

struct OpenOrderRequest {
  std::string exchange;
  int32_t is_simulated_mode = 0;
  std::optional<double> win_percent;
  std::optional<double> stop_percent;
  std::optional<int32_t> lever;
  std::string time_type;
  std::string json_content;  // a JSON document carried as text, never parsed here

  bool operator==(const OpenOrderRequest&) const = default;
};

struct CloseOrderRequest {
  std::string exchange;
  int64_t id = 0;
  std::optional<std::string> user;
  int32_t is_simulated_mode = 0;
  std::string inst_id;
  int32_t action = 0;
  double order_size = 0;

  bool operator==(const CloseOrderRequest&) const = default;
};

// Only `user` and `direction` reach the server (as query pairs); `exchange` is required but never sent.
struct CloseAllRequest {
  std::string exchange;
  std::optional<std::string> user;
  std::optional<std::string> direction;

  bool operator==(const CloseAllRequest&) const = default;
};

// ---- reading and writing the order list ---------------------------------------------------------------

// Read a whole reply body strictly (unknown members dropped, duplicates refused, exact integer types,
// object and array forms, only whitespace after the value). Throw json::Error with the reader's text.
OrderResponse parse_order_response(std::string_view body);
OrderData parse_order_data(std::string_view text);
OrderSummary parse_order_summary(std::string_view text);

// Compact JSON in member order, every member present (none as null).
std::string order_response_to_text(const OrderResponse& r);
std::string order_data_to_text(const OrderData& o);
std::string order_summary_to_text(const OrderSummary& s);

// The same members as JSON values whose objects keep their members in ascending byte order.
nlohmann::json order_response_to_value(const OrderResponse& r);
nlohmann::json order_data_to_value(const OrderData& o);
nlohmann::json order_summary_to_value(const OrderSummary& s);

// ---- operations ---------------------------------------------------------------------------------------

// Overall time-out of each operation's request (connecting, sending, the head and the whole body).
struct OrderTimeouts {
  std::chrono::milliseconds list{10'000};       // fetch_orders, fetch_remote_orders
  std::chrono::milliseconds open{30'000};       // send_open_order
  std::chrono::milliseconds close{30'000};      // send_close_order
  std::chrono::milliseconds close_all{60'000};  // close_all_orders
};

// GET `url`; the reply read as an OrderResponse. Throws TextError. A stop request cancels the transfer
// (it then fails as a transfer that got no answer).
OrderResponse fetch_orders(const std::string& url, const OrderTimeouts& timeouts = {},
                           std::stop_token stop = {});
// POST the request as a JSON body; the reply read as any JSON value (objects sorted). Throw TextError.
nlohmann::json send_open_order(const std::string& url, const OpenOrderRequest& request,
                               const OrderTimeouts& timeouts = {});
nlohmann::json send_close_order(const std::string& url, const CloseOrderRequest& request,
                                const OrderTimeouts& timeouts = {});
// GET `url` with the query pairs user and direction (empty when none) appended. Throws TextError.
nlohmann::json close_all_orders(const std::string& url, const CloseAllRequest& request,
                                const OrderTimeouts& timeouts = {});

// fetch_orders for callers inside the program: the record, or the error text.
using RemoteOrders = std::variant<OrderResponse, std::string>;
RemoteOrders fetch_remote_orders(const std::string& url, const OrderTimeouts& timeouts = {},
                                 std::stop_token stop = {});

// The compact bodies of the two POSTs, members in declared order.
std::string open_order_request_body(const OpenOrderRequest& r);
std::string close_order_request_body(const CloseOrderRequest& r);

}  // namespace corvane

namespace corvane::json {

template <>
struct Record<OrderData> {
  static constexpr std::string_view name = "OrderData";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("id", &OrderData::id), field("exchange", &OrderData::exchange),
        field("investment", &OrderData::investment), field("inst_id", &OrderData::inst_id),
        field("action", &OrderData::action), field("direction_label", &OrderData::direction_label),
        field("is_simulated_mode", &OrderData::is_simulated_mode),
        field("order_size", &OrderData::order_size), field("lever", &OrderData::lever),
        field("win_rate", &OrderData::win_rate), field("open_price", &OrderData::open_price),
        field("current_price", &OrderData::current_price), field("pnl", &OrderData::pnl),
        field("pnl_percent", &OrderData::pnl_percent), field("stop_percent", &OrderData::stop_percent),
        field("time_type", &OrderData::time_type), field("start_time", &OrderData::start_time),
        field("stop_time", &OrderData::stop_time), field("close_time", &OrderData::close_time),
        field("status", &OrderData::status), field("status_label", &OrderData::status_label),
        field("user", &OrderData::user),
        field("strategy_description", &OrderData::strategy_description, defaulted),
        field("created_at", &OrderData::created_at));
    return f;
  }
};

template <>
struct Record<OrderSummary> {
  static constexpr std::string_view name = "OrderSummary";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("total_orders", &OrderSummary::total_orders), field("open_orders", &OrderSummary::open_orders),
        field("closed_orders", &OrderSummary::closed_orders), field("total_pnl", &OrderSummary::total_pnl),
        field("win_count", &OrderSummary::win_count), field("loss_count", &OrderSummary::loss_count));
    return f;
  }
};

template <>
struct Record<OrderResponse> {
  static constexpr std::string_view name = "OrderResponse";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("orders", &OrderResponse::orders), field("summary", &OrderResponse::summary),
                        field("updated_at", &OrderResponse::updated_at));
    return f;
  }
};

template <>
struct Record<OpenOrderRequest> {
  static constexpr std::string_view name = "OpenOrderRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("exchange", &OpenOrderRequest::exchange),
                                          field("is_simulated_mode", &OpenOrderRequest::is_simulated_mode),
                                          field("win_percent", &OpenOrderRequest::win_percent),
                                          field("stop_percent", &OpenOrderRequest::stop_percent),
                                          field("lever", &OpenOrderRequest::lever),
                                          field("time_type", &OpenOrderRequest::time_type),
                                          field("json_content", &OpenOrderRequest::json_content));
    return f;
  }
};

template <>
struct Record<CloseOrderRequest> {
  static constexpr std::string_view name = "CloseOrderRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("exchange", &CloseOrderRequest::exchange), field("id", &CloseOrderRequest::id),
        field("user", &CloseOrderRequest::user),
        field("is_simulated_mode", &CloseOrderRequest::is_simulated_mode),
        field("inst_id", &CloseOrderRequest::inst_id), field("action", &CloseOrderRequest::action),
        field("order_size", &CloseOrderRequest::order_size));
    return f;
  }
};

// The one request whose array form may leave off its trailing optional members.
template <>
struct Record<CloseAllRequest> {
  static constexpr std::string_view name = "CloseAllRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("exchange", &CloseAllRequest::exchange),
                                          field("user", &CloseAllRequest::user, defaulted),
                                          field("direction", &CloseAllRequest::direction, defaulted));
    return f;
  }
};

}  // namespace corvane::json
