/*
 * Signs the user in to the remote service by password or through the browser, and checks, ends or
 * reports the stored session. Both sign-ins send this machine's device identifier and finish in
 * create_auth_session, which writes auth.json; validate_session, logout and current_session_view
 * read the session back from there. The sign-in requests go out unsigned because the signing
 * secret only arrives with their reply, while the session check and logout are signed. For the
 * browser route, the ticket returned by oauth_start has to be handed to oauth_poll, repeatedly
 * while it yields none.
 */
#include "services/auth/auth_service.hpp"

#include "services/auth/device_identity.hpp"
#include "services/auth/signed_client.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace {

// The reply of the session check: any object (its members are not used).
struct SessionCheckReply {};

}  // namespace

// The unnamed namespace is closed around this specialisation because a template may only be
// specialised in a namespace that encloses it.
template <>
struct json::Record<SessionCheckReply> {
  static constexpr std::string_view name = "SessionCheckReply";
  static const auto& fields() {
    static const auto f = std::make_tuple();
    return f;
  }
};

namespace {

// Codes without an entry, the LOGIN_FAILED fallback included, get the general text; the caller
// still sees the exact code in the AppError.
std::string login_message(std::string_view code) {
  if (code == "RATE_LIMITED") return "请求过于频繁，请稍后再试";
  if (code == "ACCOUNT_DISABLED") return "账号已被禁用";
  if (code == "EMAIL_NOT_VERIFIED") return "邮箱未验证，请先完成邮箱验证";
  if (code == "INVALID_CREDENTIALS") return "邮箱或密码错误";
  return "登录失败";
}

std::string ticket_error_message(std::string_view code) {
  if (code == "TICKET_NOT_FOUND") return "登录请求已失效，请重新发起";
  return "第三方登录失败，请稍后重试";
}

// Sends an unsigned request through the client; NETWORK_ERROR when no reply arrives.
HttpResponse send_unsigned(const HttpClient& client, const HttpRequest& req) {
  try {
    return client.request(req);
  } catch (const HttpError& e) {
    // Only a failed exchange is translated here; callers test reply.ok() for themselves.
    throw AppError("NETWORK_ERROR", error_chain_text(e));
  }
}

// One path segment: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded, and the dot segments "." and
// ".." with their dots encoded too, so that no URL normalisation turns them into another path.
std::string encode_path_segment(std::string_view text) {
  // Only a whole segment of dots is special: ".." becomes "%2E%2E", while "a.b" takes the ordinary
  // encoder below.
  if (text == "." || text == "..") {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return url_encode_component(text);
}

}  // namespace

AuthSessionView login(std::string_view email, std::string_view password) {
  std::string_view trimmed = trim_white_space(email);
  // Checked before any hardware is read or request sent. An e-mail of nothing but blanks counts as
  // empty, a password of blanks does not.
  if (password.empty() || trimmed.empty()) throw AppError("INVALID_INPUT", "邮箱和密码不能为空");
  // Computed once, so the identifier sent here is the one stored with the session and later sent
  // as X-Device-Id.
  const DeviceIdentity device = compute_device_identity();
  LoginRequest body{std::string(trimmed), std::string(password), device.id, device.name};
  ServiceEndpoint service = service_endpoint();
  HttpRequest req = HttpRequest::post(service.base + "/api/client/login");
  req.json_text(json::to_string(body));
  HttpResponse reply = send_unsigned(*service.client, req);
  if (reply.ok()) {
    LoginResponse r;
    try {
      r = read_json_object<LoginResponse>(reply.body);
    } catch (const json::Error&) {
      // The parser's own message is dropped in favour of the fixed decode text.
      throw json_error(response_decode_error_text());
    }
    return create_auth_session(std::move(r.token), std::move(r.secret), std::move(r.user), device);
  }
  std::string code = parse_api_error_code(reply.body).value_or("LOGIN_FAILED");
  // Has to come before the throw, which moves code away.
  std::string message = login_message(code);
  throw AppError(std::move(code), std::move(message));
}

AuthSessionView validate_session(AppHandle& app) {
  // Throws NOT_LOGGED_IN itself when no session is stored, and deletes the session when the
  // service declares it invalid.
  nlohmann::json reply = signed_request_json(app, "/api/client/me");
  // Loaded again after the request, since a logout or a new sign-in may have changed auth.json
  // meanwhile; the view describes what is stored now.
  std::optional<AuthSession> session = load_auth_session();
  if (!session) throw AppError("NOT_LOGGED_IN", "未登录");
  try {
    (void)json::from_value<SessionCheckReply>(reply);
  } catch (const json::Error& e) {
    throw json_error(e.message());
  }
  return auth_session_view(*session);
}

void logout() {
  std::optional<AuthSession> session = load_auth_session();
  if (!session) {
    // None also covers a file whose status could not be read, so a removal is still attempted.
    clear_auth_session();
    return;
  }
  try {
    (void)send_signed_request(*session, "POST", "/api/client/logout", {});
  } catch (const AppError&) {
    // The service's answer does not matter: the local session ends either way.
  }
  // Delete what this logout loaded, not a session that a sign-in saved meanwhile.
  if (clear_auth_session_if_token(session->token) == ConditionalClear::Unreadable) clear_auth_session();
}

std::optional<AuthSessionView> current_session_view() {
  std::optional<AuthSession> session = load_auth_session();
  if (!session) return std::nullopt;
  return auth_session_view(*session);
}

OAuthStartResult oauth_start(std::string_view provider) {
  // Because only these two literals pass, provider can go into the path below without encoding.
  if (provider != "google" && provider != "github") throw AppError("INVALID_INPUT", "不支持的登录方式");
  std::string ticket = uuid_v4();
  std::string device_id = compute_device_id();
  std::string device_name = compute_device_name();
  // The ticket and the identifier ("corvane-" plus hex digits) need no encoding; the device name
  // does, as it contains a space and brackets and may hold any host name.
  std::string url = resolve_api_base() + "/api/auth/" + std::string(provider) +
                    "?mode=desktop&ticket=" + ticket + "&device_id=" + device_id +
                    "&device_name=" + url_encode_component(device_name);
  return OAuthStartResult{std::move(ticket), std::move(url)};
}

std::optional<AuthSessionView> oauth_poll(std::string_view ticket) {
  // Recomputed instead of remembered from oauth_start; the two agree as long as the processor,
  // sensor and network facts stay the same.
  std::string device_id = compute_device_id();
  ServiceEndpoint service = service_endpoint();
  HttpRequest req = HttpRequest::get(service.base + "/api/auth/ticket/" + encode_path_segment(ticket) +
                                     "?device_id=" + device_id);
  HttpResponse reply = send_unsigned(*service.client, req);
  if (reply.ok()) {
    TicketResponse r;
    try {
      r = read_json_object<TicketResponse>(reply.body);
    } catch (const json::Error&) {
      throw json_error(response_decode_error_text());
    }
    // None tells the caller to ask again with the same ticket; every other outcome ends the
    // polling with a view or an error.
    if (r.status == "pending") return std::nullopt;
    if (r.status == "done") {
      // These members are optional in TicketResponse because a pending reply lacks them, so their
      // presence has to be checked before they are dereferenced below.
      if (!r.token || !r.secret || !r.user) throw AppError("OAUTH_FAILED", "第三方登录返回数据不完整");
      // Stores the identifier the ticket was polled with; the device name is only computed now, as
      // the poll itself does not need it.
      return create_auth_session(std::move(*r.token), std::move(*r.secret), std::move(*r.user),
                                 DeviceIdentity{std::move(device_id), compute_device_name()});
    }
    if (r.status == "expired") throw AppError("OAUTH_EXPIRED", "登录已超时，请重新发起");
    throw AppError("OAUTH_FAILED", "第三方登录失败，请稍后重试");
  }
  std::string code = parse_api_error_code(reply.body).value_or("OAUTH_FAILED");
  std::string message = ticket_error_message(code);
  throw AppError(std::move(code), std::move(message));
}

}  // namespace corvane
