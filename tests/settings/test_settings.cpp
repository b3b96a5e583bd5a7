/*
 * Checks the settings record at three levels: the JSON text of settings.json, the Settings value
 * that load_settings and store_settings exchange with it, and the commands a page calls. Most
 * tests put a file in place or let a first read create one, act through a command or a direct
 * call, then look at both the raw text and the reloaded value. Reading the raw text matters
 * because a reload can hide what was really written, such as a clear credential. Two tests run a
 * second thread against the same file to show that neither side's write is lost. The lock password
 * hash runs through many of the tests, since it must survive saves that carry another one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "commands/settings_commands.hpp"
#include "services/settings/lock_password.hpp"
#include "services/settings/settings.hpp"
#include "support/command_calls.hpp"
#include "support/credential_support.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

using namespace corvane;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Outcome of one command: when ok is false, value holds the error, which is a plain string for
// arguments that fail to decode and a code/message object for the password errors checked below.
struct Answer {
  bool ok = false;
  ordered_json value;
};

class SettingsTest : public ::testing::Test {
 protected:
  support::ScopedAppData data;
  support::ScopedCredentialStore credentials;
  support::RecordingApp app;
  CommandTable table;

  // Members are built before this body runs, so the table is ready to take the commands.
  // Googletest makes a fresh fixture for each test, so no test sees another's table.
  SettingsTest() { register_settings_commands(table); }

  std::filesystem::path file() const { return app_data_dir() / "settings.json"; }

  Answer call(const std::string& name, Json args) {
    support::CommandAnswer a = support::call_command(app, table, name, std::move(args));
    return {a.resolved, std::move(a.value)};
  }

  // Turns the outcome of a load into text so that one table can list failures and successes side
  // by side; "ok" stands for a load that threw nothing. Only AppError is caught, so another
  // exception type fails the test instead of being compared.
  std::string load_error() {
    try {
      load_settings();
    } catch (const AppError& e) {
      return e.to_text();
    }
    return "ok";
  }
};

// Everything after the hash value in a newly created file, compared byte for byte. It therefore
// pins key order, two-space indentation, 0.0 for a zero base_money, null for an unset api_base_url
// and the absence of a final newline. Adding a field or changing a default means changing this
// text too.
const char* kDefaultTail = R"(,
  "recycle_days": 15,
  "page_size": 20,
  "auto_lock_minutes": 0,
  "theme": "dark",
  "glm5_api": {
    "api_key": "",
    "model_name": ""
  },
  "deepseek_api": {
    "api_key": "",
    "model_name": ""
  },
  "api_port": 18080,
  "api_enabled": false,
  "font_family": "system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', 'Microsoft YaHei', sans-serif",
  "font_size": 18,
  "font_color": "",
  "language": "zh",
  "coin_settings": {
    "signal_server_url": "",
    "order_server_url": "",
    "refresh_interval_minutes": 1,
    "binance": {
      "api_key": "",
      "api_secret": "",
      "passphrase": "",
      "base_money": 0.0
    },
    "okx": {
      "api_key": "",
      "api_secret": "",
      "passphrase": "",
      "base_money": 0.0
    },
    "bitget": {
      "api_key": "",
      "api_secret": "",
      "passphrase": "",
      "base_money": 0.0
    }
  },
  "agu_settings": {
    "signal_server_url": "",
    "order_server_url": "",
    "enabled": false,
    "refresh_interval_minutes": 1
  },
  "futures_settings": {
    "signal_server_url": "",
    "order_server_url": "",
    "enabled": false,
    "refresh_interval_minutes": 1
  },
  "bond_settings": {
    "signal_server_url": "",
    "order_server_url": "",
    "enabled": false,
    "refresh_interval_minutes": 1
  },
  "cb_settings": {
    "signal_server_url": "",
    "order_server_url": "",
    "enabled": false,
    "refresh_interval_minutes": 1
  },
  "api_base_url": null,
  "proxy_enabled": false,
  "proxy_port": 7890
})";

TEST_F(SettingsTest, FirstReadCreatesTheFileWithTheInitialLockCode) {
  Answer a = call("get_settings", Json::object());
  ASSERT_TRUE(a.ok) << a.value.dump();
  std::string text = read_file(file());
  std::string hash = a.value["lock_password_hash"].get<std::string>();
  // The hash is taken from the command's answer, because it is the one part of the file that is
  // not fixed text.
  EXPECT_EQ(text, "{\n  \"lock_password_hash\": \"" + hash + "\"" + kDefaultTail);
  // Both sides are serialized, so the answer must match the file in key order as well as in
  // values.
  EXPECT_EQ(json::dump(a.value), json::to_string(settings_from_text(text)));
  EXPECT_TRUE(verify_password_hash(initial_lock_code(), hash));
  // Zeroed first, so if stat fails the mode reads as 0 and the permission check below fails rather
  // than seeing leftover bytes.
  struct stat st {};
  ::stat(file().c_str(), &st);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second read finds the file and leaves it as it was.
  EXPECT_EQ(load_settings(), settings_from_text(text));
  EXPECT_EQ(read_file(file()), text);

  Answer ok = call("verify_password", {{"password", initial_lock_code()}});
  EXPECT_EQ(ok.value, true);
  // A wrong password is a normal answer of false; an error is kept for a stored hash that cannot
  // be used, as ChangePassword shows.
  Answer no = call("verify_password", {{"password", ""}});
  EXPECT_EQ(no.value, false);
}

// The first read creates the file while another thread may save a record; the defaults never land
// over the saved record.
TEST_F(SettingsTest, AFirstReadNeverWritesTheDefaultsOverARecordSavedMeanwhile) {
  Settings saved = default_settings();
  saved.api_base_url = "http://127.0.0.1:9";
  saved.lock_password_hash = hash_password("own-password");
  // Which thread gets there first is up to the scheduler, so the race is run several times, each
  // time from a missing file.
  for (int round = 0; round < 8; ++round) {
    std::filesystem::remove(file());
    std::thread reader([] { (void)load_settings(); });
    store_settings(saved);
    reader.join();
    // Both orders must end the same way: if the defaults land first the save replaces them, and if
    // the save lands first the reader must find the file and leave it. A reader that checked for
    // the file and later wrote without checking again could leave api_base_url unset.
    EXPECT_EQ(load_settings().api_base_url, saved.api_base_url) << "round " << round;
  }
}

TEST_F(SettingsTest, BadFilesFailWithTheReadersMessage) {
  // The three keys a record cannot do without, 58 characters long. With the opening brace they
  // fill columns 1 to 59, from which the columns expected below can be counted.
  const std::string req = R"("lock_password_hash":"h","auto_lock_minutes":0,"theme":"t")";
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the last character read when the fault is found. For api_port 70000, the
  // comma is column 60, the key ends at 70, the colon is 71 and the number ends at 76. A missing
  // field is noticed only at the closing brace. Arrays are read by position, so ["h", 15, 20]
  // fails with length 3 because the fourth element, auto_lock_minutes, is required. The last case
  // must load: 4294967295 is the largest u32, and an unknown key is skipped with its nested value.
  const std::vector<Case> cases = {
      {"{}", "JSON_ERROR: missing field `lock_password_hash` at line 1 column 2"},
      {R"({"lock_password_hash":"h","theme":"t"})",
       "JSON_ERROR: missing field `auto_lock_minutes` at line 1 column 38"},
      {"", "JSON_ERROR: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{" + req + "}", "JSON_ERROR: expected value at line 1 column 1"},
      {"{" + req + "}\n{}", "JSON_ERROR: trailing characters at line 2 column 1"},
      {R"({"lock_password_hash":"h","auto_lock_minutes":0,"theme":null})",
       "JSON_ERROR: invalid type: null, expected a string at line 1 column 60"},
      {"{" + req + R"(,"api_port":70000})",
       "JSON_ERROR: invalid value: integer `70000`, expected u16 at line 1 column 76"},
      {"{" + req + R"(,"api_port":-1})",
       "JSON_ERROR: invalid value: integer `-1`, expected u16 at line 1 column 73"},
      {"{" + req + R"(,"api_port":18080.5})",
       "JSON_ERROR: invalid type: floating point `18080.5`, expected u16 at line 1 column 78"},
      {"{" + req + R"(,"theme":"t"})", "JSON_ERROR: duplicate field `theme` at line 1 column 67"},
      {"{" + req + R"(,"glm5_api":{"api_key":"a","api_key":"a"}})",
       "JSON_ERROR: duplicate field `api_key` at line 1 column 95"},
      {"{" + req + R"(,"agu_settings":null})",
       "JSON_ERROR: invalid type: null, expected struct AgufuturesSettings at line 1 column 79"},
      {"{" + req + R"(,"futures_settings":["a","b",true,1,2]})",
       "JSON_ERROR: trailing characters at line 1 column 96"},
      {R"(["h", 15, 20])",
       "JSON_ERROR: invalid length 3, expected struct Settings with 21 elements at line 1 column 13"},
      {R"(["h", 15, 20, 0])",
       "JSON_ERROR: invalid length 4, expected struct Settings with 21 elements at line 1 column 16"},
      {"\xFF", "IO_ERROR: stream did not contain valid UTF-8"},
      {"{" + req + R"(,"recycle_days":4294967295,"x":{"y":[1,{}]}})", "ok"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(load_error(), c.error) << c.text;
    EXPECT_EQ(read_file(file()), c.text);  // never repaired or rewritten
  }
}

TEST_F(SettingsTest, AnUnreadableFileIsAnErrorNeverAReset) {
  // A symlink loop cannot be inspected; a folder in the file's place cannot be read. Neither is a
  // missing file, so neither may be replaced by a fresh record with the initial lock code.
  std::filesystem::create_symlink("settings.json", file());
  // Only the prefix is compared, since the rest of the message is not what this test is about.
  EXPECT_EQ(load_error().substr(0, 10), "IO_ERROR: ");
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  // Removes the link itself without following it, which frees the name for the folder.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(load_error().substr(0, 10), "IO_ERROR: ");
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(SettingsTest, AbsentKeysAndSubRecords) {
  // Keys come in a different order from the written file, and futures_settings is an array with
  // its fourth element left out, so signal, order and enabled are filled by position and the
  // refresh interval is not given.
  write_file(file(), R"({"theme":"t","auto_lock_minutes":3,"lock_password_hash":"h",
    "agu_settings":{"order_server_url":"http://o"},"futures_settings":["s","o",true],
    "coin_settings":{"binance":{"base_money":100}},"api_base_url":null,"foo":1})");
  Settings s = load_settings();
  EXPECT_EQ(s.recycle_days, 15u);
  EXPECT_EQ(s.page_size, 20u);
  EXPECT_EQ(s.api_port, 18080);
  EXPECT_EQ(s.font_size, 18u);
  EXPECT_EQ(s.proxy_port, 7890);
  // An absent font_family reads as empty, although a newly created file gets a full font list: the
  // value for an absent key and the value in the default record are separate things.
  EXPECT_EQ(s.font_family, "");
  EXPECT_EQ(s.language, "zh");
  EXPECT_FALSE(s.api_base_url.has_value());
  EXPECT_EQ(s.agu_settings.order_server_url, "http://o");
  EXPECT_EQ(s.agu_settings.refresh_interval_minutes, 1u);
  EXPECT_EQ(s.futures_settings.signal_server_url, "s");
  EXPECT_TRUE(s.futures_settings.enabled);
  // Giving only binance leaves its sibling exchanges at their empty values instead of failing the
  // whole coin_settings record.
  EXPECT_EQ(s.coin_settings.okx, ExchangeApiConfig{});
  // Writing the record back normalizes it: the unknown key goes, the integer 100 becomes 100.0 and
  // the unset address is written as an explicit null. The reload must still equal the value in
  // memory.
  store_settings(s);
  std::string text = read_file(file());
  EXPECT_EQ(text.find("\"foo\""), std::string::npos);
  EXPECT_NE(text.find("\"base_money\": 100.0"), std::string::npos);
  EXPECT_NE(text.find("\"api_base_url\": null"), std::string::npos);
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsTest, CredentialsAreProtectedAtRest) {
  write_file(file(), R"({"lock_password_hash":"h","auto_lock_minutes":0,"theme":"t",
    "deepseek_api":{"api_key":"sk-plain","model_name":"m"}})");
  Settings s = load_settings();
  EXPECT_EQ(s.deepseek_api.api_key, "sk-plain");  // a clear value is read unchanged
  s.coin_settings.okx.api_secret = "okx-secret";
  store_settings(s);
  // The raw text has to be searched here, because load_settings gives back clear values however
  // they were stored.
  std::string text = read_file(file());
  EXPECT_EQ(text.find("sk-plain"), std::string::npos);
  EXPECT_EQ(text.find("okx-secret"), std::string::npos);
  Settings back = load_settings();
  EXPECT_EQ(back.deepseek_api.api_key, "sk-plain");
  EXPECT_EQ(back.coin_settings.okx.api_secret, "okx-secret");
  EXPECT_EQ(back.deepseek_api.model_name, "m");
}

TEST_F(SettingsTest, SaveSettingsDecodesStrictlyAndKeepsTheLockPassword) {
  // Creates the file, so that there is a stored hash to keep and a text to compare after each
  // rejected save.
  load_settings();
  std::string before = read_file(file());
  std::string stored_hash = load_settings().lock_password_hash;
  const std::string prefix = "invalid args `settings` for command `save_settings`: ";
  struct Case {
    Json settings;
    std::string error;
  };
  // Json sorts its keys, unlike ordered_json, which is why the faults below are met in byte order
  // and not in the order written here.
  Json req = {{"lock_password_hash", "x"}, {"auto_lock_minutes", 0}, {"theme", "t"}};
  // Works on a copy of req, so one case cannot leak into the next; the helper below does the same.
  auto with = [&](const char* k, Json v) {
    Json j = req;
    j[k] = std::move(v);
    return j;
  };
  auto without = [&](std::initializer_list<const char*> ks) {
    Json j = req;
    for (auto k : ks) j.erase(k);
    return j;
  };
  // These messages carry no line or column, because the record arrives as a decoded value and not
  // as text. When two required fields are missing, the one that comes first in the record is
  // named, so lock_password_hash is reported before theme.
  const std::vector<Case> cases = {
      {without({"theme"}), "missing field `theme`"},
      {without({"theme", "lock_password_hash"}), "missing field `lock_password_hash`"},
      {with("recycle_days", 15.5), "invalid type: floating point `15.5`, expected u32"},
      {with("recycle_days", -1), "invalid value: integer `-1`, expected u32"},
      {with("recycle_days", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("api_port", 70000), "invalid value: integer `70000`, expected u16"},
      {with("language", nullptr), "invalid type: null, expected a string"},
      // Keys are visited in byte order: the bad `api_port` is met before the missing `theme`.
      {[&] {
         Json j = with("api_port", "1");
         j.erase("theme");
         return j;
       }(),
       "invalid type: string \"1\", expected u16"},
      {Json::array({"h", 1, 2}), "invalid length 3, expected struct Settings with 21 elements"},
  };
  for (const auto& c : cases) {
    Answer a = call("save_settings", {{"settings", c.settings}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, prefix + c.error) << c.settings.dump();
    // A rejected record must not touch the file, so the text stays the same through the whole
    // loop.
    EXPECT_EQ(read_file(file()), before);
  }

  // Only the required keys: the rest take their absent values; unknown keys are dropped; the lock
  // password stays the stored one whatever the record carries.
  Answer a = call("save_settings", {{"settings", with("foo", 1)}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, nullptr);
  Settings s = load_settings();
  EXPECT_EQ(s.lock_password_hash, stored_hash);
  EXPECT_EQ(s.theme, "t");
  EXPECT_EQ(s.font_family, "");
  EXPECT_EQ(s.recycle_days, 15u);
  EXPECT_EQ(read_file(file()).find("foo"), std::string::npos);

  // A file that cannot be read is still replaced by a saved record.
  write_file(file(), "{broken");
  // With no readable file there is no stored hash to keep, so the one in the record is used. It is
  // a valid hash here; the next test covers those that are not.
  Answer b = call("save_settings", {{"settings", with("lock_password_hash", stored_hash)}});
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(load_settings().lock_password_hash, stored_hash);
}

TEST_F(SettingsTest, ASavedRecordNeverStoresALockHashThatLocksTheUserOut) {
  log::ScopedCapture capture;
  // None of these can be checked against a password: one is empty, one has no hash form, and one
  // has the bcrypt prefix but is cut short.
  for (std::string hash : {"", "not a hash", "$2b$12$short"}) {
    // Each round must break the file again. The round before left a readable one whose password is
    // "mine", and that hash would be kept instead of the one in the record.
    write_file(file(), "{broken");
    Json record = {{"lock_password_hash", hash}, {"auto_lock_minutes", 0}, {"theme", "t"}};
    Answer a = call("save_settings", {{"settings", record}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The bad hash must have been replaced by one for the initial code. Changing the password
    // afterwards shows that the user can get out of that state.
    EXPECT_EQ(call("verify_password", {{"password", initial_lock_code()}}).value, true) << hash;
    Answer change = call("change_password",
                         {{"req", {{"current_password", initial_lock_code()}, {"new_password", "mine"}}}});
    EXPECT_TRUE(change.ok) << change.value.dump();
  }
  EXPECT_TRUE(capture.sink().contains(log::Level::Warn, "the initial lock code is set"));
}

TEST_F(SettingsTest, ChangePassword) {
  Settings s = load_settings();
  // Cost 4 is the lowest bcrypt allows, which keeps the test quick and makes the cost of the new
  // hash below tell the two apart.
  s.lock_password_hash = hash_password_with_cost("old", 4);
  store_settings(s);
  std::string before = read_file(file());

  Answer wrong = call("change_password", {{"req", {{"current_password", "nope"}, {"new_password", "n"}}}});
  EXPECT_EQ(json::dump(wrong.value),
            R"({"code":"INVALID_PASSWORD","message":"Current password is incorrect"})");
  EXPECT_EQ(read_file(file()), before);

  // The request may also be an array, read by position as current then new password, so a single
  // element is too few.
  Answer one = call("change_password", {{"req", Json::array({"old"})}});
  EXPECT_FALSE(one.ok);

  Answer ok = call("change_password", {{"req", Json::array({"old", ""})}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(call("verify_password", {{"password", ""}}).value, true);
  EXPECT_EQ(call("verify_password", {{"password", "old"}}).value, false);
  // The first seven characters hold the bcrypt version and cost: a change hashes at cost 12
  // whatever the old hash used.
  EXPECT_EQ(load_settings().lock_password_hash.substr(0, 7), "$2b$12$");

  s = load_settings();
  // store_settings writes the hash as given, whereas the save_settings command replaces an
  // unusable one, so this state is reached by storing directly.
  s.lock_password_hash = "";
  store_settings(s);
  Answer bad = call("verify_password", {{"password", "x"}});
  EXPECT_EQ(json::dump(bad.value), R"({"code":"VERIFY_ERROR","message":"Invalid hash: "})");
}

TEST_F(SettingsTest, APasswordChangeLosesNoSaveMadeMeanwhile) {
  load_settings();
  // change_password checks and makes a bcrypt hash (cost 12); the page keeps saving meanwhile.
  std::atomic<bool> changed{false};
  std::thread change([&] {
    Answer a = call("change_password",
                    {{"req", {{"current_password", initial_lock_code()}, {"new_password", "n3w"}}}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    // Set only after the command has returned, so the saves below go on for as long as the change
    // runs.
    changed = true;
  });
  // The page sends back an outdated hash with each save. It must be ignored, or a save landing
  // after the change would undo the new password.
  Json record = {{"lock_password_hash", "$2b$04$stale"}, {"auto_lock_minutes", 0}, {"theme", ""}};
  int saves = 0;
  while (!changed) {
    // A numbered theme identifies the last save: after three saves the file must say "theme-3",
    // and an older number would mean that change_password wrote back a record it had read before
    // hashing.
    record["theme"] = "theme-" + std::to_string(++saves);
    ASSERT_TRUE(call("save_settings", {{"settings", record}}).ok);
  }
  change.join();
  Settings s = load_settings();
  EXPECT_EQ(s.theme, "theme-" + std::to_string(saves));            // the last save stands
  EXPECT_TRUE(verify_password_hash("n3w", s.lock_password_hash));  // and so does the new password
}

TEST_F(SettingsTest, ASaveClearsTheTemporaryFileOfAWriteThatWasKilled) {
  load_settings();
  // The leftover has the settings file's name between a leading dot and a tag ending in .tmp. It
  // holds a full copy of the record, lock hash included, so it should not stay behind.
  const std::filesystem::path stale = app_data_dir() / ".settings.json.k1ll3d00.tmp";
  write_file(stale, read_file(file()));  // what a save killed before its rename leaves
  // The empty hash does no harm here, since the file is readable and its stored hash is kept.
  Json record = {{"lock_password_hash", ""}, {"auto_lock_minutes", 0}, {"theme", "t"}};
  ASSERT_TRUE(call("save_settings", {{"settings", record}}).ok);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

}  // namespace
