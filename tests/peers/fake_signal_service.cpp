/*
 * Plays a sign-in service over loopback HTTP: password login, browser sign-in through tickets, and
 * requests signed with a session secret. A request first passes the check for signed prefixes,
 * then the wrapper of its route, which records it and may answer from a script, and only then the
 * handler. Login and completed tickets both create sessions through issue_session_locked, which
 * leaves each email with one live session. Users, sessions, tickets, scripts and recorded requests
 * are shared between the server's handlers and the test, so they are used under mu_. All routes
 * are installed before the server starts.
 */
#include "peers/fake_signal_service.hpp"

#include <regex>
#include <stdexcept>

#include "utils/crypto.hpp"
#include "utils/error.hpp"

namespace corvane::peers {

namespace {

// Accepts "corvane-" followed by exactly 64 lowercase hex digits. The expression is compiled once,
// on first use.
const std::regex& device_id_pattern() {
  static const std::regex re("^corvane-[0-9a-f]{64}$");
  return re;
}

// Takes only an optional minus and digits, so "+5", " 5" and "-" are refused although stoll alone
// would accept the first two. Twenty characters are enough for the smallest int64,
// "-9223372036854775808"; a value such as "99999999999999999999" passes the digit check, overflows
// in stoll and ends as nullopt.
std::optional<int64_t> parse_timestamp(const std::string& s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

// The part of a user that clients get to see; the password and the account flags stay out.
nlohmann::ordered_json user_json(const FakeUser& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = u.id;
  j["email"] = u.email;
  j["name"] = u.name;
  return j;
}

// "/a?b=1" gives "/a". Without a '?' find returns npos and the whole target is kept.
std::string path_of_target(const std::string& target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

FakeUser fake_user(nlohmann::ordered_json id, std::string email, std::string name, std::string password) {
  FakeUser u;
  u.id = std::move(id);
  u.email = std::move(email);
  u.name = std::move(name);
  u.password = std::move(password);
  return u;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib's header map compares names case-insensitively
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The signed text is four lines: timestamp, method, raw target with its query, and the hex SHA-256
// of the body, which is there for an empty body too. The HMAC key is the hex text of the secret's
// SHA-256, not the secret itself. A client has to build both in exactly this way to match.
std::string fake_expected_signature(const std::string& secret, const std::string& timestamp,
                                    const std::string& method, const std::string& target,
                                    const std::string& body) {
  std::string text = timestamp + "\n" + method + "\n" + target + "\n" + crypto::sha256_hex(body);
  std::string key = crypto::sha256_hex(secret);
  return crypto::hmac_sha256_hex(key, text);
}

FakeSignalService::FakeSignalService(std::vector<RouteInstaller> installers)
    : FakeSignalService(Options{}, std::move(installers)) {}

FakeSignalService::FakeSignalService(Options options, std::vector<RouteInstaller> installers)
    : options_(options) {
  // Runs before routing, so an unsigned request under a guarded prefix is refused even where no
  // route exists, and it does not use up a scripted reply.
  server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool guarded = false;
    {
      // The lock ends with this block because verify_signed and record take mu_ themselves.
      std::lock_guard lk(mu_);
      for (const auto& prefix : signed_prefixes_)
        if (req.path.rfind(prefix, 0) == 0) guarded = true;
    }
    if (!guarded || verify_signed(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    record(req);  // a refused request is recorded here; its route never sees it
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib tries routes in the order of registration, so a built-in route wins over an
  // installer's route for the same path. The server starts last, when the route tables are
  // complete.
  install_builtin_routes();
  for (auto& install : installers) install(*this);
  http_.start(options_.port);
}

FakeSignalService::~FakeSignalService() {
  // Stops the server first, since its handlers use the members that are destroyed next.
  http_.stop();
}

void FakeSignalService::record(const httplib::Request& req) {
  if (!options_.record_requests) return;
  std::lock_guard lk(mu_);
  // Keeps both the target as sent, with its query, and the decoded path that requests_to compares.
  requests_.push_back(RecordedRequest{req.method, req.target, req.path, req.headers, req.body});
}

// A clock in the options lets a test move the time against which verify_signed measures the skew.
int64_t FakeSignalService::now_secs() const {
  return options_.clock ? options_.clock->now_secs() : rt::system_clock().now_secs();
}

void FakeSignalService::reply_error(httplib::Response& res, int status, const std::string& code) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = code;
  reply_json(res, status, body);
}

void FakeSignalService::reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Returns true when a script has answered and the route must not run. Recording comes first, so
// scripted requests are recorded too.
bool FakeSignalService::pre_handle(const httplib::Request& req, httplib::Response& res) {
  record(req);
  std::optional<ScriptedReply> reply;
  {
    std::lock_guard lk(mu_);
    if (scripts_.empty()) return false;
    std::string key = req.method + " " + req.path;
    // The oldest script for the key wins. With times = 2 the first use leaves 1 and the second
    // removes the entry, after which a later script for the same key takes over; times = 0 is not
    // counted down and stays until cleared. The reply is copied before the erase, and the break
    // keeps the erased iterator from being used.
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->first != key) continue;
      reply = it->second;
      if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
      break;
    }
  }
  if (!reply) return false;
  // Called without mu_, so the hook may call methods of this service such as kick().
  if (reply->before) reply->before();
  res.status = reply->status;
  res.set_content(reply->body, reply->content_type.c_str());
  return true;
}

// Wraps the handler so that recording and scripts come first. The wrapper runs only for a path
// that a route matches, so a script needs a route to take effect.
void FakeSignalService::plain_route(const std::string& method, const std::string& pattern,
                                    httplib::Server::Handler handler) {
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (pre_handle(req, res)) return;
    handler(req, res);
  };
  if (method == "GET")
    server().Get(pattern, wrapped);
  else if (method == "POST")
    server().Post(pattern, wrapped);
  else if (method == "PUT")
    server().Put(pattern, wrapped);
  else if (method == "DELETE")
    server().Delete(pattern, wrapped);
  else
    throw std::invalid_argument("fake signal service: unsupported method " + method);
}

// A plain string prefix: "/api/x" also covers "/api/xy". It applies to requests that arrive after
// the call.
void FakeSignalService::require_signature(const std::string& prefix) {
  std::lock_guard lk(mu_);
  signed_prefixes_.push_back(prefix);
}

// The signature is checked after the script lookup, so on a path without a guarded prefix a
// scripted reply also answers an unsigned request. The handler gets a copy of the session and runs
// without mu_ held.
void FakeSignalService::signed_get(const std::string& pattern, SignedHandler handler) {
  plain_route("GET", pattern,
              [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
                if (auto session = verify_signed(req, res)) handler(req, res, *session);
              });
}

void FakeSignalService::signed_post(const std::string& pattern, SignedHandler handler) {
  plain_route("POST", pattern,
              [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
                if (auto session = verify_signed(req, res)) handler(req, res, *session);
              });
}

// On failure the error reply is already written and nullopt is returned. The order of the checks
// decides which code a client sees: a request with both an unknown token and a bad signature gets
// INVALID_TOKEN.
std::optional<FakeSession> FakeSignalService::verify_signed(const httplib::Request& req,
                                                            httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  // "Bearer " has seven characters, so a header of that size carries no token.
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
    reply_error(res, 401, "UNAUTHORIZED");
    return std::nullopt;
  }
  std::string token = auth.substr(7);
  FakeSession session;
  {
    std::lock_guard lk(mu_);
    // Has to be asked before sessions_: a kicked token is gone from there and would otherwise be
    // reported as INVALID_TOKEN.
    if (kicked_.count(token)) {
      reply_error(res, 401, "SESSION_KICKED");
      return std::nullopt;
    }
    auto it = sessions_.find(token);
    if (it == sessions_.end()) {
      reply_error(res, 401, "INVALID_TOKEN");
      return std::nullopt;
    }
    session = it->second;
    auto u = users_.find(session.email);
    if (u == users_.end() || u->second.disabled) {
      reply_error(res, 403, "ACCOUNT_DISABLED");
      return std::nullopt;
    }
  }
  // The count has to be exactly one, so a repeated header is refused even if one of its values is
  // right.
  if (req.get_header_value_count("X-Device-Id") != 1 ||
      req.get_header_value("X-Device-Id") != session.device_id) {
    reply_error(res, 401, "DEVICE_MISMATCH");
    return std::nullopt;
  }
  std::string ts_text = req.get_header_value("X-Timestamp");
  auto ts = parse_timestamp(ts_text);
  if (!ts || req.get_header_value_count("X-Timestamp") != 1) {
    reply_error(res, 400, "BAD_TIMESTAMP");
    return std::nullopt;
  }
  int64_t skew = now_secs() - *ts;
  // The limit itself still passes, in both directions. With a limit of 60 and the clock at 1000,
  // timestamps from 940 to 1060 are accepted and 939 is refused.
  if (skew > options_.max_skew_secs || skew < -options_.max_skew_secs) {
    reply_error(res, 401, "TIMESTAMP_SKEW");
    return std::nullopt;
  }
  // Uses the timestamp text as sent, not the parsed number: "007" has to be signed as "007".
  std::string expected = fake_expected_signature(session.secret, ts_text, req.method, req.target, req.body);
  if (req.get_header_value_count("X-Signature") != 1 ||
      !crypto::constant_time_equal(req.get_header_value("X-Signature"), expected)) {
    reply_error(res, 401, "BAD_SIGNATURE");
    return std::nullopt;
  }
  // An exact comparison, so "application/json; charset=utf-8" is refused. Requests without a body
  // need no content type.
  if (!req.body.empty() && req.get_header_value("Content-Type") != "application/json") {
    reply_error(res, 415, "UNSUPPORTED_MEDIA_TYPE");
    return std::nullopt;
  }
  return session;
}

void FakeSignalService::install_builtin_routes() {
  plain_route("POST", "/api/client/login", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type") != "application/json")
      return reply_error(res, 415, "UNSUPPORTED_MEDIA_TYPE");
    // With exceptions off, bad JSON gives a discarded value that is not an object, so it ends in
    // the 400 below.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    auto text_member = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string();
    };
    if (!text_member("email") || !text_member("password") || !text_member("device_id") ||
        !text_member("device_name"))
      return reply_error(res, 400, "INVALID_REQUEST");
    std::string email = body["email"], password = body["password"], device_id = body["device_id"];
    if (!std::regex_match(device_id, device_id_pattern())) return reply_error(res, 400, "INVALID_DEVICE");
    // Held until the reply is built, because `u` points into users_ and issue_session_locked needs
    // the lock.
    std::lock_guard lk(mu_);
    auto u = users_.find(email);
    // An unknown email and a wrong password get the same answer; the state of the account is told
    // only once the password fits.
    if (u == users_.end() || !crypto::constant_time_equal(u->second.password, password))
      return reply_error(res, 401, "INVALID_CREDENTIALS");
    if (u->second.disabled) return reply_error(res, 403, "ACCOUNT_DISABLED");
    if (!u->second.email_verified) return reply_error(res, 403, "EMAIL_NOT_VERIFIED");
    FakeSession s = issue_session_locked(email, device_id);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["token"] = s.token;
    reply["secret"] = s.secret;
    reply["user"] = user_json(u->second);
    // Only reported to the client; verify_signed does not look at the age of a session.
    reply["expires_in"] = 2592000;
    reply_json(res, 200, reply);
  });

