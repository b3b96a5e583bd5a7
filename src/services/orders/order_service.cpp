/*
 * Converts order records to and from JSON and exchanges them with a server over HTTP. Two
 * templates walk the field tables of the records at compile time, one building JSON values and the
 * other appending text. The network operations share one send function, which returns the body of
 * a good reply or throws TextError; the body is then parsed, and a parse failure becomes a
 * TextError with one fixed text. No state is kept between calls.
 */
#include "services/orders/order_service.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include "utils/error.hpp"
#include "utils/http_client.hpp"

namespace corvane {

namespace {

const char* const kDecodeError = "error decoding response body";

// The value form built straight from the records into objects that sort their members: the same members
// and values as json::to_value gives.
template <class T>
nlohmann::json sorted_value(const T& v) {
  // The order of the branches matters: whatever matches none of them is treated as a list in the
  // final else. A string tested too late would land there and turn into an array of character
  // codes.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Integers of any width are stored as int64_t, so an int32_t member and an int64_t member
    // produce the same kind of JSON number.
    return nlohmann::json(static_cast<int64_t>(v));
  } else if constexpr (json::is_optional_member<T>::value) {
    return v ? sorted_value(*v) : nlohmann::json(nullptr);
  } else if constexpr (json::is_record<T>::value) {
    nlohmann::json o = nlohmann::json::object();
    auto& members = o.get_ref<nlohmann::json::object_t&>();
    // The fold visits the fields in declared order, but the underlying map sorts by key, so the
    // declared order does not show in the result. Nested records and lists are handled by the
    // recursive call.
    std::apply(
        [&](const auto&... f) { (members.emplace(std::string(f.key), sorted_value(v.*(f.member))), ...); },
        json::Record<T>::fields());
    return o;
  } else {
    nlohmann::json a = nlohmann::json::array();
    auto& items = a.get_ref<nlohmann::json::array_t&>();
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(sorted_value(e));
    return a;
  }
}

// The text form written straight from the records, without building a JSON value first; the same text
// as json::to_string gives (members in declared order, doubles by format_double, strings by the JSON
// writer), at a fraction of its cost for long lists.
template <class T>
void write_text(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Strings go through the JSON writer because quotes, backslashes and control characters need
    // escaping.
    json::dump_to(out, json::Value(v));
  } else if constexpr (std::is_same_v<T, double>) {
    out += json::format_double(v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (json::is_optional_member<T>::value) {
    if (v)
      write_text(out, *v);
    else
      out += "null";
  } else if constexpr (json::is_record<T>::value) {
    out += '{';
    bool first = true;
    // The comma fold runs the inner lambda once per field, strictly left to right, and this is
    // what keeps the members in declared order. `first` is shared between those runs so that a
    // comma precedes each member but the first.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out += ',';
                first = false;
                out += '"';
                // Keys are written without escaping, so a name in a field table must not contain a
                // quote, a backslash or a control character.
                out += f.key;
                out += "\":";
                write_text(out, v.*(f.member));
              }(),
              ...);
        },
        json::Record<T>::fields());
    out += '}';
  } else {
    out += '[';
    // The comma goes before each item except item 0, so an empty list comes out as "[]" and no
    // comma trails.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write_text(out, v[i]);
    }
    out += ']';
  }
}

template <class T>
std::string text_of(const T& record) {
  std::string out;
  write_text(out, record);
  return out;
}

// One request with a client of its own; the body of a 2xx reply, else TextError.
std::string send_for_body(const HttpRequest& request, std::chrono::milliseconds timeout) {
  try {
    HttpClientOptions options;
    options.timeout = timeout;
    options.max_redirects = 10;
    const HttpClient client(options);
    // Filled in by the head callback below, because the error text needs the status even when the
    // body is refused.
    int status = 0;
    std::string body;
    const HttpStreamResult result = client.stream(
        request,
        [&](std::string_view chunk) {
          // The body arrives in pieces and is gathered here; returning true asks for the next
          // piece.
          body.append(chunk);
          return true;
        },
        [&](const HttpResponseHead& head) {
          status = head.status;
          // The body of a failed reply is not read. A redirect arrives here only when the client has
          // followed as many as it may; the client then fails it as such.
          return head.ok() || (status / 100 == 3 && head.headers.contains("Location"));
        });
    // Both conditions are needed: a transfer may have been stopped by a callback, or may have
    // ended with a head that is not a success.
    if (result.cancelled || !result.head.ok()) throw TextError("HTTP error: " + http_status_text(status));
    return body;
  } catch (const HttpError& e) {
    // Connection failures, time-outs and the like that the client reports as HttpError take the
    // same exception type as a bad status, so callers handle one type.
    throw TextError(e.text());
  }
}

