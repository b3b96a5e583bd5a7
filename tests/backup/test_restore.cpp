#include <sys/stat.h>

#include <future>
#include <thread>

#include "backup_fixture.hpp"
#include "services/backup/backup_archive.hpp"
#include "services/backup/backup_service.hpp"
#include "utils/sqlite.hpp"
#include "utils/zip.hpp"

using namespace corvane;
using namespace corvane::testing_backup;
using nlohmann::ordered_json;

namespace {

class RestoreTest : public BackupTest {
 protected:
  // The names beside the app data folder (a restore's own folder must not stay there).
  std::vector<std::string> beside_app_dir() const { return names_in(app_dir().parent_path()); }

  fs::path make_backup(const std::string& password = "pw") { return run_local_backup(password).path; }

  // A backup file holding exactly the given entries.
  fs::path backup_of(const Tree& entries, const std::string& password = "pw") {
    fs::path zip_path = temp.path() / "hand.zip";
    {
      zip::Writer w(zip_path);
      for (const auto& [name, content] : entries) w.add_bytes(name, content, zip::Method::Deflate);
      w.finish();
    }
    fs::path out = temp.path() / ("hand-" + random_alnum_string(4) + ".bak");
    encrypt_backup_file(zip_path, out, password);
    return out;
  }

  support::CommandAnswer restore(const fs::path& file, const std::string& password = "pw") {
    return call("restore_local_backup", {{"backupPath", file.string()}, {"password", password}});
  }
};

TEST_F(RestoreTest, CommandChecksPasswordBeforeTheFile) {
  auto a = restore(temp.path() / "missing.bak", "");
  EXPECT_EQ(a.value, (ordered_json{{"code", "PASSWORD_REQUIRED"}, {"message", "备份密码不能为空"}}));
  auto b = restore(temp.path() / "missing.bak");
  EXPECT_EQ(b.value, (ordered_json{{"code", "NOT_FOUND"}, {"message", "备份文件不存在"}}));
}

TEST_F(RestoreTest, MakesTheFolderEqualToTheBackup) {
  fs::path inner = app_dir() / "backups";
  configure(inner);
  Tree original{{"a.txt", "A"}, {"sub/b.txt", "B"}, {"deep/x/y/z.txt", "Z"}};
  put(app_dir(), original);
  fs::path file = make_backup();
  std::string config_before = read_file(app_dir() / "backup_config.json");

  // Edits after the backup.
  write_file(app_dir() / "a.txt", "changed");
  fs::remove(app_dir() / "sub" / "b.txt");
  write_file(app_dir() / "new.txt", "new");
  write_file(app_dir() / "newdir" / "deeper" / "n.txt", "n");
  write_file(inner / "keep.bak", "kept");

  auto a = restore(file);
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  Tree expected = original;
  expected["backup_config.json"] = config_before;
  expected["backups/keep.bak"] = "kept";
  expected["backups/" + file.filename().string()] = read_file(file);
  EXPECT_EQ(read_tree(app_dir()), expected);
  EXPECT_FALSE(fs::exists(app_dir() / "newdir"));
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  EXPECT_EQ(beside_app_dir(), std::vector<std::string>{"com.corvane.app"});
}

TEST_F(RestoreTest, AnAppDataFolderOnAFileSystemOfItsOwn) {
  // The app data folder mounted apart from the folder beside it where a restore keeps its files: here a
  // link to a folder in /dev/shm.
  const fs::path mount = fs::path("/dev/shm") / ("corvane-restore-test-" + random_alnum_string(8));
  std::error_code ec;
  if (!fs::create_directory(mount, ec) || ec) GTEST_SKIP() << "no /dev/shm";
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{mount};
  struct stat a {
  }, b{};
  if (::stat(mount.c_str(), &a) != 0 || ::stat(app_dir().parent_path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const fs::path app = app_dir();  // app_dir() would make the folder again
  fs::remove_all(app);
  fs::create_directory_symlink(mount, app);
  configure(backup_dir());
  Tree original;
  for (int i = 0; i < 8; ++i) original["a" + std::to_string(i) + ".txt"] = "A" + std::to_string(i);
  original["sub/b.txt"] = "B";
  original["blocker"] = "a file in the backup";
  put(mount, original);
  fs::path file = make_backup();
  original["backup_config.json"] = read_file(mount / "backup_config.json");

  // Files the backup lacks are removed across the mount.
  write_file(mount / "extra.txt", "extra");
  write_file(mount / "a0.txt", "changed");
  ASSERT_TRUE(restore(file).resolved);
  EXPECT_EQ(read_tree(mount), original);

  // A restore that fails half-way puts back, across the mount, what it had replaced.
  for (int i = 0; i < 8; ++i) write_file(mount / ("a" + std::to_string(i) + ".txt"), "changed");
  fs::remove(mount / "blocker");
  write_file(mount / "blocker" / "inside.txt", "a folder now");  // cannot be replaced by a file
  Tree before = read_tree(mount);
  EXPECT_EQ(restore(file).value["code"], "IO_ERROR");
  EXPECT_EQ(read_tree(mount), before);
  EXPECT_EQ(beside_app_dir(), std::vector<std::string>{"com.corvane.app"});
}

TEST_F(RestoreTest, WrongPasswordAndDamagedFilesTouchNothing) {
  configure(backup_dir());
  put(app_dir(), {{"a.txt", "A"}});
  fs::path file = make_backup();
  write_file(app_dir() / "b.txt", "B");
  Tree before = read_tree(app_dir());
  write_file(temp.path() / "short.bak", std::string(44, 'x'));
  write_file(temp.path() / "notzip.bak", encrypt_backup("not a zip at all", "pw"));
  struct Case {
    fs::path file;
    const char* password;
    const char* code;
  } cases[] = {
      {file, "other", "WRONG_PASSWORD"},
      {temp.path() / "short.bak", "pw", "DECRYPT_ERROR"},
      {temp.path() / "notzip.bak", "pw", "ZIP_ERROR"},
  };
  for (const Case& c : cases) {
    auto a = restore(c.file, c.password);
    EXPECT_EQ(a.value["code"], c.code) << c.file;
    EXPECT_EQ(read_tree(app_dir()), before);
    EXPECT_TRUE(names_in(tmp_dir()).empty());
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{"com.corvane.app"});
  }
}

TEST_F(RestoreTest, OnlyTheAppDataTreeIsRestoredAndAnArchiveWithoutOneIsRefused) {
  put(app_dir(), {{"old.txt", "old"}});
  auto a = restore(backup_of({{"app_data/a.txt", "a"}, {"other/b.txt", "b"}, {"../escape.txt", "e"}}));
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(read_tree(app_dir()), (Tree{{"a.txt", "a"}}));
  EXPECT_FALSE(fs::exists(temp.path() / "escape.txt"));

  for (const Tree& entries :
       {Tree{{"other/b.txt", "b"}}, Tree{{"app_data/", ""}, {"app_data/sub/", ""}}, Tree{}}) {
    auto refused = restore(backup_of(entries));
    EXPECT_EQ(refused.value,
              (ordered_json{{"code", "ZIP_ERROR"}, {"message", "invalid Zip archive: no app_data entries"}}));
    EXPECT_EQ(read_tree(app_dir()), (Tree{{"a.txt", "a"}}));
  }
}

TEST_F(RestoreTest, AFailedRestorePutsEverythingBack) {
  put(app_dir(), {{"a.txt", "A"}, {"b.txt", "B"}, {"keep/c.txt", "C"}});
  Tree before = read_tree(app_dir());
  // "x" is a folder here and a file in the archive: it cannot be replaced.
  write_file(app_dir() / "x" / "inside.txt", "I");
  before["x/inside.txt"] = "I";
  auto a = restore(backup_of({{"app_data/a.txt", "new A"},
                              {"app_data/n/new.txt", "N"},
                              {"app_data/x", "file"},
                              {"app_data/z.txt", "Z"}}));
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.value["code"], "IO_ERROR");
  EXPECT_EQ(read_tree(app_dir()), before);
  EXPECT_FALSE(fs::exists(app_dir() / "n"));
  EXPECT_EQ(beside_app_dir(), std::vector<std::string>{"com.corvane.app"});
}

TEST_F(RestoreTest, ADatabaseWrittenDuringTheBackupRestoresIntact) {
  configure(backup_dir());
  fs::path db_path = app_dir() / "data.db";
  {
    auto db = sqlite::Db::open(db_path);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto db = sqlite::Db::open(db_path);
    for (int i = 0; !stop; ++i) db.execute("INSERT INTO t(v) VALUES (?1)", std::string(2000, 'a' + i % 26));
  });
  while (sqlite::Db::open(db_path).query_value<int64_t>("SELECT count(*) FROM t") < 200)
    std::this_thread::yield();
  fs::path file;
  try {
    file = make_backup();
  } catch (...) {
    stop = true;
    writer.join();
    throw;
  }
  stop = true;
  writer.join();
  std::string zip = decrypt_backup(read_file(file), "pw");
  EXPECT_EQ(zip.find("data.db-wal"), std::string::npos);