  signed_get("/api/client/me", [this](const httplib::Request&, httplib::Response& res, const FakeSession& s) {
    std::lock_guard lk(mu_);
    auto j = user_json(users_.at(s.email));
    j["plan"] = "pro";
    reply_json(res, 200, j);
  });

  signed_post("/api/client/logout",
              [this](const httplib::Request&, httplib::Response& res, const FakeSession& s) {
                std::lock_guard lk(mu_);
                // The token is not put into kicked_, so using it after logout gives INVALID_TOKEN,
                // not SESSION_KICKED.
                sessions_.erase(s.token);
                reply_json(res, 200, nlohmann::ordered_json{{"ok", true}});
              });

  // The page the browser opens; the provider's part is played by complete_ticket().
  plain_route(
      "GET", "/api/auth/(google|github)", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("mode") != "desktop" || !req.has_param("ticket") ||
            !req.has_param("device_id") || !req.has_param("device_name"))
          return reply_error(res, 400, "INVALID_REQUEST");
        const std::string ticket = req.get_param_value("ticket");
        // No lock is held here, as add_ticket and complete_ticket each take mu_. With
        // auto_complete_email set, the ticket is already done when the page is returned.
        add_ticket(ticket, req.get_param_value("device_id"));
        if (!options_.auto_complete_email.empty()) complete_ticket(ticket, options_.auto_complete_email);
        res.status = 200;
        res.set_content("<!doctype html><title>Sign in</title><p>Continue in the provider's window.</p>",
                        "text/html");
      });

  // The ticket is one path segment: route on the raw target, then decode it.
  plain_route("GET", "/api/auth/ticket/.+", [this](const httplib::Request& req, httplib::Response& res) {
    static const std::string prefix = "/api/auth/ticket/";
    // req.path is already decoded and would turn %2F into a slash. On the raw target, ticket "a/b"
    // sent as "a%2Fb" is one segment and decodes to "a/b", while a literal "a/b" gets 404.
    std::string raw_path = path_of_target(req.target);
    if (raw_path.rfind(prefix, 0) != 0) return reply_error(res, 404, "NOT_FOUND");
    std::string raw_segment = raw_path.substr(prefix.size());
    if (raw_segment.empty() || raw_segment.find('/') != std::string::npos)
      return reply_error(res, 404, "NOT_FOUND");
    // The false leaves a '+' in the ticket as it is.
    std::string ticket = httplib::detail::decode_url(raw_segment, false);
    std::lock_guard lk(mu_);
    // Noted before the lookup, so polls for unknown tickets are listed too.
    polled_tickets_.push_back(ticket);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return reply_error(res, 404, "TICKET_NOT_FOUND");
    if (req.get_param_value("device_id") != it->second.device_id)
      return reply_error(res, 400, "DEVICE_MISMATCH");
    // Pending and expired tickets stay in the map and can be polled again with the same result.
    switch (it->second.state) {
      case TicketState::Pending:
        return reply_json(res, 200, nlohmann::ordered_json{{"status", "pending"}});
      case TicketState::Expired:
        return reply_json(res, 200, nlohmann::ordered_json{{"status", "expired"}});
      case TicketState::Done: {
        // A reference into the ticket, so the reply has to be complete before the erase. The
        // session is present because complete_ticket sets it together with Done under mu_.
        const FakeSession& s = *it->second.session;
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        reply["status"] = "done";
        reply["user"] = user_json(users_.at(s.email));
        reply["token"] = s.token;
        reply["secret"] = s.secret;
        tickets_.erase(it);  // a ticket signs in once
        return reply_json(res, 200, reply);
      }
    }
  });
}

