// Stored credentials under a credential key that cannot be reached for a while: the settings page's
// round trip, a password change and a newly entered key, each while the key is damaged, unreadable or
// in a keyring that does not answer. Once the key is back every stored credential reads as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "commands/settings_commands.hpp"
#include "platform/credential_store.hpp"
#include "services/settings/lock_password.hpp"
#include "services/settings/settings.hpp"
#include "support/command_calls.hpp"
#include "support/private_secret_service.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every credential field set, so that each one's fate is checked.
Settings with_credentials() {
  Settings s = default_settings();
  s.glm5_api = {"glm-key", "glm-4"};
  s.deepseek_api = {"sk-deepseek", "deepseek-chat"};
  s.coin_settings.binance = {"bn-key", "bn-secret", "bn-pass", 100};
  s.coin_settings.okx = {"okx-key", "okx-secret", "okx-pass", 200};
  s.coin_settings.bitget = {"bg-key", "", "bg-pass", 0};
  return s;
}

std::vector<std::string> credentials_of(Settings s) {
  std::vector<std::string> out;
  for_each_credential(s, [&](std::string& v) { out.push_back(v); });
  return out;
}

class DamagedKeyTest : public ::testing::Test {
 protected:
  DamagedKeyTest() { register_settings_commands(table_); }
  ~DamagedKeyTest() override { set_credential_store(previous_); }

 public:
  fs::path key_file() const { return keys_.path() / "keys" / "credential.key"; }
  fs::path settings_file() const { return app_data_dir() / "settings.json"; }
  void use(CredentialStore::Options options) {
    set_credential_store(std::make_shared<CredentialStore>(options));
  }

  support::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return support::call_command(app_, table_, name, std::move(args));
  }

 protected:
  support::ScopedAppData data_;
  support::TempDir keys_;
  support::RecordingApp app_;
  CommandTable table_;
  std::shared_ptr<CredentialStore> previous_ = credential_store();
};

// How the key goes away and comes back.
struct Outage {
  const char* name;
  bool keyring;        // the credentials were protected with the keyring's key
  bool new_key_saves;  // a newly entered credential can still be protected meanwhile
  std::function<void(DamagedKeyTest&)> damage;
  std::function<void(DamagedKeyTest&)> restore;
};

std::vector<Outage> outages() {
  auto saved = std::make_shared<std::string>();
  auto keep = [saved](DamagedKeyTest& t) { *saved = read_file(t.key_file()); };
  auto put_back = [saved](DamagedKeyTest& t) {
    fs::remove(t.key_file());
    write_file(t.key_file(), *saved);
  };
  return {
      {"key file truncated", false, false,
       [=](DamagedKeyTest& t) {
         keep(t);
         write_file(t.key_file(), "short");
       },
       put_back},
      // Tests run as root, for whom a file of mode 000 is still readable: a name that cannot be opened
      // (a link to itself, ELOOP) stands in for a key file this user may not read.
      {"key file unreadable", false, false,
       [=](DamagedKeyTest& t) {
         keep(t);
         fs::remove(t.key_file());
         fs::create_symlink(t.key_file().filename(), t.key_file());
       },
       put_back},
      // The keyring does not answer: values protected with its key cannot be read; new ones go to a
      // key file.
      {"keyring not running", true, true,
       [](DamagedKeyTest& t) {
         t.use({false, t.key_file()});
       },
       [](DamagedKeyTest& t) {
         t.use({true, t.key_file()});
       }},
  };
}

struct Action {
  const char* name;
  bool enters_a_new_key;  // needs a key to protect a new value with
  // Runs while the key is away; true when the call succeeded.
  std::function<bool(DamagedKeyTest&)> run;
  // What the call changed that must be there afterwards (when it succeeded).
  std::function<void(DamagedKeyTest&, const Settings&)> check;
};

std::vector<Action> actions() {
  return {
      {"settings page round trip", false,
       [](DamagedKeyTest& t) {
         support::CommandAnswer got = t.call("get_settings");
         EXPECT_TRUE(got.resolved);
         EXPECT_EQ(got.value["deepseek_api"]["api_key"], "");  // unreadable credentials read as empty
         Json record = got.value;
         record["theme"] = "light";
         support::CommandAnswer saved = t.call("save_settings", {{"settings", record}});
         EXPECT_TRUE(saved.resolved) << saved.value.dump();
         return saved.resolved;
       },
       [](DamagedKeyTest&, const Settings& after) { EXPECT_EQ(after.theme, "light"); }},
      {"change_password", false,
       [](DamagedKeyTest& t) {
         support::CommandAnswer changed =
             t.call("change_password",
                    {{"req", {{"current_password", initial_lock_code()}, {"new_password", "n3w"}}}});
         EXPECT_TRUE(changed.resolved) << changed.value.dump();
         return changed.resolved;
       },
       [](DamagedKeyTest&, const Settings& after) {
         EXPECT_TRUE(verify_password_hash("n3w", after.lock_password_hash));
       }},
      {"a new key entered", true,
       [](DamagedKeyTest& t) {
         Json record = t.call("get_settings").value;
         record["glm5_api"]["api_key"] = "glm-new";
         const std::string before = read_file(t.settings_file());
         support::CommandAnswer saved = t.call("save_settings", {{"settings", record}});
         if (!saved.resolved) {
           EXPECT_EQ(saved.value["code"], "CREDENTIAL_ERROR");
           EXPECT_NE(saved.value["message"].get<std::string>().find("credential.key"), std::string::npos);
           EXPECT_EQ(read_file(t.settings_file()), before);  // nothing written
         }
         return saved.resolved;
       },
       [](DamagedKeyTest&, const Settings& after) { EXPECT_EQ(after.glm5_api.api_key, "glm-new"); }},
  };
}

TEST_F(DamagedKeyTest, NoCredentialIsLostWhileItsKeyIsAway) {
  for (const Outage& outage : outages()) {
    if (outage.keyring && !support::PrivateSecretService::instance().ok()) {
      std::cout << "skipping \"" << outage.name << "\": " << support::PrivateSecretService::instance().why()
                << "\n";
      continue;
    }
    for (const Action& action : actions()) {
      SCOPED_TRACE(std::string(outage.name) + " / " + action.name);
      fs::remove_all(keys_.path() / "keys");
      fs::remove(settings_file());
      use({outage.keyring, key_file()});
      load_settings();  // settings.json with the initial lock code
      Settings stored = with_credentials();
      ASSERT_TRUE(call("save_settings", {{"settings", json::to_value(stored)}}).resolved);
      const std::vector<std::string> expected = credentials_of(load_settings());
      ASSERT_EQ(expected, credentials_of(stored));
      ASSERT_EQ(
          read_file(settings_file()).find(outage.keyring ? ":keyring:" : ":keyfile:") == std::string::npos,
          false);

      outage.damage(*this);
      log::ScopedCapture capture;
      const bool ok = action.run(*this);
      outage.restore(*this);

      EXPECT_EQ(ok, !action.enters_a_new_key || outage.new_key_saves);
      const Settings after = load_settings();
      std::vector<std::string> want = expected;
      if (ok) {
        action.check(*this, after);
        if (action.enters_a_new_key) want[0] = after.glm5_api.api_key;
      }
      EXPECT_EQ(credentials_of(after), want);
      if (ok && std::string(action.name) != "change_password")
        EXPECT_TRUE(capture.sink().contains(log::Level::Warn, "were kept as stored"));
    }
  }
}

}  // namespace
}  // namespace corvane
