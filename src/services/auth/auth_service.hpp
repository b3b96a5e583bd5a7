#pragma once
// Sign-in to the remote signal service: by e-mail and password, or in the browser with a ticket that is
// polled; the session check, logout and session query. The commands in commands/auth_commands call these
// and start the data sync after a successful sign-in.

#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "services/auth/auth_session.hpp"
#include "utils/json.hpp"

namespace corvane {

// Body of the sign-in request, sent as compact JSON in this member order.
struct LoginRequest {
  std::string email;
  std::string password;
  std::string device_id;
  std::string device_name;
};

// Body of a successful sign-in reply.
struct LoginResponse {
  std::string token;
  std::string secret;
  AuthUser user;
};

// Body of a successful ticket poll; token, secret and user come with "done".
struct TicketResponse {
  std::string status;
  std::optional<AuthUser> user;
  std::optional<std::string> token;
  std::optional<std::string> secret;
};

struct OAuthStartResult {
  std::string ticket;
  std::string url;
  bool operator==(const OAuthStartResult&) const = default;
};

// E-mail sign-in: the e-mail is trimmed of white space, the password sent as given. Stores the new
// session and returns its view. INVALID_INPUT for an empty e-mail or password; the service's code with
// its message for a refused sign-in (LOGIN_FAILED when the reply names none).
AuthSessionView login(std::string_view email, std::string_view password);

// Has the service confirm the stored session (GET /api/client/me, signed) and returns its view.
AuthSessionView validate_session(AppHandle& app);

// Tells the service (signed POST /api/client/logout, outcome ignored) and deletes the stored session.
// A newer session saved while the request was under way is kept.
void logout();

// The stored session's view, or none.
std::optional<AuthSessionView> current_session_view();

// A new ticket and the address of the service's sign-in page for "google" or "github".
OAuthStartResult oauth_start(std::string_view provider);

// Asks the service about a ticket: none while pending, the new session's view once done.
std::optional<AuthSessionView> oauth_poll(std::string_view ticket);

namespace json {
template <>
struct Record<LoginRequest> {
  static constexpr std::string_view name = "LoginRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("email", &LoginRequest::email),
                                          json::field("password", &LoginRequest::password),
                                          json::field("device_id", &LoginRequest::device_id),
                                          json::field("device_name", &LoginRequest::device_name));
    return f;
  }
};
template <>
struct Record<LoginResponse> {
  static constexpr std::string_view name = "LoginResponse";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("token", &LoginResponse::token),
                                          json::field("secret", &LoginResponse::secret),
                                          json::field("user", &LoginResponse::user));
    return f;
  }
};
template <>
struct Record<TicketResponse> {
  static constexpr std::string_view name = "TicketResponse";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        json::field("status", &TicketResponse::status), json::field("user", &TicketResponse::user),
        json::field("token", &TicketResponse::token), json::field("secret", &TicketResponse::secret));
    return f;
  }
};
template <>
struct Record<OAuthStartResult> {
  static constexpr std::string_view name = "OAuthStartResult";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("ticket", &OAuthStartResult::ticket),
                                          json::field("url", &OAuthStartResult::url));
    return f;
  }
};
}  // namespace json

}  // namespace corvane