void FakeSignalService::add_user(FakeUser user) {
  std::lock_guard lk(mu_);
  // Copied first, because the move below empties `user`. A user with the same email is replaced.
  std::string email = user.email;
  users_[email] = std::move(user);
}

void FakeSignalService::set_disabled(const std::string& email, bool disabled) {
  std::lock_guard lk(mu_);
  // Throws std::out_of_range for an unknown email. Live sessions are kept, but verify_signed
  // answers them with 403 until the user is enabled again.
  users_.at(email).disabled = disabled;
}

// The caller has to hold mu_. Earlier sessions of the email move to kicked_, so their next signed
// request is told SESSION_KICKED.
FakeSession FakeSignalService::issue_session_locked(const std::string& email, const std::string& device_id) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.email == email) {
      kicked_[it->first] = email;
      // erase returns the next element, so the loop advances by itself only in the other branch.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  FakeSession s{"tok_" + random_alnum_string(32), random_alnum_string(40), device_id, email};
  sessions_[s.token] = s;
  return s;
}

FakeSession FakeSignalService::issue_session(const std::string& email, const std::string& device_id) {
  std::lock_guard lk(mu_);
  // Checked here because issue_session_locked takes the email as given.
  if (!users_.count(email)) throw std::invalid_argument("fake signal service: no user " + email);
  return issue_session_locked(email, device_id);
}

