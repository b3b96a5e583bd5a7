/*
 * Calls the auth commands through their command table, as the front end does, against a fake
 * service on loopback. A test arranges the service, by scripting a reply or by changing its
 * accounts, sessions and tickets, then calls a command and compares the answer with auth.json, the
 * requests the service received and the events the app emitted. Scripted replies pin how a status
 * and body become an error code and message; the other calls run through the fake's own session
 * and ticket handling. The sync after a sign-in goes through one global runner, so a test installs
 * its own before the login and the fixture clears it afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "auth_fixture.hpp"
#include "services/auth/auth_service.hpp"
#include "services/auth/signed_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/test_support.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"

namespace corvane::auth_test {
namespace {

using peers::ScriptedReply;

// Labels the body application/json whatever it holds, so the HTML and empty bodies used below
// differ from good answers in their content and status alone.
ScriptedReply reply(int status, std::string body) {
  return ScriptedReply{status, std::move(body), "application/json", 1};
}

// Counts the post-sign-in sync passes.
class SyncProbe {
 public:
  // The runner is a single global slot, so a second probe would replace the first. The callback
  // holds this and may be called on another thread than the test's, hence the lock around the
  // count.
  SyncProbe() {
    set_initial_sync_runner([this](AppHandle&) {
      std::lock_guard lk(mu_);
      ++runs_;
      cv_.notify_all();
    });
  }
  // Empties the slot before mu_ and cv_ are destroyed, because a later sync would otherwise call
  // into a dead object.
  ~SyncProbe() { set_initial_sync_runner(nullptr); }
  // Checks the count before it sleeps, so a run that has already happened is not missed. Returns
  // false when fewer than n runs have been counted after ten seconds.
  bool wait_for(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return runs_ >= n; });
  }
  // A snapshot that does not wait: a test that expects a run calls wait_for first.
  int runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

// Both helpers hand back the outcome unchecked, so refusals and successes can be compared alike.
class AuthCommandsTest : public AuthTest {
 protected:
  CallOutcome login(const std::string& email, const std::string& password) {
    return call(app_, "auth_login", {{"email", email}, {"password", password}});
  }
  CallOutcome poll(const std::string& ticket) { return call(app_, "auth_oauth_poll", {{"ticket", ticket}}); }
};

TEST_F(AuthCommandsTest, LoginStoresAProtectedSessionAndStartsTheSync) {
  SyncProbe sync;
  // Holds the real time from just before the login. The command is not given this clock, so its
  // own time stamp may be slightly later, which is why the comparison below allows five seconds.
  rt::ManualClock now(rt::system_clock().now_ms());
  // The blanks and the tab around the address must be gone in the request: the body compared below
  // holds plain kEmail.
  CallOutcome out = login("  " + kEmail + "\t", kPassword);
  ASSERT_TRUE(out.resolved) << out.value.dump();

  auto session = load_auth_session();
  ASSERT_TRUE(session);
  auto active = service().active_session_of(kEmail);
  ASSERT_TRUE(active);
  EXPECT_EQ(session->token, active->token);
  EXPECT_EQ(session->secret, active->secret);
  EXPECT_EQ(session->device_id, compute_device_id());
  EXPECT_EQ(session->user, ann_user());
  std::string text = auth_file_text();
  EXPECT_EQ(text.find(active->token), std::string::npos) << "token stored protected";
  EXPECT_EQ(text.find(active->secret), std::string::npos) << "secret stored protected";

  // The answer carries the device, the user and the sign-in time, but neither token nor secret, so
  // the credentials do not reach the front end.
  EXPECT_EQ(out.value, json::to_value(AuthSessionView{compute_device_id(), compute_device_name(), ann_user(),
                                                      session->logged_in_at}));
  EXPECT_LE(std::abs(session->logged_in_at - now.now_secs()), 5);

  auto sent = service().requests_to("/api/client/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, json::dump(json::to_value(
                              LoginRequest{kEmail, kPassword, compute_device_id(), compute_device_name()})));
  // The comparison above uses the program's own serializer, so a renamed or reordered member would
  // change both sides; this literal text pins them. rfind starting at position 0 can match only at
  // the beginning, so a result of 0 means the body has this prefix.
  EXPECT_EQ(
      sent[0].body.rfind("{\"email\":\"ann@example.com\",\"password\":\"correct horse\",\"device_id\":", 0),
      0u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // No session exists before the login, so the request has nothing to be signed with and must go
  // out without the signing headers.
  for (const char* h : {"Authorization", "X-Device-Id", "X-Timestamp", "X-Signature"})
    EXPECT_EQ(sent[0].header(h), std::nullopt) << h;

  // The command may answer before the sync has run, so the test waits for it instead of reading
  // the count at once.
  EXPECT_TRUE(sync.wait_for(1));
  // The stored session signs the next requests.
  EXPECT_TRUE(call(app_, "auth_validate").resolved);
}

TEST_F(AuthCommandsTest, LoginRefusesBlankInputWithoutSendingAnything) {
  // The third address is U+3000, the ideographic space, in UTF-8 followed by a tab: blank covers
  // Unicode white space and not just ASCII.
  struct Case {
    std::string email, password;
  } cases[] = {{"   ", "pw"}, {kEmail, ""}, {"\xE3\x80\x80\t", "pw"}, {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(login(c.email, c.password).value, error_value("INVALID_INPUT", "邮箱和密码不能为空"))
        << c.email;
  // Has to stand before the next login, which does reach the service.
  EXPECT_TRUE(service().requests().empty());

  // A password of one space is a password, sent as it is.
  EXPECT_EQ(login(kEmail, " ").value, error_value("INVALID_CREDENTIALS", "邮箱或密码错误"));
  // The blank cases sent nothing, so the first recorded login is the one with the single space.
  // The address is trimmed, but the password must not be.
  EXPECT_EQ(nlohmann::json::parse(service().requests_to("/api/client/login").at(0).body)["password"], " ");
}

TEST_F(AuthCommandsTest, RefusedSignInsMapToTheirMessagesAndTouchNothing) {
  SyncProbe sync;
  // An earlier session is stored first, so the comparison inside the loop shows that a refused
  // login leaves the file as it was, byte for byte.
  store_signed_in_session();
  std::string before = auth_file_text();
  // The service's code is passed on even when it has no message of its own here: SESSION_KICKED
  // keeps its code but gets the general text. Codes are compared with their case, so rate_limited
  // misses the message of RATE_LIMITED. An error body without a usable code becomes LOGIN_FAILED,
  // and a 200 whose body is not a full session, such as the one lacking the secret, becomes
  // JSON_ERROR.
  struct Case {
    int status;
    std::string body;
    std::string code, message;
  } cases[] = {
      {401, R"({"error":"INVALID_CREDENTIALS"})", "INVALID_CREDENTIALS", "邮箱或密码错误"},
      {429, R"({"error":"RATE_LIMITED"})", "RATE_LIMITED", "请求过于频繁，请稍后再试"},
      {403, R"({"error":"ACCOUNT_DISABLED"})", "ACCOUNT_DISABLED", "账号已被禁用"},
      {403, R"({"error":"EMAIL_NOT_VERIFIED"})", "EMAIL_NOT_VERIFIED", "邮箱未验证，请先完成邮箱验证"},
      {401, R"({"error":"SESSION_KICKED"})", "SESSION_KICKED", "登录失败"},
      {429, R"({"error":"rate_limited"})", "rate_limited", "登录失败"},
      {500, "<html>oops</html>", "LOGIN_FAILED", "登录失败"},
      {400, R"({"message":"no code"})", "LOGIN_FAILED", "登录失败"},
      {200, R"({"token":"t","user":{"id":1,"email":"e"}})", "JSON_ERROR", "error decoding response body"},
      {200, R"([])", "JSON_ERROR", "error decoding response body"},
  };
  for (const auto& c : cases) {
    service().script("POST", "/api/client/login", reply(c.status, c.body));
    EXPECT_EQ(login(kEmail, kPassword).value, error_value(c.code, c.message)) << c.status << " " << c.body;
    EXPECT_EQ(auth_file_text(), before);
  }
  // SESSION_KICKED in reply to a login must not raise the auth-kicked event, which belongs to a
  // stored session that was ended.
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(sync.runs(), 0);
}

// Repeats the main refusals without scripts, so the codes come from the fake's own account checks.
TEST_F(AuthCommandsTest, TheServiceRefusesWrongPasswordsAndBlockedAccounts) {
  EXPECT_EQ(login(kEmail, "wrong").value, error_value("INVALID_CREDENTIALS", "邮箱或密码错误"));
  service().set_disabled(kEmail, true);
  EXPECT_EQ(login(kEmail, kPassword).value, error_value("ACCOUNT_DISABLED", "账号已被禁用"));
  // Ann stays disabled from here on, so the unverified case needs another account. Bob is a copy
  // with the same password, which leaves the unverified address as the reason for his refusal.
  peers::FakeUser bob = ann();
  bob.email = "bob@example.com";
  bob.email_verified = false;
  service().add_user(bob);
  EXPECT_EQ(login(bob.email, kPassword).value,
            error_value("EMAIL_NOT_VERIFIED", "邮箱未验证，请先完成邮箱验证"));
  EXPECT_FALSE(auth_file_exists());
}

TEST_F(AuthCommandsTest, LoginWhileTheServiceIsUnreachableIsANetworkError) {
  // The address is taken from settings.json when a command runs, so rewriting the file after SetUp
  // is enough to send the next login to a port where nothing listens.
  write_settings("http://127.0.0.1:" + std::to_string(support::unused_loopback_port()));
  CallOutcome out = login(kEmail, kPassword);
  EXPECT_EQ(out.value["code"], "NETWORK_ERROR");
  EXPECT_FALSE(auth_file_exists());
}

TEST_F(AuthCommandsTest, WithUnreadableSettingsTheDefaultServiceIsRefusedInLoopbackOnlyMode) {
  // Keeps the test off the network: the built-in address is not a loopback one, and with this
  // variable set the client refuses it instead of connecting.
  support::ScopedEnv env("CORVANE_LOOPBACK_ONLY", "1");
  // Settings that cannot be parsed do not stop the login. The address falls back to
  // CORVANE_DEFAULT_API_BASE, which the error message names, and the fake sees no request.
  write_file(app_data_dir() / "settings.json", "{broken");
  CallOutcome out = login(kEmail, kPassword);
  EXPECT_EQ(out.value["code"], "NETWORK_ERROR");
  const std::string message = out.value["message"];
  EXPECT_NE(message.find("is not a loopback address"), std::string::npos) << message;
  EXPECT_NE(message.find(CORVANE_DEFAULT_API_BASE), std::string::npos) << message;
  EXPECT_TRUE(service().requests().empty());
  EXPECT_FALSE(auth_file_exists());
}

TEST_F(AuthCommandsTest, AFailedSyncAfterSignInIsLoggedAndKeepsTheSession) {
  log::ScopedCapture capture;
  // Allows for a single run: a second set_value would throw std::future_error, and the logged text
  // would no longer match.
  std::promise<void> ran;
  set_initial_sync_runner([&](AppHandle&) {
    ran.set_value();
    throw AppError("SYNC_FAILED", "boom");
  });
  // The login must resolve although its sync throws; the failure goes to the log and not to the
  // caller.
  ASSERT_TRUE(login(kEmail, kPassword).resolved);
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string text = "initial backtest sync after login failed: SYNC_FAILED: boom";
  // The future becomes ready before the runner throws, so the warning may not be written yet and
  // has to be polled for. A timeout shows up in the search below.
  support::eventually([&] { return capture.sink().contains(log::Level::Warn, text); });
  // Goes through the records again because the target must match as well as the level and the
  // text.
  bool found = false;
  for (const auto& r : capture.sink().records())
    if (r.message == text && r.target == "app_lib::commands::auth_commands" && r.level == log::Level::Warn)
      found = true;
  EXPECT_TRUE(found);
  EXPECT_TRUE(auth_file_exists());
}

TEST_F(AuthCommandsTest, ValidateConfirmsTheStoredSession) {
  EXPECT_EQ(call(app_, "auth_validate").value, error_value("NOT_LOGGED_IN", "未登录"));
  EXPECT_TRUE(service().requests().empty());

  store_signed_in_session();
  CallOutcome out = call(app_, "auth_validate");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // A confirmed session is answered with the same view that auth_get_session builds from the
  // stored file.
  EXPECT_EQ(out.value, call(app_, "auth_get_session").value);
  EXPECT_EQ(out.value["user"]["email"], kEmail);

  // A 200 reply needs no members to confirm the session: an empty object or an empty array will
  // do. Null, a string or an array with an element is a decoding error, which leaves the user
  // signed in, as the check after the loop shows.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{"{}", true}, {"[]", true}, {"null", false}, {"[1]", false}, {"\"x\"", false}};
  for (const auto& c : cases) {
    service().script("GET", "/api/client/me", reply(200, c.body));
    CallOutcome r = call(app_, "auth_validate");
    EXPECT_EQ(r.resolved, c.ok) << c.body << " " << r.value.dump();
    if (!c.ok) EXPECT_EQ(r.value["code"], "JSON_ERROR") << c.body;
  }
  EXPECT_TRUE(auth_file_exists());
}

TEST_F(AuthCommandsTest, ValidateOfAKickedSessionSignsOut) {
  store_signed_in_session();
  // A sign-in from another device ends the first session at the service. The id has the same
  // prefix as this machine's but names a different device.
  service().issue_session(kEmail, "corvane-" + std::string(64, 'f'));
  CallOutcome out = call(app_, "auth_validate");
  EXPECT_EQ(out.value, error_value("SESSION_KICKED", "账号已在其他设备登录，本机已被强制下线"));
  EXPECT_FALSE(auth_file_exists());
  ASSERT_EQ(app_.events_named("auth-kicked").size(), 1u);
  // The first answer removed auth.json, so a second validate finds no session and reports
  // NOT_LOGGED_IN instead of being kicked again.
  EXPECT_EQ(call(app_, "auth_validate").value, error_value("NOT_LOGGED_IN", "未登录"));
  EXPECT_EQ(call(app_, "auth_get_session").value, nullptr);
}

TEST_F(AuthCommandsTest, LogoutEndsTheSessionWhateverTheServiceSays) {
  // Not signed in: nothing is sent.
  EXPECT_EQ(call(app_, "auth_logout").value, nullptr);
  EXPECT_TRUE(service().requests().empty());

  peers::FakeSession s = store_signed_in_session();
  // The request is signed with the stored token and secret, so these have to be read before the
  // local file is removed.
  CallOutcome out = call(app_, "auth_logout");
  EXPECT_TRUE(out.resolved);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_FALSE(auth_file_exists());
  EXPECT_FALSE(service().is_active(s.token)) << "the signed logout reached the service";

  // An error reply, even one that would end a session elsewhere, is ignored.
  store_signed_in_session();
  // The same reply to auth_validate would raise auth-kicked; during a logout it must not, since
  // the user is leaving anyway.
  service().script("POST", "/api/client/logout", reply(401, R"({"error":"SESSION_KICKED"})"));
  EXPECT_EQ(call(app_, "auth_logout").value, nullptr);
  EXPECT_FALSE(auth_file_exists());
  EXPECT_TRUE(app_.events().empty());

  // The service cannot be reached: the local session still ends.
  store_signed_in_session();
  write_settings("http://127.0.0.1:" + std::to_string(support::unused_loopback_port()));
  EXPECT_EQ(call(app_, "auth_logout").value, nullptr);
  EXPECT_FALSE(auth_file_exists());
}

TEST_F(AuthCommandsTest, AnUnreadableSessionFileIsReportedAndKept) {
  ensure_dir(data_.app_dir());
  // JSON cut off in the middle. A damaged file must not pass for being signed out, so even logout
  // reports the error and leaves the file for recovery.
  write_file(data_.app_dir() / "auth.json", "{\"token\":");
  for (const char* cmd : {"auth_logout", "auth_get_session", "auth_validate"}) {
    CallOutcome out = call(app_, cmd);
    EXPECT_FALSE(out.resolved) << cmd;
    EXPECT_EQ(out.value["code"], "JSON_ERROR") << cmd;
  }
  EXPECT_EQ(auth_file_text(), "{\"token\":");
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(AuthCommandsTest, LogoutKeepsASignInSavedWhileItsRequestWasUnderWay) {
  store_signed_in_session();
  std::string newer;
  ScriptedReply slow = reply(200, "{}");
  // The hook runs while the logout request is open and stores a newer session, as a sign-in
  // finishing at that moment would. When the reply arrives, the file no longer holds the token
  // that was logged out, so logout must compare tokens before it clears.
  slow.before = [&] {
    peers::FakeSession fresh = service().issue_session(kEmail, compute_device_id());
    newer = fresh.token;
    create_auth_session(fresh.token, fresh.secret, ann_user());
  };
  service().script("POST", "/api/client/logout", slow);
  EXPECT_EQ(call(app_, "auth_logout").value, nullptr);
  auto kept = load_auth_session();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, newer);
}

// Works from the local file without a request. Being signed out is a null value here, where
// auth_validate gives NOT_LOGGED_IN.
TEST_F(AuthCommandsTest, GetSessionReturnsTheViewOrNull) {
  EXPECT_EQ(call(app_, "auth_get_session").value, nullptr);
  store_signed_in_session();
  CallOutcome out = call(app_, "auth_get_session");
  EXPECT_EQ(out.value, json::to_value(auth_session_view(*load_auth_session())));
  EXPECT_FALSE(out.value.contains("token"));
  EXPECT_FALSE(out.value.contains("secret"));
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(AuthCommandsTest, OAuthStartMakesATicketAndTheSignInAddress) {
  // Provider names must match exactly: unlike the email of a login, they are neither trimmed nor
  // compared without case.
  for (const char* bad : {"Google", "gitlab", "", " github", "github "})
    EXPECT_EQ(call(app_, "auth_oauth_start", {{"provider", bad}}).value,
              error_value("INVALID_INPUT", "不支持的登录方式"))
        << bad;

  CallOutcome a = call(app_, "auth_oauth_start", {{"provider", "github"}});
  CallOutcome b = call(app_, "auth_oauth_start", {{"provider", "google"}});
  ASSERT_TRUE(a.resolved && b.resolved);
  std::string ticket = a.value["ticket"];
  // The form of a random (version 4) UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b, which hold the variant bits.
  EXPECT_TRUE(std::regex_match(
      ticket, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ticket;
  EXPECT_NE(ticket, b.value["ticket"]);
  EXPECT_EQ(a.value["url"], service().base_url() + "/api/auth/github?mode=desktop&ticket=" + ticket +
                                "&device_id=" + compute_device_id() +
                                "&device_name=" + url_encode_component(compute_device_name()));
  EXPECT_EQ(std::string(b.value["url"])
                .rfind(service().base_url() + "/api/auth/google?mode=desktop&ticket=" +
                           std::string(b.value["ticket"]) + "&device_id=",
                       0),
            0u);
  // Letters, digits and - . _ ~ stay as they are, and other bytes become %XX: a space is %20, the
  // parentheses are %28 and %29, and 电 gives its three UTF-8 bytes, %E7%94%B5.
  EXPECT_EQ(url_encode_component("my pc (Debian 12) 电-._~"), "my%20pc%20%28Debian%2012%29%20%E7%94%B5-._~");
  EXPECT_TRUE(service().requests().empty()) << "starting sends nothing";
  EXPECT_TRUE(app_.recording_opener().opened.empty()) << "the front end opens the address";
}

TEST_F(AuthCommandsTest, BrowserSignInGoesFromPendingToSignedIn) {
  SyncProbe sync;
  CallOutcome start = call(app_, "auth_oauth_start", {{"provider", "github"}});
  std::string ticket = start.value["ticket"];

  // The browser opens the address; the service registers the ticket.
  HttpClient browser;
  // The service learns of the ticket from this page request, so it has to come before the first
  // poll; an unknown ticket would be answered with TICKET_NOT_FOUND.
  HttpResponse page = browser.request(HttpRequest::get(start.value["url"]));
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(service().ticket_state(ticket), peers::TicketState::Pending);
  EXPECT_EQ(service().requests().back().path, "/api/auth/github");
  // The 12 is the length of "device_name=". Taking the rest of the address works because that
  // parameter is the last one. The false keeps a plus sign as it is, so a space encoded as + would
  // be noticed.
  EXPECT_EQ(
      httplib::detail::decode_url(
          std::string(start.value["url"]).substr(std::string(start.value["url"]).find("device_name=") + 12),
          false),
      compute_device_name());

  // Pending is a resolved null and not an error, so the front end can tell "ask again" from a
  // failure.
  CallOutcome pending = poll(ticket);
  EXPECT_TRUE(pending.resolved);
  EXPECT_EQ(pending.value, nullptr);
  EXPECT_FALSE(auth_file_exists());

  // From here the service has credentials for the ticket, and the next poll both fetches and
  // stores them.
  service().complete_ticket(ticket, kEmail);
  CallOutcome done = poll(ticket);
  ASSERT_TRUE(done.resolved) << done.value.dump();
  EXPECT_EQ(done.value["user"]["email"], kEmail);
  EXPECT_EQ(done.value["device_id"], compute_device_id());
  auto session = load_auth_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, service().active_session_of(kEmail)->token);
  EXPECT_TRUE(sync.wait_for(1));
  EXPECT_EQ(sync.runs(), 1) << "only the poll that signed in started a sync";

  auto polls = service().requests_to("/api/auth/ticket/" + ticket);
  ASSERT_EQ(polls.size(), 2u);
  // The device id goes along with the poll so that the service can match it to the ticket. There
  // is no session yet, so the request is unsigned.
  EXPECT_EQ(polls[0].target, "/api/auth/ticket/" + ticket + "?device_id=" + compute_device_id());
  EXPECT_EQ(polls[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(polls[0].header("X-Signature"), std::nullopt);
  EXPECT_TRUE(call(app_, "auth_validate").resolved);
}

TEST_F(AuthCommandsTest, PollFailuresMapToTheirMessagesAndLeaveTheSessionAlone) {
  SyncProbe sync;
  store_signed_in_session();
  const std::string before = auth_file_text();
  const std::string ticket = "5b0e7a52-3f4c-4a51-9d6e-0c1f2a3b4c5d";
  // The ticket is known to the service, so it can be expired after the scripted replies are used
  // up.
  service().add_ticket(ticket, compute_device_id());
  const std::string path = "/api/auth/ticket/" + ticket;
  // The status is compared with its case, so "Done" fails even with full credentials. A "done"
  // without secret or user is reported as incomplete, while a body without a status is a decoding
  // error. As with logins, the service's own code is kept: TICKET_USED comes with the general
  // message.
  struct Case {
    int status;
    std::string body;
    std::string code, message;
  } cases[] = {
      {200, R"({"status":"expired"})", "OAUTH_EXPIRED", "登录已超时，请重新发起"},
      {200, R"({"status":"Done","token":"t","secret":"s","user":{"id":1,"email":"e"}})", "OAUTH_FAILED",
       "第三方登录失败，请稍后重试"},
      {200, R"({"status":"cancelled"})", "OAUTH_FAILED", "第三方登录失败，请稍后重试"},
      {200, R"({"status":"done","token":"t","secret":null,"user":{"id":1,"email":"e"}})", "OAUTH_FAILED",
       "第三方登录返回数据不完整"},
      {200, R"({"status":"done","token":"t","secret":"s"})", "OAUTH_FAILED", "第三方登录返回数据不完整"},
      {200, R"({"token":"t"})", "JSON_ERROR", "error decoding response body"},
      {200, "", "JSON_ERROR", "error decoding response body"},
      {404, R"({"error":"TICKET_NOT_FOUND"})", "TICKET_NOT_FOUND", "登录请求已失效，请重新发起"},
      {500, "<html>oops</html>", "OAUTH_FAILED", "第三方登录失败，请稍后重试"},
      {400, R"({"error":"TICKET_USED"})", "TICKET_USED", "第三方登录失败，请稍后重试"},
  };
  for (const auto& c : cases) {
    service().script("GET", path, reply(c.status, c.body));
    EXPECT_EQ(poll(ticket).value, error_value(c.code, c.message)) << c.status << " " << c.body;
    EXPECT_EQ(auth_file_text(), before);
  }
  // The service's own answers.
  service().expire_ticket(ticket);
  EXPECT_EQ(poll(ticket).value, error_value("OAUTH_EXPIRED", "登录已超时，请重新发起"));
  EXPECT_EQ(poll("no-such-ticket").value, error_value("TICKET_NOT_FOUND", "登录请求已失效，请重新发起"));
  // Comes last, because polls after this no longer reach the fake.
  write_settings("http://127.0.0.1:" + std::to_string(support::unused_loopback_port()));
  EXPECT_EQ(poll(ticket).value["code"], "NETWORK_ERROR");
  EXPECT_EQ(auth_file_text(), before);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(sync.runs(), 0);
}

// The ticket travels as exactly one path segment, whatever characters it holds.
TEST_F(AuthCommandsTest, TheTicketIsEncodedAsOnePathSegment) {
  // Left as they are, these would break the address: a slash splits the segment, ? and # end the
  // path, % starts an escape, and dot segments can be folded away by path normalization.
  for (const std::string ticket : {"a/b", "x?y#z", "100% sure", "..", ".", "t&device_id=other", "电"}) {
    service().add_ticket(ticket, compute_device_id());
    CallOutcome out = poll(ticket);
    // A resolved null means pending, so the service found the ticket under its exact name; a
    // garbled one would be TICKET_NOT_FOUND.
    EXPECT_TRUE(out.resolved) << ticket << ": " << out.value.dump();
    EXPECT_EQ(out.value, nullptr) << ticket;
    ASSERT_FALSE(service().polled_tickets().empty());
    EXPECT_EQ(service().polled_tickets().back(), ticket);
  }
}

TEST_F(AuthCommandsTest, ADamagedCredentialKeyNeverCostsTheStoredSession) {
  SyncProbe sync;
  store_signed_in_session();
  const std::string stored = auth_file_text();
  const std::filesystem::path key = creds_.key_file();
  // Kept so that the key can be put back after each kind of damage; the stored session cannot be
  // read without it.
  const std::string good_key = read_file(key);
  struct Damage {
    const char* name;
    std::function<void()> apply;
  } damages[] = {
      {"key file truncated", [&] { write_file(key, std::string(31, 'k')); }},
      // Root reads a file of mode 000: a name that cannot be opened stands in for an unreadable key file.
      {"key file unreadable",
       [&] {
         // A link that points to its own name can never be resolved, so opening it fails for root
         // too. The key file goes first, since a link cannot be created over an existing path.
         std::filesystem::remove(key);
         std::filesystem::create_symlink(key.filename(), key);
       }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply();
    // Logout is among them: it must fail and keep the file instead of dropping a session that a
    // repaired key could still open.
    for (const char* command : {"auth_get_session", "auth_validate", "auth_logout"}) {
      CallOutcome out = call(app_, command);
      EXPECT_FALSE(out.resolved) << command;
      EXPECT_EQ(out.value["code"], "CREDENTIAL_ERROR") << command << " " << out.value.dump();
    }
    CallOutcome again = login(kEmail, kPassword);  // a new sign-in cannot be stored either
    EXPECT_EQ(again.value["code"], "CREDENTIAL_ERROR") << again.value.dump();
    EXPECT_EQ(auth_file_text(), stored);
    EXPECT_TRUE(app_.events().empty());

    // In the second case the path is a link to itself, so it is removed before the good key is
    // written.
    std::filesystem::remove(key);
    write_file(key, good_key);
    // auth_get_session reads just the local file, so it shows that the session is readable again
    // whatever the login attempt above changed at the service.
    CallOutcome back = call(app_, "auth_get_session");
    EXPECT_TRUE(back.resolved);
    EXPECT_EQ(back.value["user"]["email"], kEmail);
  }
  EXPECT_EQ(sync.runs(), 0);
}

}  // namespace
}  // namespace corvane::auth_test
