/*
 * Tests how the backup settings are stored and read, both through the functions and through the
 * commands registered on top of them. A save splits the record: the password and the S3 secret key
 * go to a separate protected file, the rest to backup_config.json, and a load joins the two again.
 * Comparing backup_config.json as text therefore shows empty secrets even when a load returns
 * them. Several tests also check that a refused or failed call leaves the file as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "commands/backup_commands.hpp"
#include "services/backup/backup_config.hpp"
#include "support/command_calls.hpp"
#include "support/credential_support.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

using namespace corvane;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The exact text of a saved default record, with its key order, two-space indent and no line break
// at the end: 23 lines, hence the 22 line breaks counted below. It also serves as the expected
// file after a password is set, since that goes elsewhere.
const char* kDefaultFile = R"({
  "password": "",
  "local": {
    "enabled": false,
    "backup_dir": "",
    "max_backups": 10
  },
  "s3": {
    "enabled": false,
    "endpoint": "",
    "region": "us-east-1",
    "bucket": "",
    "access_key": "",
    "secret_key": "",
    "prefix": "corvane-backups/",
    "max_backups": 10
  },
  "schedule": {
    "enabled": false,
    "cron_expression": "0 0 2 * * *",
    "last_backup_at": ""
  }
})";

// Each test gets its own app data, credential store and command table, so no settings carry over
// from one test to the next.
class BackupConfigTest : public ::testing::Test {
 protected:
  support::ScopedAppData data;
  support::ScopedCredentialStore credentials;
  support::RecordingApp app;
  CommandTable table;

  BackupConfigTest() { register_backup_commands(table); }

  std::filesystem::path file() const { return app_data_dir() / "backup_config.json"; }

  support::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return support::call_command(app, table, name, std::move(args));
  }

  // Gives the code alone, or "ok". Exceptions of other types pass through and fail the test.
  std::string load_error() {
    try {
      load_backup_config();
    } catch (const AppError& e) {
      return e.code;
    }
    return "ok";
  }
};

TEST_F(BackupConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
  auto a = call("get_backup_config");
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(json::dump(a.value, true), kDefaultFile);
  // Reading defaults must not write them; the file first appears with a save.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(BackupConfigTest, SavedDefaultRecordIsTheFileLayoutAndReadsBack) {
  save_backup_config(BackupConfig{});
  std::string text = read_file(file());
  EXPECT_EQ(text, kDefaultFile);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
  EXPECT_EQ(load_backup_config(), BackupConfig{});
}

TEST_F(BackupConfigTest, SecretsStayOutOfTheFileAndComeBack) {
  BackupConfig c;
  c.password = "pass 密码";
  c.s3.secret_key = "s3cr3t";
  c.s3.bucket = "b";
  c.local.backup_dir = "/tmp/x";
  auto a = call("save_backup_config", {{"config", json::to_value(c)}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  // Parsed straight from the text, because load_backup_config would put the secrets back in and
  // hide whether they had been written here.
  BackupConfig in_file = backup_config_from_text(read_file(file()));
  EXPECT_EQ(in_file.password, "");
  EXPECT_EQ(in_file.s3.secret_key, "");
  EXPECT_EQ(in_file.s3.bucket, "b");
  std::string sealed = read_file(backup_secrets_path());
  EXPECT_EQ(sealed.find("s3cr3t"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(backup_secrets_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Kept outside the app data folder, the secrets are not carried along when that folder is
  // copied.
  EXPECT_FALSE(backup_secrets_path().string().starts_with(app_data_dir().string()));
  EXPECT_EQ(load_backup_config(), c);

  // An empty secret removes it.
  c.password.clear();
  // Saving an empty password has to delete the stored one. If it were merely skipped, the next
  // load would bring the old password back.
  save_backup_config(c);
  EXPECT_EQ(load_backup_config().password, "");
}

TEST_F(BackupConfigTest, PlainSecretsInAnOldFileAreReadAndMovedByTheNextSave) {
  write_file(file(), R"({"password":"old","s3":{"secret_key":"k"}})");
  BackupConfig c = load_backup_config();
  EXPECT_EQ(c.password, "old");
  EXPECT_EQ(c.s3.secret_key, "k");
  save_backup_config(c);
  // The load alone leaves the plain text in place; it is the save that takes it out of the file
  // and into the secrets.
  EXPECT_EQ(read_file(file()).find("old"), std::string::npos);
  EXPECT_EQ(load_backup_config(), c);
}

TEST_F(BackupConfigTest, AnUnreadableStoredSecretKeepsTheFilesValue) {
  // This stored value cannot be opened. The load neither fails nor returns an empty password but
  // keeps what the settings file says.
  write_file(backup_secrets_path(), R"({"password":"corvane-protected:v1:keyfile:AAAA"})");
  write_file(file(), R"({"password":"from-file"})");
  EXPECT_EQ(load_backup_config().password, "from-file");
}

// Missing keys take defaults and unknown ones are skipped. An array may stand for an object, its
// items filling the fields in order, but a fifth item at the top level is too many. max_backups
// takes whole numbers from 0 to 4294967295. Repeated keys, null for a string, a byte order mark
// and trailing text are refused, and bytes that are not UTF-8 give IO_ERROR instead of JSON_ERROR.
TEST_F(BackupConfigTest, ReadingRules) {
  struct Case {
    const char* text;
    const char* result;  // "ok" or the error code
  } cases[] = {
      {"{}", "ok"},
      {R"({"local":{"enabled":true}})", "ok"},
      {R"([""])", "ok"},
      {R"({"local":[true,"d"],"unknown":[1,{"a":null}]})", "ok"},
      {R"({"local":{"max_backups":4294967295}})", "ok"},
      {"", "JSON_ERROR"},
      {"  \n", "JSON_ERROR"},
      {"\xEF\xBB\xBF{}", "JSON_ERROR"},
      {"{} x", "JSON_ERROR"},
      {R"({"schedule":{"last_backup_at":null}})", "JSON_ERROR"},
      {R"({"local":{"max_backups":-1}})", "JSON_ERROR"},
      {R"({"local":{"max_backups":1.5}})", "JSON_ERROR"},
      {R"({"local":{"max_backups":4294967296}})", "JSON_ERROR"},
      {R"({"password":"a","password":"b"})", "JSON_ERROR"},
      {R"(["",[],[],[],1])", "JSON_ERROR"},
      {"\xff", "IO_ERROR"},
  };
  for (const Case& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(load_error(), c.result) << c.text;
    // A load must not repair or replace the file, even if it cannot read it.
    EXPECT_EQ(read_file(file()), c.text);
  }
  write_file(file(), R"({"local":{"enabled":true}})");
  BackupConfig expected;
  expected.local.enabled = true;
  EXPECT_EQ(load_backup_config(), expected);

  write_file(file(), R"({"local":5})");
  try {
    load_backup_config();
    FAIL();
  } catch (const AppError& e) {
    // The message names the part of the record with the wrong type, so the user can find the place
    // in the file.
    EXPECT_NE(e.message.find("struct LocalBackupConfig"), std::string::npos) << e.message;
  }
}

TEST_F(BackupConfigTest, SaveCommandRejectsBadRecordsAndReplacesEverything) {
  BackupConfig c;
  c.local.backup_dir = "/somewhere";
  c.s3.bucket = "bucket";
  save_backup_config(c);
  std::string before = read_file(file());
  for (Json bad : {Json::parse(R"({"local":{"max_backups":4294967296}})"),
                   Json::parse(R"({"schedule":{"last_backup_at":null}})")}) {
    auto a = call("save_backup_config", {{"config", bad}});
    EXPECT_FALSE(a.resolved);
    // A record that cannot be parsed is answered with a plain string, unlike the object with code
    // and message in SetScheduledPassword.
    EXPECT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_EQ(read_file(file()), before);
  }
  // Nothing is merged with the saved record: the folder and bucket set above return to their
  // defaults, and the unknown key is dropped.
  auto a = call("save_backup_config", {{"config", {{"password", ""}, {"extra", 1}}}});
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(read_file(file()), kDefaultFile);
}

TEST_F(BackupConfigTest, SetScheduledPassword) {
  auto empty = call("set_scheduled_backup_password", {{"password", ""}});
  EXPECT_FALSE(empty.resolved);
  EXPECT_EQ(empty.value, (ordered_json{{"code", "PASSWORD_REQUIRED"}, {"message", "备份密码不能为空"}}));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A single blank is a valid password and is kept as it is; just the empty string is refused.
  ASSERT_TRUE(call("set_scheduled_backup_password", {{"password", " "}}).resolved);
  EXPECT_EQ(read_file(file()), kDefaultFile);
  EXPECT_EQ(load_backup_config().password, " ");

  write_file(file(), "{bad");
  auto broken = call("set_scheduled_backup_password", {{"password", "x"}});
  EXPECT_FALSE(broken.resolved);
  EXPECT_EQ(broken.value["code"], "JSON_ERROR");
  // Setting the password loads the settings first, so a broken file stops the call and stays as it
  // is instead of being replaced by defaults.
  EXPECT_EQ(read_file(file()), "{bad");
}

TEST_F(BackupConfigTest, SaveFailsWhenTheSecretsCannotBeKept) {
  save_backup_config(BackupConfig{});
  std::string before = read_file(file());
  // The folder of the secrets file is taken by a plain file.
  std::filesystem::remove_all(backup_secrets_path().parent_path());
  write_file(backup_secrets_path().parent_path(), "x");
  BackupConfig c;
  c.password = "p";
  c.local.backup_dir = "/d";
  try {
    save_backup_config(c);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "CREDENTIAL_ERROR");
  }
  // The new folder /d must not reach the file either: if the secrets cannot be stored, no part of
  // the settings is saved.
  EXPECT_EQ(read_file(file()), before);
}

}  // namespace
