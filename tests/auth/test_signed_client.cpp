/*
 * Drives the signed client against a loopback service that verifies signatures, and checks what is
 * sent, how replies become errors and which replies end the stored session. A fixture test starts
 * with the service running and the settings naming its address; it then stores a session, sends
 * requests and looks at the requests the service recorded, the session file and the events the app
 * received. Scripted replies take the place of the service's own answers where a test needs an
 * exact status and body. The later tests rewrite the settings to aim the same client at a proxy, a
 * redirecting server or an endless reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "auth_fixture.hpp"
#include "services/auth/signed_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/tinyproxy.hpp"
#include "utils/log.hpp"

namespace corvane::auth_test {
namespace {

using peers::FakeSignalService;
using peers::ScriptedReply;

// Echo routes, added the way the data sync adds its pages.
void install_echo_routes(FakeSignalService& svc) {
  // Returns the target and body as the service received them, so a test can see that the query
  // string and the signed bytes arrived unchanged.
  auto echo = [](const httplib::Request& req, httplib::Response& res, const peers::FakeSession& s) {
    FakeSignalService::reply_json(res, 200, {{"target", req.target}, {"body", req.body}, {"email", s.email}});
  };
  svc.signed_get("/api/client/echo", echo);
  svc.signed_post("/api/client/echo", echo);
}

// Gives each test its own service, with the echo routes passed to its constructor, so they are in
// place before the settings name its address. Tests that need another server call write_settings
// again, and the next request follows the new address.
class SignedClientTest : public AuthTest {
 protected:
  void SetUp() override {
    service_ = std::make_unique<FakeSignalService>(
        std::vector<FakeSignalService::RouteInstaller>{install_echo_routes});
    service_->add_user(ann());
    write_settings(service_->base_url());
  }

  // Returns the error so that callers can compare code and message in one expression. When nothing
  // is thrown it records a failure and returns an empty error; ADD_FAILURE is used because FAIL
  // returns without a value and can't stand in a function that has a result.
  AppError signed_error(std::string_view path = "/api/client/me") {
    try {
      signed_request_json(app_, path);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for " << path;
    return {};
  }
};

TEST(SignRequest, KnownAnswers) {
  // Fixed answers pin the signature format itself, which a check against the client's own function
  // could not do. The second case shows that the query string is part of the signed path and that
  // the body is signed too.
  EXPECT_EQ(sign_request("s3cr3t", 1700000000, "GET", "/api/client/me", ""),
            "09452ce7dda3c1c5fadee2e91b3298c6e9e7f5b200b22cb953cb980bf69a4e99");
  EXPECT_EQ(sign_request("s3cr3t", 1700000000, "POST", "/api/client/x?p=1", "{\"a\":1}"),
            "665ef025b475599b02c1b55a15a1233be9a15ba2c7f9c9cb16b44bf5af5e5bfb");
}

TEST(ApiErrorBody, OnlyAnObjectWithAStringErrorHoldsACode) {
  // An empty string is still a code here, distinct from no code at all; turning it into "unknown"
  // is left to the caller. White space around the object is accepted, but a repeated "error" key
  // rejects the whole body, since it would be unclear which value counts.
  struct Case {
    std::string body;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"error":"SESSION_KICKED"})", "SESSION_KICKED"},
      {" \n{\"error\":\"X\",\"detail\":{\"a\":1}}\t", "X"},
      {R"({"error":""})", ""},
      {R"({"error":5})", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {R"(["SESSION_KICKED"])", std::nullopt},
      {R"({"error":"A","error":"B"})", std::nullopt},
      {"<html>bad gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_api_error_code(c.body), c.code) << c.body;
}

TEST_F(SignedClientTest, BaseUrlIsTrimmedOrFallsBackToTheDefault) {
  // White space goes first, including the non-ASCII U+00A0 (C2 A0) and U+3000 (E3 80 80), then the
  // trailing slashes. So "  //  " becomes "//", then nothing, and an empty result means the
  // default, just like a missing setting.
  struct Case {
    std::optional<std::string> setting;
    std::string expected;
  } cases[] = {
      {" \t http://127.0.0.1:9/base// \n", "http://127.0.0.1:9/base"},
      {"\xC2\xA0http://h.example\xE3\x80\x80", "http://h.example"},
      {"  //  ", default_api_base()},
      {"", default_api_base()},
      {std::nullopt, default_api_base()},
  };
  for (const auto& c : cases) {
    write_settings(c.setting);
    EXPECT_EQ(resolve_api_base(), c.expected);
  }
  // A settings file that can't be parsed counts as having no setting; resolving the base address
  // must not throw.
  std::ofstream(data_.app_dir() / "settings.json") << "{ not json";
  EXPECT_EQ(resolve_api_base(), default_api_base());
  EXPECT_EQ(default_api_base().rfind("https://", 0), 0u);
  // Request paths begin with a slash, so a base ending in one would double it.
  EXPECT_NE(default_api_base().back(), '/');
}

TEST_F(SignedClientTest, WithoutASessionNothingIsSent) {
  EXPECT_EQ(signed_error(), AppError("NOT_LOGGED_IN", "未登录"));
  // The missing session is noticed before any request goes out, not reported by the service.
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SignedClientTest, SignedRequestsCarryHeadersTheServiceVerifies) {
  peers::FakeSession s = store_signed_in_session();
  json::Value me = signed_request_json(app_, "/api/client/me");
  EXPECT_EQ(me["id"], 42);
  EXPECT_EQ(me["email"], kEmail);

  // The query must reach the service exactly as written, because it is covered by the signature:
  // reordering or re-encoding it after signing would make verification fail.
  json::Value echo = signed_get_json(app_, "/api/client/echo?page=2&page_size=500&since=1700000000");
  EXPECT_EQ(echo["target"], "/api/client/echo?page=2&page_size=500&since=1700000000");

  auto reqs = service().requests_to("/api/client/me");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer " + s.token);
  EXPECT_EQ(r.header("X-Device-Id"), compute_device_id());
  // The signature depends on the second in which the request was sent, so the timestamp is taken
  // from the recorded header. The expected value is then computed twice, by the fake service's own
  // code and by sign_request, which must agree.
  std::string ts = r.header("X-Timestamp").value_or("");
  EXPECT_EQ(r.header("X-Signature"),
            peers::fake_expected_signature(s.secret, ts, "GET", "/api/client/me", ""));
  EXPECT_EQ(r.header("X-Signature"), sign_request(s.secret, std::stoll(ts), "GET", "/api/client/me", ""));
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  EXPECT_EQ(r.header("User-Agent"), std::string(kServiceUserAgent));
  EXPECT_EQ(kServiceUserAgent.size(), 111u);
}

TEST_F(SignedClientTest, PostsSignTheirBodyAndAnEmptyBodySendsNoContentType) {
  store_signed_in_session();
  AuthSession session = *load_auth_session();
  HttpResponse with_body = send_signed_request(session, "POST", "/api/client/echo", R"({"a":1})");
  EXPECT_EQ(with_body.status, 200) << with_body.body;
  // A 200 here means that the signature over an empty body verified as well; the missing
  // Content-Type is checked from the recorded request below.
  HttpResponse empty = send_signed_request(session, "POST", "/api/client/echo", "");
  EXPECT_EQ(empty.status, 200) << empty.body;
  auto reqs = service().requests_to("/api/client/echo");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].header("Content-Type"), std::nullopt);
}

TEST_F(SignedClientTest, RequestsInOneSecondCarryTheSameSignature) {
  store_signed_in_session();
  // The manual clock stands still, so both requests carry the same timestamp. It starts at the
  // real time because the service refuses timestamps that are too far off. Both calls succeed, so
  // a repeated signature is accepted.
  rt::ManualClock clock(rt::system_clock().now_ms());
  signed_request_json(app_, "/api/client/me", clock);
  signed_request_json(app_, "/api/client/me", clock);
  auto reqs = service().requests_to("/api/client/me");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("X-Signature"), reqs[1].header("X-Signature"));
}

TEST_F(SignedClientTest, OtherMethodsAreRefusedAfterTheClientIsTaken) {
  store_signed_in_session();
  try {
    // Method names are matched with their case, so "get" is not "GET". If no error comes, FAIL
    // leaves the test at once and the check on recorded requests is not reached.
    send_signed_request(*load_auth_session(), "get", "/api/client/me");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e, AppError("INVALID_METHOD", "不支持的方法: get"));
  }
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SignedClientTest, ErrorRepliesThatKeepTheSessionMapToTheirErrors) {
  store_signed_in_session();
  log::ScopedCapture capture;
  // Only TIMESTAMP_SKEW keeps its own code among the failing statuses here. Any other code is put
  // into the HTTP_ERROR message, and a body without a usable code gives "unknown". The match is
  // exact: lower-case session_kicked does not end the session, nor does the same word inside an
  // array. A 200 whose body is not JSON is a JSON_ERROR.
  struct Case {
    int status;
    std::string body;
    AppError expected;
  } cases[] = {
      {401, R"({"error":"TIMESTAMP_SKEW"})", {"TIMESTAMP_SKEW", "本机系统时间不准确，请校准后重试"}},
      {502, "<html><body>Bad gateway</body></html>", {"HTTP_ERROR", "HTTP 502: unknown"}},
      {400, R"({"error":""})", {"HTTP_ERROR", "HTTP 400: unknown"}},
      {403, R"({"error":"QUOTA_EXCEEDED","detail":"x"})", {"HTTP_ERROR", "HTTP 403: QUOTA_EXCEEDED"}},
      {401, R"({"error":"session_kicked"})", {"HTTP_ERROR", "HTTP 401: session_kicked"}},
      {401, "", {"HTTP_ERROR", "HTTP 401: unknown"}},
      {401, R"(["SESSION_KICKED"])", {"HTTP_ERROR", "HTTP 401: unknown"}},
      {200, "", {"JSON_ERROR", "error decoding response body"}},
      {200, "{\"a\":", {"JSON_ERROR", "error decoding response body"}},
  };
  for (const auto& c : cases) {
    service().script("GET", "/api/client/me", ScriptedReply{c.status, c.body, "application/json", 1});
    EXPECT_EQ(signed_error(), c.expected) << c.status << " " << c.body;
    EXPECT_TRUE(auth_file_exists());
  }
  // None of the replies above may tell the user that the session ended, so there is neither an
  // event nor a log record.
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(capture.sink().records().empty());

  // Error codes are looked for only in failing replies: with status 200 the same body is plain
  // data and the session stays.
  service().script("GET", "/api/client/me",
                   ScriptedReply{200, R"({"error":"SESSION_KICKED"})", "application/json", 1});
  EXPECT_EQ(signed_request_json(app_, "/api/client/me")["error"], "SESSION_KICKED");
  EXPECT_TRUE(auth_file_exists());
}

TEST_F(SignedClientTest, RepliesThatEndTheSessionClearItAndAnnounceIt) {
  // The code decides, not the status: SESSION_KICKED ends the session even with a 500, while the
  // 403 with QUOTA_EXCEEDED in the test above left it alone.
  struct Case {
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {401, "BAD_SIGNATURE", "登录状态已失效，请重新登录"},
      {500, "SESSION_KICKED", "账号已在其他设备登录，本机已被强制下线"},
      {403, "ACCOUNT_DISABLED", "账号已被禁用"},
  };
  for (const auto& c : cases) {
    // Each round needs a new sign-in because the one before cleared the session, and an empty
    // event list so that the count of one belongs to this round.
    app_.clear_events();
    store_signed_in_session();
    log::ScopedCapture capture;
    service().script("GET", "/api/client/me",
                     ScriptedReply{c.status, R"({"error":")" + c.code + R"("})", "application/json", 1});
    EXPECT_EQ(signed_error(), AppError(c.code, c.message));
    EXPECT_FALSE(auth_file_exists());
    auto events = app_.events_named("auth-kicked");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, c.code);
    EXPECT_TRUE(capture.sink().contains(
        log::Level::Warn, "auth session invalidated by server (" + c.code + "), clearing local session"));
    // With the session gone, the next call fails locally.
    EXPECT_EQ(signed_error(), AppError("NOT_LOGGED_IN", "未登录"));
  }
}

TEST_F(SignedClientTest, ASignInElsewhereKicksThisSession) {
  store_signed_in_session();
  EXPECT_NO_THROW(signed_request_json(app_, "/api/client/me"));
  service().issue_session(kEmail, "corvane-" + std::string(64, '0'));  // the same user on another machine
  EXPECT_EQ(signed_error().code, "SESSION_KICKED");
  EXPECT_FALSE(auth_file_exists());
  EXPECT_TRUE(app_.wait_for_event("auth-kicked"));
  // The number of requests must not grow with the next call, which proves that the refusal came
  // from the client and not from the service.
  std::size_t sent = service().requests().size();
  EXPECT_EQ(signed_error(), AppError("NOT_LOGGED_IN", "未登录"));
  EXPECT_EQ(service().requests().size(), sent);
}

TEST_F(SignedClientTest, TheServiceChecksSecretClockAndAccount) {
  peers::FakeSession s = store_signed_in_session();
  AuthSession stored = *load_auth_session();

  // A clock ten minutes behind: refused, the session stays.
  rt::ManualClock behind(rt::system_clock().now_ms() - 600'000);
  try {
    signed_request_json(app_, "/api/client/me", behind);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "TIMESTAMP_SKEW");
  }
  EXPECT_TRUE(auth_file_exists());
  EXPECT_TRUE(app_.events().empty());

  // A wrong secret: the signature does not verify and the session ends.
  stored.secret = "not-the-secret";
  // The session was loaded before this change, so token and device still match and the secret is
  // the only thing wrong.
  save_auth_session(stored);
  EXPECT_EQ(signed_error().code, "BAD_SIGNATURE");
  EXPECT_FALSE(auth_file_exists());

  // A disabled account.
  store_signed_in_session();
  // The account is disabled after signing in again, since the bad signature had cleared the
  // session and a request without one would never reach the service.
  service().set_disabled(kEmail, true);
  EXPECT_EQ(signed_error().code, "ACCOUNT_DISABLED");
  EXPECT_FALSE(auth_file_exists());
  // One event for the bad signature and one for the disabled account; the clock error added none.
  EXPECT_EQ(app_.events_named("auth-kicked").size(), 2u);
  (void)s;
}

// A rejection that arrives after the user signed in again concerns the old session only.
TEST_F(SignedClientTest, ALateRejectionOfAnOlderSessionKeepsTheNewSignIn) {
  store_signed_in_session();
  std::string newer_token;
  ScriptedReply kicked{401, R"({"error":"SESSION_KICKED"})", "application/json", 1};
  // The hook runs after the request has left with the old token and before its reply is sent. When
  // the rejection arrives, the stored token is no longer the one that was rejected, and clearing
  // the session then would sign the user out of the new one.
  kicked.before = [&] {
    // While the request is under way the user signs in again.
    peers::FakeSession fresh = service().issue_session(kEmail, compute_device_id());
    newer_token = fresh.token;
    create_auth_session(fresh.token, fresh.secret, ann_user());
  };
  service().script("GET", "/api/client/me", kicked);
  // The caller still gets the error for its own request; only the clearing and the event are held
  // back.
  EXPECT_EQ(signed_error().code, "SESSION_KICKED");
  auto kept = load_auth_session();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, newer_token);
  EXPECT_TRUE(app_.events_named("auth-kicked").empty());
  EXPECT_NO_THROW(signed_request_json(app_, "/api/client/me"));
}

TEST_F(SignedClientTest, AnUnreachableServiceIsANetworkError) {
  store_signed_in_session();
  // Nothing listens on this port, so the connection fails before there is any reply to judge, and
  // the session must survive.
  write_settings("http://127.0.0.1:" + std::to_string(support::unused_loopback_port()));
  AppError e = signed_error();
  EXPECT_EQ(e.code, "NETWORK_ERROR");
  EXPECT_EQ(e.message.rfind("error sending request", 0), 0u) << e.message;
  // The three bytes are the UTF-8 form of the arrow U+2192, which separates the general message
  // from its causes. The causes depend on the system, so their text is not compared.
  EXPECT_NE(e.message.find(" \xE2\x86\x92 "), std::string::npos) << "causes follow the arrow: " << e.message;
  EXPECT_TRUE(auth_file_exists());
}

TEST_F(SignedClientTest, TheClientIsSharedUntilTheProxyPairChanges) {
  // Equality of the two results shows that the same client is reused, not just one with equal
  // options.
  auto a = shared_http_client();
  EXPECT_EQ(a, shared_http_client());
  EXPECT_EQ(a->options().proxy, std::nullopt);
  EXPECT_EQ(a->options().timeout, std::chrono::milliseconds(30000));

  write_settings(service().base_url(), true, 18231);
  auto b = shared_http_client();
  EXPECT_NE(a, b);
  EXPECT_EQ(b->options().proxy, "http://127.0.0.1:18231");
  EXPECT_EQ(b, shared_http_client());

  // The port stays at 18231 and only the switch changes. That is enough for a new client, and a
  // port without the switch gives no proxy.
  write_settings(service().base_url(), false, 18231);
  auto c = shared_http_client();
  EXPECT_NE(b, c);
  EXPECT_EQ(c->options().proxy, std::nullopt);
  EXPECT_EQ(a->options().user_agent, kServiceUserAgent) << "an earlier client stays usable";
}

TEST_F(SignedClientTest, RequestsGoThroughTheConfiguredLoopbackProxy) {
  auto proxy = support::Tinyproxy::start();
  if (!proxy) GTEST_SKIP() << "tinyproxy is not installed";
  store_signed_in_session();

  write_settings(service().base_url(), true, static_cast<uint16_t>(proxy->port()));
  support::ScopedEnv env;
  // In programs that honour these variables "*" exempts every host, so the request would go direct
  // and the Via check below would fail.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, "*");  // must not exempt anything
  EXPECT_EQ(signed_request_json(app_, "/api/client/me")["email"], kEmail);
  auto via_proxy = service().requests_to("/api/client/me");
  ASSERT_EQ(via_proxy.size(), 1u);
  // The proxy adds the Via header on the way, so its presence in the recorded request proves the
  // route taken.
  EXPECT_NE(via_proxy[0].header("Via").value_or("").find("tinyproxy"), std::string::npos);

  write_settings(service().base_url(), false, static_cast<uint16_t>(proxy->port()));
  EXPECT_NO_THROW(signed_request_json(app_, "/api/client/me"));
  auto direct = service().requests_to("/api/client/me");
  // The service keeps its earlier records, so the direct request is the second entry.
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[1].header("Via"), std::nullopt);
}

TEST_F(SignedClientTest, ProxyEnvironmentVariablesAreIgnored) {
  store_signed_in_session();
  // A client that obeyed one of the variables set below would try this unused port and fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(support::unused_loopback_port());
  support::ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, dead);
  // The shared client is kept until the proxy pair changes, so one built before the variables were
  // set could hide a fault. Switching the proxy on and then off again forces new clients while the
  // variables are in place.
  write_settings(service().base_url(), true, 1);  // force a client built while the variables are set
  (void)shared_http_client();
  write_settings(service().base_url());
  EXPECT_EQ(signed_request_json(app_, "/api/client/me")["email"], kEmail);
  auto reqs = service().requests_to("/api/client/me");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Via"), std::nullopt);
}

}  // namespace
}  // namespace corvane::auth_test

namespace corvane::auth_test {
namespace {

// Routes added straight to the server (as another fake's routes are) behind the signature checks.
TEST_F(SignedClientTest, RoutesOfOtherFakesCanBePutBehindTheSignatureChecks) {
  auto svc = std::make_unique<FakeSignalService>(
      std::vector<FakeSignalService::RouteInstaller>{[](FakeSignalService& s) {
        s.server().Get("/api/client/sync/(.+)", [](const httplib::Request& req, httplib::Response& res) {
          FakeSignalService::reply_json(res, 200,
                                        {{"table", req.matches[1].str()}, {"rows", nlohmann::json::array()}});
        });
        // Routes added straight to the server have no checks of their own; this call puts every
        // path under the prefix behind them.
        s.require_signature("/api/client/sync/");
      }});
  svc->add_user(ann());
  write_settings(svc->base_url());
  peers::FakeSession s = svc->issue_session(kEmail, compute_device_id());
  create_auth_session(s.token, s.secret, ann_user());

  EXPECT_EQ(signed_get_json(app_, "/api/client/sync/coin_runs?since=0&limit=500")["table"], "coin_runs");

  // This client adds no session headers, so the same route must answer 401 instead of handing out
  // its rows.
  HttpClient plain;
  HttpResponse unsigned_reply =
      plain.request(HttpRequest::get(svc->base_url() + "/api/client/sync/coin_runs"));
  EXPECT_EQ(unsigned_reply.status, 401);
  EXPECT_EQ(parse_api_error_code(unsigned_reply.body), "UNAUTHORIZED");
  EXPECT_EQ(svc->requests_to("/api/client/sync/coin_runs").size(), 1u) << "the refused request is recorded";
}

TEST_F(SignedClientTest, AHostileServiceCannotRedirectSecretsToAnotherHost) {
  support::RecordingHost other_host("127.0.0.2");  // 127.0.0.2 is a loopback address of another host
  support::RecordingHost other_port("127.0.0.1");
  // The redirect handler runs on the server's threads while the test changes status and target, so
  // both are read and written under this mutex. All three are declared before the server, whose
  // handlers hold references to them, and so outlive it.
  std::mutex mu;
  int status = 0;
  std::string target;
  // The configured service answers every request with a redirect to the same path elsewhere.
  support::LoopbackHttpServer hostile([&](httplib::Server& s) {
    auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.set_redirect(target + req.target, status);
    };
    s.Get(".*", redirect);
    s.Post(".*", redirect);
  });
  store_signed_in_session();
  write_settings(hostile.base_url());

  struct Case {
    int status;
    std::string to;
  } cases[] = {
      {307, other_host.server.base_url()},
      {302, other_host.server.base_url()},
      {301, other_host.server.base_url()},
      {307, other_port.server.base_url()},
  };
  for (const auto& c : cases) {
    {
      // The block releases the lock before the calls below; the handler takes the same mutex and
      // would otherwise wait for the test while the test waits for its reply.
      std::lock_guard lk(mu);
      status = c.status;
      target = c.to;
    }
    // The login carries the password in its body and the validation carries the session's token
    // and signature, so both kinds of secret are tried against each redirect.
    struct Call {
      std::string command;
      nlohmann::json args;
      std::string path;
    } calls[] = {
        {"auth_login", {{"email", kEmail}, {"password", kPassword}}, "/api/client/login"},
        {"auth_validate", nlohmann::json::object(), "/api/client/me"},
    };
    for (const auto& call_case : calls) {
      CallOutcome out = call(app_, call_case.command, call_case.args);
      EXPECT_FALSE(out.resolved);
      EXPECT_EQ(out.value["code"], "NETWORK_ERROR") << out.value.dump();
      const std::string message = out.value["message"];
      EXPECT_NE(message.find("redirect to " + c.to + call_case.path + " refused"), std::string::npos)
          << message;
    }
    EXPECT_TRUE(auth_file_exists());  // a foreign host's answer never ends the session
  }
  // Counting at the receiving side proves that nothing was sent there, which the error message
  // alone would not.
  EXPECT_EQ(other_host.requests, 0);
  EXPECT_EQ(other_port.requests, 0);
  EXPECT_TRUE(app_.events().empty());
}

// The peak resident memory of this process since the last reset, and a reset of it.
uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel writes the line as a number of kB after the six characters "VmHWM:". stoull skips
  // the blanks and stops at the unit, so 2048 kB gives 2048 * 1024 = 2097152 bytes. Without such a
  // line the result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
// On Linux, writing 5 to clear_refs resets the peak resident size. The flush makes a refused write
// show up in good(); otherwise it would still sit in the buffer when the state is read.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

TEST_F(SignedClientTest, AnEndlessReplyFailsAtTheLimitWithBoundedMemory) {
  constexpr uint64_t kLimit = 8 << 20;
  set_service_body_limit(kLimit);
  // The limit outlives this test, so the guard sets it back to 0 on every way out, including the
  // skip below.
  struct Reset {
    ~Reset() { set_service_body_limit(0); }
  } reset;
  const std::string piece(256 * 1024, ' ');
  std::atomic<uint64_t> sent{0};
  // A reply of 4 GiB of white space before a JSON value, sent in chunks as fast as it is read.
  support::LoopbackHttpServer endless([&](httplib::Server& s) {
    s.Get("/api/client/me", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
        // 4 GiB is 16384 pieces of 256 KiB. White space before a value is valid JSON, so only the
        // size limit can end the read early.
        if (offset >= (uint64_t{4} << 30)) {
          sink.write("{}", 2);
          sink.done();
          return true;
        }
        // Counted before the write, so the total may include a piece that never went out, but it
        // never falls short of what was sent.
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      });
    });
  });
  store_signed_in_session();
  write_settings(endless.base_url());

  // Reset only after the set-up, just before the call: an older, higher peak would hide the growth
  // and make the bound below meaningless.
  if (!reset_peak_rss()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const uint64_t before = peak_rss_bytes();
  CallOutcome out = call(app_, "auth_validate");
  const uint64_t growth = peak_rss_bytes() - before;
  EXPECT_FALSE(out.resolved);
  EXPECT_EQ(out.value,
            error_value("NETWORK_ERROR",
                        "error decoding response body → the response body is larger than the limit of "
                        "8388608 bytes (8 MiB)"));
  // The body grows by doubling (so up to twice the limit at once); AddressSanitizer also keeps the
  // blocks freed on the way.
#ifdef __SANITIZE_ADDRESS__
  constexpr uint64_t kBound = 4 * kLimit + (uint64_t{128} << 20);
#else
  // For the limit of 8 MiB this allows 16 + 64 = 80 MiB, and the sanitizer branch above 32 + 128 =
  // 160 MiB; both are far below the 4 GiB on offer.
  constexpr uint64_t kBound = 2 * kLimit + (uint64_t{64} << 20);
#endif
  EXPECT_LT(growth, kBound) << "peak grew by " << growth << " bytes";
  EXPECT_LT(sent.load(), uint64_t{1} << 30);  // the sender stopped long before the end
  EXPECT_TRUE(auth_file_exists());
  std::cout << "peak resident growth " << (growth >> 20) << " MiB for a limit of " << (kLimit >> 20)
            << " MiB\n";
}

}  // namespace
}  // namespace corvane::auth_test
