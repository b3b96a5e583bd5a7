/*
 * Saves, loads and clears sessions in auth.json inside a private data folder and compares the
 * results with the bytes on disk. Sessions get there through save_auth_session or
 * create_auth_session, or as raw text when a test needs a file those would not write. A missing
 * file means signed out, while a file that holds no valid session raises an AppError and stays in
 * place. The credential store of the fixture protects token and secret, so both saving and loading
 * depend on its key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/credential_store.hpp"
#include "services/auth/auth_session.hpp"
#include "services/auth/device_identity.hpp"
#include "support/credential_support.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AuthSessionStore : public ::testing::Test {
 protected:
  fs::path file() const { return data_.app_dir() / "auth.json"; }
  // Goes around the save path and replaces what was there. The temporary stream closes at the end
  // of the statement, so the file is complete when this returns.
  void put(const std::string& text) {
    fs::create_directories(data_.app_dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  static AuthSession sample() {
    return AuthSession{1,
                       "tok-1",
                       "sec-1",
                       "corvane-" + std::string(64, 'a'),
                       AuthUser{json::Value("u-1"), "a@b.c", "A"},
                       1700000000};
  }
  support::ScopedAppData data_;
  support::ScopedCredentialStore creds_;
};

TEST_F(AuthSessionStore, AbsentFileMeansSignedOut) {
  EXPECT_EQ(load_auth_session(), std::nullopt);
  // Clearing with nothing stored is no error, so callers need not check first.
  EXPECT_NO_THROW(clear_auth_session());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AuthSessionStore, SaveThenLoadGivesTheSameSessionWithCredentialsProtectedAtRest) {
  save_auth_session(sample());
  EXPECT_EQ(load_auth_session(), sample());

  std::string text = read_file(file());
  EXPECT_EQ(text.find("tok-1"), std::string::npos);
  EXPECT_EQ(text.find("sec-1"), std::string::npos);
  auto stored = nlohmann::json::parse(text);
  // The stored values must carry the protected form, not merely differ from the plain ones.
  EXPECT_TRUE(is_protected_text(stored["token"].get<std::string>()));
  EXPECT_TRUE(is_protected_text(stored["secret"].get<std::string>()));

  // Layout: pretty, two-space members in order, nested user, no final line break.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"token\": \"", 0), 0u) << text;
  EXPECT_NE(
      text.find(
          "\n  \"user\": {\n    \"id\": \"u-1\",\n    \"email\": \"a@b.c\",\n    \"name\": \"A\"\n  },\n"
          "  \"logged_in_at\": 1700000000\n}"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(data_.app_dir()))
    EXPECT_EQ(e.path().filename(), "auth.json") << "no temporary file left behind";
}

TEST_F(AuthSessionStore, CredentialsInTheClearAreReadAndProtectedOnTheNextSave) {
  // A lenient case: plain credentials, an unfamiliar schema version, a null id, a negative time,
  // no user name and unknown members are all accepted.
  put(R"({"schema_version":7,"token":"plain-tok","secret":"plain-sec","device_id":"d",)"
      R"("user":{"id":null,"email":"e@x","extra":1},"logged_in_at":-5,"other":true})");
  auto s = load_auth_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "plain-tok");
  EXPECT_EQ(s->secret, "plain-sec");
  EXPECT_EQ(s->schema_version, 7u);
  EXPECT_EQ(s->logged_in_at, -5);
  EXPECT_TRUE(s->user.id.is_null());
  EXPECT_EQ(s->user.name, "");
  save_auth_session(*s);
  std::string text = read_file(file());
  EXPECT_EQ(text.find("plain-tok"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos) << "unknown members are not kept";
  EXPECT_NE(text.find("\"id\": null"), std::string::npos);
  // The second load equals the first, so saving keeps schema version 7 as it was read and changes
  // just the form of the credentials.
  EXPECT_EQ(load_auth_session(), s);
}

TEST_F(AuthSessionStore, UserIdsOfAnyKindSurviveARoundTrip) {
  for (const char* id : {"17", "\"abc\"", "[1,{\"k\":[]}]", "{\"a\":{}}", "true"}) {
    AuthSession s = sample();
    // The id is held as a JSON value, so an array or object must come back as such and not as a
    // string.
    s.user.id = json::parse(id);
    save_auth_session(s);
    EXPECT_EQ(load_auth_session()->user.id, s.user.id) << id;
  }
}

TEST_F(AuthSessionStore, FilesThatDoNotHoldASessionFailAndStayInPlace) {
  const std::string good_user = R"("user":{"id":1,"email":"e"})";
  // JSON_ERROR covers a missing user, email, id or logged_in_at, numbers of the wrong kind, a
  // repeated token and text after the closing brace. An absent id fails although a null one is
  // accepted above. The byte 0xff cannot occur in UTF-8, and that file is an IO_ERROR. A token
  // with the protected prefix that cannot be opened is a CREDENTIAL_ERROR and is not taken as
  // plain text.
  struct Case {
    std::string text;
    std::string code;
  } cases[] = {
      {"", "JSON_ERROR"},
      {"{}", "JSON_ERROR"},
      {R"({"schema_version":1,"token":"t","secret":"s","device_id":"d","logged_in_at":1})", "JSON_ERROR"},
      {R"({"schema_version":1,"token":"t","secret":"s","device_id":"d",)" + good_user + "}", "JSON_ERROR"},
      {R"({"schema_version":1,"token":"t","secret":"s","device_id":"d","user":{"id":1},"logged_in_at":1})",
       "JSON_ERROR"},
      {R"({"schema_version":1,"token":"t","secret":"s","device_id":"d","user":{"email":"e"},"logged_in_at":1})",
       "JSON_ERROR"},
      {R"({"schema_version":-1,"token":"t","secret":"s","device_id":"d",)" + good_user +
           R"(,"logged_in_at":1})",
       "JSON_ERROR"},
      {R"({"schema_version":1.5,"token":"t","secret":"s","device_id":"d",)" + good_user +
           R"(,"logged_in_at":1})",
       "JSON_ERROR"},
      {R"({"schema_version":"1","token":"t","secret":"s","device_id":"d",)" + good_user +
           R"(,"logged_in_at":1})",
       "JSON_ERROR"},
      {R"({"schema_version":1,"token":"t","secret":"s","device_id":"d",)" + good_user +
           R"(,"logged_in_at":1.5})",
       "JSON_ERROR"},
      {R"({"schema_version":1,"token":"t","token":"u","secret":"s","device_id":"d",)" + good_user +
           R"(,"logged_in_at":1})",
       "JSON_ERROR"},
      {R"({"schema_version":1,"token":"t","secret":"s","device_id":"d",)" + good_user +
           R"(,"logged_in_at":1} x)",
       "JSON_ERROR"},
      {"{\"token\":\"\xff\"}", "IO_ERROR"},
      {R"({"schema_version":1,"token":"corvane-protected:v1:keyfile:AAAA","secret":"s","device_id":"d",)" +
           good_user + R"(,"logged_in_at":1})",
       "CREDENTIAL_ERROR"},
  };
  for (const auto& c : cases) {
    put(c.text);
    try {
      load_auth_session();
      // Reached when nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, c.code) << c.text << " -> " << e.message;
    }
    // A failed load must not repair, empty or delete the file.
    EXPECT_EQ(read_file(file()), c.text);
  }
}

TEST_F(AuthSessionStore, CreateStampsTheTimeAndThisMachinesDevice) {
  // Milliseconds are cut to whole seconds, not rounded: 1700000123999 gives 1700000123.
  rt::ManualClock clock(1700000123999);
  AuthSessionView view = create_auth_session("t", "s", AuthUser{json::Value(5), "e@x", "E"}, clock);
  auto stored = load_auth_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(view.device_id, compute_device_id());
  EXPECT_EQ(view.device_id, stored->device_id);
  EXPECT_EQ(view.logged_in_at, 1700000123);
  EXPECT_EQ(stored->logged_in_at, 1700000123);
  EXPECT_EQ(view.device_name, compute_device_name());
  EXPECT_EQ(stored->schema_version, 1u);
  EXPECT_EQ(json::to_string(view).rfind("{\"device_id\":\"corvane-", 0), 0u);
}

TEST_F(AuthSessionStore, ConditionalClearKeepsANewerSession) {
  // The file is removed only when its token equals the one given. With "new" stored, "old" yields
  // Replaced and keeps the file, so a late logout cannot end a newer sign-in.
  EXPECT_EQ(clear_auth_session_if_token("old"), ConditionalClear::Absent);
  AuthSession newer = sample();
  newer.token = "new";
  save_auth_session(newer);
  EXPECT_EQ(clear_auth_session_if_token("old"), ConditionalClear::Replaced);
  EXPECT_TRUE(load_auth_session());
  EXPECT_EQ(clear_auth_session_if_token("new"), ConditionalClear::Cleared);
  EXPECT_FALSE(fs::exists(file()));
  // The token of a broken file cannot be compared, so the file is kept and the caller is told
  // through the result, without an exception.
  put("{");
  EXPECT_EQ(clear_auth_session_if_token("new"), ConditionalClear::Unreadable);
  EXPECT_TRUE(fs::exists(file()));
}

}  // namespace
}  // namespace corvane
