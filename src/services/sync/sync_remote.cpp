/*
 * Carries a sync pass's requests to the remote service client through process-wide hooks and
 * assembles the environment a pass runs in. The default remote looks the hooks up on each call, so
 * one built before they are installed works afterwards. Without a body hook, text requests fall
 * back to the base class, which fetches JSON and writes it out again. The last functions take the
 * status or service code back out of an HTTP error's message.
 */
#include "services/sync/sync_remote.hpp"

#include <mutex>

#include "utils/http_client.hpp"
#include "utils/json.hpp"

namespace corvane {

namespace {

// mu guards all four functions. Callers copy a hook under the lock and run it after release, so a
// slow request does not hold up other threads and a hook may itself install hooks without
// deadlock.
struct Hooks {
  std::mutex mu;
  SignedGetJson signed_get;
  SessionProbe session_probe;
  SignedGetBody signed_get_body;
  ReplyBodyParser parse_body;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// Keeps a process-wide object alive without owning it.
template <class T>
std::shared_ptr<T> unowned(T& v) {
  // The aliasing constructor with an empty owner gives a non-null pointer that deletes nothing, so
  // v must outlive every copy.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &v);
}

// Needs exactly three digits: "HTTP 404: not_found" gives 404 and "not_found". The loop reads up
// to four, so "HTTP 4040: x" ends with i = 4 and is refused. On false, status and code keep their
// old values.
bool parse_http_error(const AppError& e, int& status, std::string& code) {
  if (e.code != "HTTP_ERROR") return false;
  std::string_view m = e.message;
  if (!m.starts_with("HTTP ")) return false;
  m.remove_prefix(5);
  std::size_t i = 0;
  int s = 0;
  while (i < m.size() && i < 4 && m[i] >= '0' && m[i] <= '9') s = s * 10 + (m[i++] - '0');
  if (i != 3 || m.substr(i, 2) != ": ") return false;
  status = s;
  code = std::string(m.substr(i + 2));
  return true;
}

}  // namespace

void set_service_client_hooks(SignedGetJson signed_get, SessionProbe session_probe) {
  auto& h = hooks();
  std::lock_guard lk(h.mu);
  h.signed_get = std::move(signed_get);
  h.session_probe = std::move(session_probe);
}

void set_service_client_body_hooks(SignedGetBody signed_get_body, ReplyBodyParser parse_body) {
  auto& h = hooks();
  std::lock_guard lk(h.mu);
  h.signed_get_body = std::move(signed_get_body);
  h.parse_body = std::move(parse_body);
}

std::string SyncRemote::get_body(const std::string& path_and_query) {
  return json::dump(get_json(path_and_query));
}

nlohmann::json SyncRemote::parse_body(std::string_view body) {
  try {
    return json::parse_sorted(body);
  } catch (const json::Error&) {
    throw json_error(HttpError(HttpErrorKind::Decode, "").text());
  }
}

bool ServiceClientSyncRemote::has_session() {
  SessionProbe probe;
  {
    auto& h = hooks();
    std::lock_guard lk(h.mu);
    // Without a signed GET no request could be made, so the probe is not even asked.
    if (!h.signed_get) return false;
    probe = h.session_probe;
  }
  return probe ? probe() : false;
}

nlohmann::json ServiceClientSyncRemote::get_json(const std::string& path_and_query) {
  SignedGetJson get;
  {
    auto& h = hooks();
    std::lock_guard lk(h.mu);
    get = h.signed_get;
  }
  if (!get) throw AppError("NOT_LOGGED_IN", "未登录");
  return get(app_, path_and_query);
}

std::string ServiceClientSyncRemote::get_body(const std::string& path_and_query) {
  SignedGetBody get;
  {
    auto& h = hooks();
    std::lock_guard lk(h.mu);
    if (h.signed_get) get = h.signed_get_body;  // only once the client is connected
  }
  // The base version calls get_json, so with no signed GET the caller still gets NOT_LOGGED_IN.
  if (!get) return SyncRemote::get_body(path_and_query);
  return get(app_, path_and_query);
}

nlohmann::json ServiceClientSyncRemote::parse_body(std::string_view body) {
  ReplyBodyParser parse;
  {
    auto& h = hooks();
    std::lock_guard lk(h.mu);
    parse = h.parse_body;
  }
  return parse ? parse(body) : SyncRemote::parse_body(body);
}

void SyncEnv::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (...) {
    // The front end may be gone; progress and end events are best effort.
  }
}

void SyncEnv::pause(std::chrono::milliseconds d) const {
  if (!sleeper->sleep_for(d, stop)) throw AppError("CANCELLED", "sync stopped");
}

SyncEnv sync_env_for(AppHandle& app, std::stop_token stop) {
  SyncEnv env;
  env.app = &app;
  env.stop = std::move(stop);
  if (auto deps = app.state<SyncDeps>()) {
    env.remote = deps->remote;
    env.clock = deps->clock;
    env.sleeper = deps->sleeper;
  }
  // This remote keeps a reference to app, so the environment must not be used after app is gone.
  if (!env.remote) env.remote = std::make_shared<ServiceClientSyncRemote>(app);
  if (!env.clock) env.clock = unowned(rt::system_clock());
  if (!env.sleeper) env.sleeper = unowned<rt::Sleeper>(rt::real_sleeper());
  return env;
}

std::optional<int> http_error_status(const AppError& e) {
  int status = 0;
  std::string code;
  if (!parse_http_error(e, status, code)) return std::nullopt;
  return status;
}

std::optional<std::string> http_error_service_code(const AppError& e) {
  int status = 0;
  std::string code;
  if (!parse_http_error(e, status, code)) return std::nullopt;
  return code;
}

}  // namespace corvane
