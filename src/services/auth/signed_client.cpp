/*
 * Sends requests to the remote service, signed with the session's secret, and interprets its
 * refusals. A signed GET loads the session, signs timestamp, method, path and body hash, and sends
 * them through a client shared between requests. Settings are read again for each request, and the
 * client is rebuilt when the proxy settings or body limit differ from those it was made with. A
 * reply that declares the session invalid ends it locally through end_session; callers of
 * send_signed_request get the raw reply and handle this themselves.
 */
#include "services/auth/signed_client.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "services/settings/settings.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

#ifndef CORVANE_DEFAULT_API_BASE
#define CORVANE_DEFAULT_API_BASE "https://api.corvane.app"
#endif

namespace corvane {

namespace {

struct ServiceSettings {
  std::optional<std::string> api_base_url;
  bool proxy_enabled = false;
  uint16_t proxy_port = kDefaultProxyPort;
};

// Read afresh for every request (once per request); a settings file that cannot be loaded gives the
// defaults, silently. The credentials are not needed here and are not unprotected.
ServiceSettings service_settings() {
  try {
    Settings s = load_settings_without_credentials();
    return ServiceSettings{s.api_base_url, s.proxy_enabled, s.proxy_port};
  } catch (...) {
    return ServiceSettings{};
  }
}

// The cached client together with the settings it was built from, which serve as its key.
struct ClientSlot {
  bool proxy_enabled = false;
  uint16_t proxy_port = 0;
  uint64_t body_limit = 0;
  std::shared_ptr<const HttpClient> client;
};

// Guards g_slot: shared for looking up the client, exclusive for replacing it.
std::shared_mutex g_slot_mu;
std::optional<ClientSlot> g_slot;
std::atomic<uint64_t> g_body_limit{kServiceMaxBodyBytes};

struct SessionEnd {
  std::string_view code;
  std::string_view message;
};

// Only these codes end the local session; any other refusal leaves auth.json alone.
constexpr SessionEnd kSessionEnds[] = {
    {"BAD_SIGNATURE", "登录状态已失效，请重新登录"},
    {"SESSION_KICKED", "账号已在其他设备登录，本机已被强制下线"},
    {"ACCOUNT_DISABLED", "账号已被禁用"},
};

// The service declared the session with `token` invalid: forget it locally (unless auth.json already
// holds a newer sign-in), tell the front end, and fail with the code's error.
[[noreturn]] void end_session(AppHandle& app, const std::string& token, const SessionEnd& end) {
  const std::string code(end.code);
  log::warn(kSignedClientTarget, "auth session invalidated by server (" + code + "), clearing local session");
  // Stays at this value if the clear throws, so the front end is still told.
  ConditionalClear outcome = ConditionalClear::Unreadable;
  try {
    outcome = clear_auth_session_if_token(token);
  } catch (...) {
  }
  // With a newer sign-in in place the user is still signed in, so no "auth-kicked" event is sent;
  // the request that used the old token fails all the same.
  if (outcome == ConditionalClear::Replaced) {
    log::info(kSignedClientTarget, "a newer sign-in replaced the rejected session; keeping it");
  } else {
    // A failing emit is swallowed so that the caller still receives the AppError below.
    try {
      app.emit("auth-kicked", nlohmann::ordered_json(code));
    } catch (...) {
    }
  }
  throw AppError(code, std::string(end.message));
}

}  // namespace

// Zero restores the default. A changed limit takes effect at the next client lookup, because it is
// part of the slot's key.
void set_service_body_limit(uint64_t bytes) {
  g_body_limit = bytes == 0 ? kServiceMaxBodyBytes : bytes;
}

std::string default_api_base() {
  return CORVANE_DEFAULT_API_BASE;
}

// Looks only at the first character that is not JSON white space: " {" passes, "[1]" and an empty
// body do not. The rest is not checked.
bool detail::starts_json_object(std::string_view body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

// None means the body is not a readable error object; callers then put in their own fallback code.
std::optional<std::string> parse_api_error_code(std::string_view body) {
  try {
    return read_json_object<ApiErrorResponse>(body).error;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// The HttpError is built only for its wording and never thrown, so a body that fails to parse here
// reads like a decode failure of the HTTP client.
std::string response_decode_error_text() {
  return HttpError(HttpErrorKind::Decode, "").text();
}

namespace {

// The shared client for these proxy settings (see shared_http_client).
std::shared_ptr<const HttpClient> client_for(const ServiceSettings& s) {
  // Read once, so the slot's key and the client's actual limit agree even if the limit changes
  // meanwhile.
  const uint64_t body_limit = g_body_limit.load();
  {
    std::shared_lock lk(g_slot_mu);
    if (g_slot && g_slot->proxy_enabled == s.proxy_enabled && g_slot->proxy_port == s.proxy_port &&
        g_slot->body_limit == body_limit)
      return g_slot->client;
  }
  // Built outside the lock. Two threads may each build a client; both work, and the one stored
  // last is reused.
  HttpClientOptions opts;
  opts.timeout = kServiceRequestTimeout;
  opts.user_agent = std::string(kServiceUserAgent);
  opts.same_origin_redirects_only = true;
  opts.max_body_bytes = body_limit;
  if (s.proxy_enabled) opts.proxy = "http://127.0.0.1:" + std::to_string(s.proxy_port);
  std::shared_ptr<const HttpClient> client;
  try {
    client = std::make_shared<const HttpClient>(std::move(opts));
  } catch (const HttpError& e) {
    // Tells a proxy address the builder rejects from other build failures. It matches the cause's
    // exact text, so that wording must stay in step with the HTTP client.
    const bool proxy_refused =
        e.is_builder() && !e.causes.empty() && e.causes.front() == "invalid proxy address";
    if (s.proxy_enabled && proxy_refused) throw AppError("PROXY_ERROR", e.text());
    throw AppError("NETWORK_ERROR", error_chain_text(e));
  }
  std::unique_lock lk(g_slot_mu);
  // Requests still running on the replaced client keep it alive through their own shared_ptr.
  g_slot = ClientSlot{s.proxy_enabled, s.proxy_port, body_limit, client};
  return client;
}

// The base URL these settings give (see resolve_api_base).
std::string api_base_of(const ServiceSettings& s) {
  // White space and trailing slashes are cut because request paths begin with "/". A setting of
  // just "/" ends up empty and falls through to the default.
  if (s.api_base_url) {
    std::string_view base = trim_white_space(*s.api_base_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!base.empty()) return std::string(base);
  }
  return default_api_base();
}

}  // namespace

std::shared_ptr<const HttpClient> shared_http_client() {
  return client_for(service_settings());
}

std::string resolve_api_base() {
  return api_base_of(service_settings());
}

ServiceEndpoint service_endpoint() {
  // One reading serves both the base URL and the client, so a settings change in between cannot
  // pair an old address with a new proxy.
  const ServiceSettings s = service_settings();
  std::string base = api_base_of(s);
  return ServiceEndpoint{std::move(base), client_for(s)};
}

// Signs four lines joined by newlines without a final one, for example "1700000000", "GET",
// "/api/client/me" and the hex hash of the empty body. The path excludes the base URL.
std::string sign_request(std::string_view secret, int64_t timestamp, std::string_view method,
                         std::string_view path, std::string_view body) {
  std::string text = std::to_string(timestamp);
  text += '\n';
  text += method;
  text += '\n';
  text += path;
  text += '\n';
  text += crypto::sha256_hex(body);
  // The HMAC key is the hex text of the secret's hash, not the raw digest bytes; the service must
  // derive it the same way.
  const std::string key = crypto::sha256_hex(secret);
  return crypto::hmac_sha256_hex(key, text);
}

HttpResponse send_signed_request(const AuthSession& session, std::string_view method, std::string_view path,
                                 std::string_view body, const rt::Clock& clock) {
  // Taken once: the X-Timestamp header has to carry the very value that was signed.
  const int64_t timestamp = clock.now_secs();
  const std::string signature = sign_request(session.secret, timestamp, method, path, body);
  ServiceEndpoint endpoint = service_endpoint();
  if (method != "GET" && method != "POST")
    throw AppError("INVALID_METHOD", "不支持的方法: " + std::string(method));

  HttpRequest req;
  req.method = std::string(method);
  req.url = endpoint.base + std::string(path);
  req.headers.add("Authorization", "Bearer " + session.token);
  req.headers.add("X-Device-Id", session.device_id);
  req.headers.add("X-Timestamp", std::to_string(timestamp));
  req.headers.add("X-Signature", signature);
  // An empty body goes without a Content-Type, though the signature still covers its hash.
  if (!body.empty()) {
    req.headers.add("Content-Type", "application/json");
    req.body = std::string(body);
  }
  try {
    return endpoint.client->request(req);
  } catch (const HttpError& e) {
    throw AppError("NETWORK_ERROR", error_chain_text(e));
  }
}

// Returns the body of a successful reply; every refusal becomes an AppError.
std::string signed_request_text(AppHandle& app, std::string_view path, const rt::Clock& clock) {
  std::optional<AuthSession> session = load_auth_session();
  if (!session) throw AppError("NOT_LOGGED_IN", "未登录");
  HttpResponse reply = send_signed_request(*session, "GET", path, {}, clock);
  if (reply.ok()) return std::move(reply.body);

  std::string code = parse_api_error_code(reply.body).value_or("");
  // Passes the token this request used, so that a session saved since then is recognised as newer.
  // end_session does not return.
  for (const auto& end : kSessionEnds)
    if (code == end.code) end_session(app, session->token, end);
  // The session is kept here, since the clock is at fault and not the sign-in.
  if (code == "TIMESTAMP_SKEW") throw AppError("TIMESTAMP_SKEW", "本机系统时间不准确，请校准后重试");
  // A 503 whose body names no code reads "HTTP 503: unknown".
  throw AppError("HTTP_ERROR", "HTTP " + std::to_string(reply.status) + ": " +
                                   (code.empty() ? std::string("unknown") : code));
}

nlohmann::json parse_reply_body(std::string_view body) {
  try {
    return json::parse_sorted(body);
  } catch (const json::Error&) {
    throw json_error(response_decode_error_text());
  }
}

// Parsing starts only after the reply was accepted, so a malformed body gives a JSON error and
// leaves the session stored.
nlohmann::json signed_request_json(AppHandle& app, std::string_view path, const rt::Clock& clock) {
  return parse_reply_body(signed_request_text(app, path, clock));
}

}  // namespace corvane