  fs::remove(db_path);
  auto a = restore(file);
  ASSERT_TRUE(a.resolved) << a.value.dump();
  auto db = sqlite::Db::open(db_path);
  EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check"), "ok");
  EXPECT_GE(db.query_value<int64_t>("SELECT count(*) FROM t"), 200);
}

TEST_F(RestoreTest, ARestoreWaitsForOpenDatabasesWithoutBlockingTheirThread) {
  configure(backup_dir());
  put(app_dir(), {{"a.txt", "A"}});
  fs::path file = make_backup();
  auto first = sqlite::Db::open(app_dir() / "one.db");
  std::future<void> restoring = std::async(std::launch::async, [&] { restore_backup_file(file, "pw"); });
  // A thread that already holds a database opens another one while the restore waits.
  auto second = sqlite::Db::open(app_dir() / "two.db");
  second.exec("CREATE TABLE IF NOT EXISTS t(x)");
  EXPECT_EQ(restoring.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  second = sqlite::Db();
  first = sqlite::Db();
  restoring.get();
  EXPECT_EQ(read_tree(app_dir()).count("a.txt"), 1u);
}

TEST_F(RestoreTest, PutsBackTheBackupFolderChangedMeanwhileAndKeepsOtherChanges) {
  configure(backup_dir());
  put(app_dir(), {{"a.txt", "A"}});
  fs::path file = make_backup();
  // An open database holds the restore before it puts files in place, after it read the settings.
  auto held = sqlite::Db::open(app_dir() / "held.db");
  std::future<void> restoring = std::async(std::launch::async, [&] { restore_backup_file(file, "pw"); });
  auto restore_folder_made = [&] {
    for (const std::string& name : beside_app_dir())
      if (name.find(".restore-") != std::string::npos) return true;
    return false;
  };
  while (!restore_folder_made() &&
         restoring.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
  }
  update_backup_config([&](BackupConfig& c) {
    c.local.backup_dir = (outside.path() / "elsewhere").string();
    c.local.max_backups = 3;
    c.schedule.cron_expression = "0 0 5 * * *";
  });
  held = sqlite::Db();
  restoring.get();
  BackupConfig after = load_backup_config();
  EXPECT_EQ(after.local.backup_dir, backup_dir().string());
  EXPECT_EQ(after.local.max_backups, 3u);
  EXPECT_EQ(after.schedule.cron_expression, "0 0 5 * * *");
  EXPECT_EQ(read_tree(app_dir()).count("a.txt"), 1u);
}

}  // namespace