void FakeSignalService::kick(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  // An unknown token, or one kicked or logged out earlier, is left alone.
  if (it == sessions_.end()) return;
  kicked_[token] = it->second.email;
  sessions_.erase(it);
}

std::optional<FakeSession> FakeSignalService::active_session_of(const std::string& email) const {
  std::lock_guard lk(mu_);
  for (const auto& [token, s] : sessions_)
    if (s.email == email) return s;
  return std::nullopt;
}

bool FakeSignalService::is_active(const std::string& token) const {
  std::lock_guard lk(mu_);
  return sessions_.count(token) > 0;
}

void FakeSignalService::add_ticket(const std::string& ticket, const std::string& device_id) {
  std::lock_guard lk(mu_);
  // Adding a known ticket again resets it to pending and drops its session link.
  tickets_[ticket] = Ticket{TicketState::Pending, device_id, std::nullopt};
}

// Throws for an unknown ticket. Like a login, it kicks the earlier sessions of the email; the new
// one is bound to the device that opened the ticket.
void FakeSignalService::complete_ticket(const std::string& ticket, const std::string& email) {
  std::lock_guard lk(mu_);
  Ticket& t = tickets_.at(ticket);
  t.session = issue_session_locked(email, t.device_id);
  t.state = TicketState::Done;
}

void FakeSignalService::expire_ticket(const std::string& ticket) {
  std::lock_guard lk(mu_);
  tickets_.at(ticket).state = TicketState::Expired;
}

// Gives nullopt for an unknown ticket and also for one already used, as the poll that delivers the
// session erases it.
std::optional<TicketState> FakeSignalService::ticket_state(const std::string& ticket) const {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::string> FakeSignalService::polled_tickets() const {
  std::lock_guard lk(mu_);
  return polled_tickets_;
}

void FakeSignalService::script(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  // Appended, so several scripts for one key are used in the order they were added. The path has
  // to be in decoded form and without a query, as pre_handle compares it with req.path.
  scripts_.emplace_back(method + " " + path, std::move(reply));
}

void FakeSignalService::clear_scripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

// Returns a copy, so a test can go through it while further requests arrive.
std::vector<RecordedRequest> FakeSignalService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Needs the whole decoded path to be equal; the query plays no part.
std::vector<RecordedRequest> FakeSignalService::requests_to(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

// Searches the raw target, so it also finds text in the query, in its encoded form.
std::vector<std::string> FakeSignalService::targets_matching(const std::string& part) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    if (r.target.find(part) != std::string::npos) out.push_back(r.target);
  return out;
}

void FakeSignalService::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

}  // namespace corvane::peers
