#pragma once
// A stand-in for the remote signal service on 127.0.0.1 (port chosen by the system), for tests and
// trial runs. It keeps users, sessions and browser sign-in tickets in memory and serves
//
//   POST /api/client/login            unsigned; {email, password, device_id, device_name}
//   GET  /api/client/me               signed; the session's user
//   POST /api/client/logout           signed; ends the session
//   GET  /api/auth/{provider}         the browser page: registers the ticket as pending
//   GET  /api/auth/ticket/{ticket}    unsigned poll with ?device_id=; pending, done or expired
//
// Every signed request is checked in full: the bearer token (known, not ended), the device id of the
// session, the timestamp against the service's clock, and the signature over
// "{timestamp}\n{method}\n{raw path with query}\n{sha256 hex of body}" keyed with the hex SHA-256 of
// the session secret. A new sign-in of a user ends that user's earlier session: its token then answers
// SESSION_KICKED.
//
// Error replies are {"error": CODE}. Any route can be scripted to answer another status and body
// (optionally a limited number of times, optionally running a hook first). Further routes (the data
// sync's pages, see fake_sync_routes.hpp) are added through route installers, run before the server
// starts listening; signed routes get the same checks as the built-in ones through signed_get/signed_post.
// The server is a support::LoopbackHttpServer (127.0.0.1, system-chosen port, kept-alive connections).

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.hpp"
#include "utils/runtime.hpp"

namespace corvane::peers {

struct FakeUser {
  nlohmann::ordered_json id;
  std::string email;
  std::string name;
  std::string password;
  bool disabled = false;
  bool email_verified = true;
};

// A user who may sign in with e-mail and password (active, e-mail verified).
FakeUser fake_user(nlohmann::ordered_json id, std::string email, std::string name, std::string password);

// The user that the standalone program serves and the sync tests and benchmarks sign in as.
inline const std::string kDemoEmail = "demo@example.com";
inline const std::string kDemoPassword = "demo-password";
inline FakeUser demo_user() {
  return fake_user(7, kDemoEmail, "Demo", kDemoPassword);
}

struct FakeSession {
  std::string token;
  std::string secret;
  std::string device_id;
  std::string email;  // the user's
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string path;    // decoded path, without query
  httplib::Headers headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  int status = 500;
  std::string body;  // sent as is
  std::string content_type = "application/json";
  int times = -1;                // how many requests it answers; -1: all
  std::function<void()> before;  // run on the server thread before answering
};

enum class TicketState { Pending, Done, Expired };

class FakeSignalService {
 public:
  using SignedHandler = std::function<void(const httplib::Request&, httplib::Response&, const FakeSession&)>;
  using RouteInstaller = std::function<void(FakeSignalService&)>;

  struct Options {
    const rt::Clock* clock = nullptr;  // the service's clock; the system clock when null
    int64_t max_skew_secs = 300;
    // For trial runs: when set, opening the browser page signs this user in at once (the ticket is
    // done without a provider).
    std::string auto_complete_email;
    // Keep every request for requests()/targets_matching(); off for long runs (benchmarks, trials).
    bool record_requests = true;
    // The loopback port to listen on; 0 lets the system choose.
    int port = 0;
  };

  // Installs the built-in routes, then each installer's, then starts listening.
  explicit FakeSignalService(std::vector<RouteInstaller> installers = {});
  FakeSignalService(Options options, std::vector<RouteInstaller> installers = {});
  ~FakeSignalService();
  FakeSignalService(const FakeSignalService&) = delete;
  FakeSignalService& operator=(const FakeSignalService&) = delete;

  int port() const { return http_.port(); }
  std::string base_url() const { return http_.base_url(); }  // "http://127.0.0.1:{port}"

  // For route installers (only while installing): the server itself and checked signed routes.
  httplib::Server& server() { return http_.server(); }
  void signed_get(const std::string& pattern, SignedHandler handler);
  void signed_post(const std::string& pattern, SignedHandler handler);
  // An unsigned route that is recorded and scriptable like the built-in ones.
  void plain_route(const std::string& method, const std::string& pattern, httplib::Server::Handler handler);
  // Every request whose path begins with `prefix` must pass the signed-request checks before it reaches
  // its route, whoever registered that route (e.g. routes added straight to server()). The check runs
  // before the body is read, so it suits body-less requests (GET). Callable at any time.
  void require_signature(const std::string& prefix);
  // The checks of a signed request: answers the failure and returns none, or returns the session.
  std::optional<FakeSession> verify_signed(const httplib::Request& req, httplib::Response& res);

  // Users.
  void add_user(FakeUser user);
  void set_disabled(const std::string& email, bool disabled);

  // Sessions: what a sign-in of that user on that device would issue (ends the user's earlier one).
  FakeSession issue_session(const std::string& email, const std::string& device_id);
  // Ends a session the way a sign-in elsewhere does: its token answers SESSION_KICKED from then on.
  void kick(const std::string& token);
  std::optional<FakeSession> active_session_of(const std::string& email) const;
  bool is_active(const std::string& token) const;

  // Browser sign-in tickets.
  void add_ticket(const std::string& ticket, const std::string& device_id);
  // The provider's sign-in finished for this user: the next poll answers done with a new session.
  void complete_ticket(const std::string& ticket, const std::string& email);
  void expire_ticket(const std::string& ticket);
  std::optional<TicketState> ticket_state(const std::string& ticket) const;
  // The decoded tickets of every poll, in arrival order.
  std::vector<std::string> polled_tickets() const;

  // Scripted replies for a method and decoded path ("GET", "/api/client/me").
  void script(const std::string& method, const std::string& path, ScriptedReply reply);
  void clear_scripts();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // The raw targets (path and query as sent) of the requests whose target contains `part`, in order.
  std::vector<std::string> targets_matching(const std::string& part) const;
  void clear_requests();

  // Replies {"error": code} with the status.
  static void reply_error(httplib::Response& res, int status, const std::string& code);
  static void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

 private:
  struct Ticket {
    TicketState state = TicketState::Pending;
    std::string device_id;
    std::optional<FakeSession> session;
  };

  void install_builtin_routes();
  void record(const httplib::Request& req);
  // Records the request and answers it from a script if one applies; true when answered.
  bool pre_handle(const httplib::Request& req, httplib::Response& res);
  int64_t now_secs() const;
  FakeSession issue_session_locked(const std::string& email, const std::string& device_id);

  Options options_;

  mutable std::mutex mu_;
  std::map<std::string, FakeUser> users_;        // by email
  std::map<std::string, FakeSession> sessions_;  // active, by token
  std::map<std::string, std::string> kicked_;    // ended by a newer sign-in: token -> email
  std::map<std::string, Ticket> tickets_;
  std::vector<std::string> polled_tickets_;
  std::vector<std::pair<std::string, ScriptedReply>> scripts_;  // key "METHOD path"
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> signed_prefixes_;
  support::LoopbackHttpServer http_;  // last: stopped before the state its handlers use goes away
};

// The signature the service expects for a request (restated from the protocol, independent of the
// client's code).
std::string fake_expected_signature(const std::string& secret, const std::string& timestamp,
                                    const std::string& method, const std::string& target,
                                    const std::string& body);

}  // namespace corvane::peers
