#pragma once
// The client of the remote signal service: one shared HTTP client (rebuilt when the proxy settings
// change), the service's base URL, request signing with the stored session, and the mapping of the
// service's replies to JSON values or AppErrors. A reply that ends the session deletes auth.json and
// announces "auth-kicked" to the front end.
//
// Signing: the text "{timestamp}\n{method}\n{path}\n{sha256 hex of body}" is signed with
// HMAC-SHA256 under the 64 hex characters of SHA-256(secret), and sent as lower-case hex in
// X-Signature, beside "Authorization: Bearer {token}", X-Device-Id and X-Timestamp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "services/auth/auth_session.hpp"
#include "utils/http_client.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace corvane {

inline constexpr std::string_view kSignedClientTarget = "app_lib::services::signed_client";
inline constexpr std::string_view kServiceUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";
inline constexpr std::chrono::seconds kServiceRequestTimeout{30};
inline constexpr uint16_t kDefaultProxyPort = 7890;
// The largest reply body read from the service, well above its largest answers (pages of the
// portfolio tables); a longer one fails with NETWORK_ERROR naming the limit.
inline constexpr uint64_t kServiceMaxBodyBytes = uint64_t{512} << 20;

// Replaces that limit (tests); 0 puts the default back. The next request builds its client with it.
void set_service_body_limit(uint64_t bytes);

// The service's built-in base URL (a build setting).
std::string default_api_base();

// The error body of the service: {"error": CODE}.
struct ApiErrorResponse {
  std::string error;
};
// The code of a reply body that is one JSON object with a string member "error"; none otherwise.
std::optional<std::string> parse_api_error_code(std::string_view body);

// Reads `body` as one JSON object of record T (white space around it allowed); json::Error otherwise.
template <class T>
T read_json_object(std::string_view body);

// The process-wide client: 30 s per request, the fixed User-Agent, and the proxy
// "http://127.0.0.1:{proxy_port}" only while proxy_enabled is set (never a proxy from the environment).
// It follows redirects only within the origin of the request (never to another scheme, host or port,
// so the password, the token and the signed headers go nowhere else) and reads no body beyond
// kServiceMaxBodyBytes.
// PROXY_ERROR when the proxy address is refused, NETWORK_ERROR when the client cannot be built.
std::shared_ptr<const HttpClient> shared_http_client();

// The settings' api_base_url without surrounding white space and trailing "/", or the default.
std::string resolve_api_base();

// resolve_api_base and shared_http_client from one reading of the settings, for one request.
struct ServiceEndpoint {
  std::string base;
  std::shared_ptr<const HttpClient> client;
};
ServiceEndpoint service_endpoint();

// Lower-case hex HMAC-SHA256 of the signed text (see above).
std::string sign_request(std::string_view secret, int64_t timestamp, std::string_view method,
                         std::string_view path, std::string_view body);

// Sends a signed GET or POST of `path` (which begins with "/" and carries its query) to the base URL.
// Any status is returned; NETWORK_ERROR when no reply arrives, INVALID_METHOD for other methods.
HttpResponse send_signed_request(const AuthSession& session, std::string_view method, std::string_view path,
                                 std::string_view body = {}, const rt::Clock& clock = rt::system_clock());

// A signed GET of `path` with the stored session, its 2xx body parsed as JSON with the members of
// every object in ascending byte order of their keys (a repeated key keeps its last value).
// NOT_LOGGED_IN without a session; the service's error codes mapped (BAD_SIGNATURE, SESSION_KICKED and
// ACCOUNT_DISABLED end the session, TIMESTAMP_SKEW, else HTTP_ERROR "HTTP {status}: {code|unknown}");
// JSON_ERROR for a 2xx body that is not JSON.
nlohmann::json signed_request_json(AppHandle& app, std::string_view path,
                                   const rt::Clock& clock = rt::system_clock());

// The same request with its 2xx body as it came (for readers that decode it themselves); the same
// failures except JSON_ERROR.
std::string signed_request_text(AppHandle& app, std::string_view path,
                                const rt::Clock& clock = rt::system_clock());
// A 2xx body as signed_request_json reads it: JSON_ERROR "error decoding response body" when it is
// not JSON.
nlohmann::json parse_reply_body(std::string_view body);

// The name under which the data sync calls signed_request_json.
inline nlohmann::json signed_get_json(AppHandle& app, std::string_view path,
                                      const rt::Clock& clock = rt::system_clock()) {
  return signed_request_json(app, path, clock);
}

// The text that a 2xx body that cannot be read as expected reports ("error decoding response body").
std::string response_decode_error_text();

namespace json {
template <>
struct Record<ApiErrorResponse> {
  static constexpr std::string_view name = "ApiErrorResponse";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("error", &ApiErrorResponse::error));
    return f;
  }
};
}  // namespace json

namespace detail {
// True when the first non-white-space character of `body` opens an object.
bool starts_json_object(std::string_view body);
}  // namespace detail

template <class T>
T read_json_object(std::string_view body) {
  if (!detail::starts_json_object(body)) throw json::Error("expected a JSON object");
  return json::from_str<T>(body);
}

}  // namespace corvane