nlohmann::json read_any_value(const std::string& body) {
  try {
    return json::parse_sorted(body);
  } catch (const json::Error&) {
    // The parser's own message is dropped here; callers see the fixed text alone.
    throw TextError(kDecodeError);
  }
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------------

OrderResponse parse_order_response(std::string_view body) {
  return json::from_str<OrderResponse>(body);
}
OrderData parse_order_data(std::string_view text) {
  return json::from_str<OrderData>(text);
}
OrderSummary parse_order_summary(std::string_view text) {
  return json::from_str<OrderSummary>(text);
}

std::string order_response_to_text(const OrderResponse& r) {
  std::string out;
  // A rough size to avoid repeated growth, not a limit: 100 orders reserve 51,456 bytes, and
  // longer text still fits.
  out.reserve(r.orders.size() * 512 + 256);
  write_text(out, r);
  return out;
}
std::string order_data_to_text(const OrderData& o) {
  return text_of(o);
}
std::string order_summary_to_text(const OrderSummary& s) {
  return text_of(s);
}

nlohmann::json order_response_to_value(const OrderResponse& r) {
  return sorted_value(r);
}
nlohmann::json order_data_to_value(const OrderData& o) {
  return sorted_value(o);
}
nlohmann::json order_summary_to_value(const OrderSummary& s) {
  return sorted_value(s);
}

std::string open_order_request_body(const OpenOrderRequest& r) {
  return json::to_string(r);
}
std::string close_order_request_body(const CloseOrderRequest& r) {
  return json::to_string(r);
}

// ---- operations ---------------------------------------------------------------------------------------

OrderResponse fetch_orders(const std::string& url, const OrderTimeouts& timeouts, std::stop_token stop) {
  HttpRequest request = HttpRequest::get(url);
  // The token has to be in the request before it is sent, as send_for_body takes no token of its
  // own.
  request.stop = std::move(stop);
  const std::string body = send_for_body(request, timeouts.list);
  try {
    return parse_order_response(body);
  } catch (const json::Error&) {
    throw TextError(kDecodeError);
  }
}

nlohmann::json send_open_order(const std::string& url, const OpenOrderRequest& request,
                               const OrderTimeouts& timeouts) {
  HttpRequest req = HttpRequest::post(url);
  req.json_text(open_order_request_body(request));
  // The reply may be any JSON value and is returned as it is; judging whether the server accepted
  // the order is left to the caller.
  return read_any_value(send_for_body(req, timeouts.open));
}

nlohmann::json send_close_order(const std::string& url, const CloseOrderRequest& request,
                                const OrderTimeouts& timeouts) {
  HttpRequest req = HttpRequest::post(url);
  req.json_text(close_order_request_body(request));
  return read_any_value(send_for_body(req, timeouts.close));
}

nlohmann::json close_all_orders(const std::string& url, const CloseAllRequest& request,
                                const OrderTimeouts& timeouts) {
  HttpRequest req = HttpRequest::get(url);
  // Both pairs are always present. A missing user or direction is sent as an empty value, so the
  // server cannot tell it from an empty string.
  req.query = {{"user", request.user.value_or("")}, {"direction", request.direction.value_or("")}};
  return read_any_value(send_for_body(req, timeouts.close_all));
}

RemoteOrders fetch_remote_orders(const std::string& url, const OrderTimeouts& timeouts,
                                 std::stop_token stop) {
  // TextError alone becomes the string alternative; an exception of another type still leaves this
  // function.
  try {
    return fetch_orders(url, timeouts, std::move(stop));
  } catch (const TextError& e) {
    return e.text;
  }
}

}  // namespace corvane
