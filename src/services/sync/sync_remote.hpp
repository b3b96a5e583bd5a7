#pragma once
// What the sync needs of the remote signal service and of the running application: the signed GETs of
// the sync paths, whether a session is stored, events, the clock and the pauses. Tests put a fake
// service behind `SyncRemote`; the application uses the remote service client through
// `ServiceClientSyncRemote`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace corvane {

class SyncRemote {
 public:
  virtual ~SyncRemote() = default;
  // Whether a sign-in session is stored. Throws the AppError of reading it (IO_ERROR, JSON_ERROR, …).
  virtual bool has_session() = 0;
  // A signed GET of `path_and_query` (beginning "/api/client/", query values already percent-encoded).
  // A 2xx reply gives its body parsed as JSON (object keys in ascending order, a repeated key keeps its
  // last value). Failures are AppErrors with the client's codes: NOT_LOGGED_IN, NETWORK_ERROR,
  // JSON_ERROR, the session-ending codes, TIMESTAMP_SKEW, or HTTP_ERROR "HTTP {status}: {code}".
  virtual nlohmann::json get_json(const std::string& path_and_query) = 0;
  // The same request with its 2xx body as text, for pages that are decoded straight from it: the same
  // failures, except that a body that is not JSON is only found out by parse_body. By default the
  // reply of get_json written back as text.
  virtual std::string get_body(const std::string& path_and_query);
  // A body of get_body read as get_json reads it: JSON_ERROR "error decoding response body" when it is
  // not JSON.
  virtual nlohmann::json parse_body(std::string_view body);
};

// ---- wiring to the remote service client ------------------------------------------------------------

// `signed_request_json` of the remote service client, used as a signed GET without a body.
using SignedGetJson = std::function<nlohmann::json(AppHandle& app, const std::string& path_and_query)>;
// Whether `load_auth_session` yields a session (its AppError propagates).
using SessionProbe = std::function<bool()>;

// Installed once by the application set-up when the remote service client is available. Until then
// the default remote reports no session, so passes end at once without a request.
void set_service_client_hooks(SignedGetJson signed_get, SessionProbe session_probe);

// The same signed GET with its 2xx body as text (`signed_request_text`), and the client's reading of
// such a body (`parse_reply_body`). Installed with the sync commands; without them the default remote
// writes the JSON reply back as text.
using SignedGetBody = std::function<std::string(AppHandle& app, const std::string& path_and_query)>;
using ReplyBodyParser = std::function<nlohmann::json(std::string_view body)>;
void set_service_client_body_hooks(SignedGetBody signed_get_body, ReplyBodyParser parse_body);

// The default remote: the hooks above.
class ServiceClientSyncRemote final : public SyncRemote {
 public:
  explicit ServiceClientSyncRemote(AppHandle& app) : app_(app) {}
  bool has_session() override;
  nlohmann::json get_json(const std::string& path_and_query) override;
  std::string get_body(const std::string& path_and_query) override;
  nlohmann::json parse_body(std::string_view body) override;

 private:
  AppHandle& app_;
};

// ---- what a pass runs with ---------------------------------------------------------------------------

// Optional managed state (`app.manage(std::make_shared<SyncDeps>(…))`) that replaces the defaults; an
// empty member keeps its default.
struct SyncDeps {
  std::shared_ptr<SyncRemote> remote;
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<rt::Sleeper> sleeper;
};

struct SyncEnv {
  AppHandle* app = nullptr;
  std::shared_ptr<SyncRemote> remote;
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<rt::Sleeper> sleeper;
  std::stop_token stop;

  // Sends an event to the front end; a failure to send is ignored.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  nlohmann::json get(const std::string& path_and_query) const { return remote->get_json(path_and_query); }
  std::string get_body(const std::string& path_and_query) const { return remote->get_body(path_and_query); }
  nlohmann::json parse_body(std::string_view body) const { return remote->parse_body(body); }
  // Waits on the sleeper. A stop request ends the wait and the pass with AppError CANCELLED.
  void pause(std::chrono::milliseconds d) const;
  int64_t now_secs() const { return clock->now_secs(); }
};

// The environment of `app`: its managed SyncDeps where given, else the service client, the system clock
// and real sleeps.
SyncEnv sync_env_for(AppHandle& app, std::stop_token stop = {});

// ---- refusals ---------------------------------------------------------------------------------------------
// (Query values of the service paths are encoded with url_encode_component, utils/http_client.hpp.)

// For an HTTP_ERROR "HTTP {status}: {code}" of the client: the status, else nothing.
std::optional<int> http_error_status(const AppError& e);
// For an HTTP_ERROR "HTTP {status}: {code}" of the client: the service's code ("unknown" when the reply
// named none), else nothing.
std::optional<std::string> http_error_service_code(const AppError& e);

}  // namespace corvane
