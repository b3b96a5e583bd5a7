/*
 * Exercises restoring a local backup over the app data folder: the exact result after success, the
 * untouched or rolled-back state after failure, and recovery after a kill. The usual path is to
 * fill the folder, make a backup, edit the folder, restore, and compare read_tree with an expected
 * Tree. Checks on tmp_dir and on the names beside the app data folder prove that no working files
 * stay behind. Tests that need a restore to overlap other work run restore_backup_file on a second
 * thread, while the kill test runs the command in child processes. The saved settings are shared
 * state, so tests that make a real backup configure the backup folder first.
 */
#include <signal.h>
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
    // The zip name is the same in each call while the .bak name gets a random suffix, so one test
    // can build several backups and still hold the earlier paths.
    fs::path zip_path = temp.path() / "hand.zip";
    {
      // The inner block ends the writer's life before encrypt_backup_file reads the zip from disk.
      zip::Writer w(zip_path);
      for (const auto& [name, content] : entries) w.add_bytes(name, content, zip::Method::Deflate);
      w.finish();
    }
    fs::path out = temp.path() / ("hand-" + random_alnum_string(4) + ".bak");
    encrypt_backup_file(zip_path, out, password);
    return out;
  }

  // Goes through the command, so a failure comes back as an answer with a code and a message that
  // the tests compare, not as an exception.
  support::CommandAnswer restore(const fs::path& file, const std::string& password = "pw") {
    return call("restore_local_backup", {{"backupPath", file.string()}, {"password", password}});
  }

  // The entry names of a backup file.
  std::vector<std::string> archived(const fs::path& file, const std::string& password = "pw") {
    // The reader takes a path, so the decrypted bytes pass through a file. The names are sorted at
    // the end so that callers can compare them without depending on the order of entries in the
    // archive.
    fs::path zip_path = temp.path() / "archived.zip";
    write_file(zip_path, decrypt_backup(read_file(file), password));
    zip::Reader r(zip_path);
    std::vector<std::string> names;
    while (auto e = r.next()) names.push_back(e->name);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool restore_folder_beside() const {
    for (const std::string& name : beside_app_dir())
      if (name.find(".restore-") != std::string::npos) return true;
    return false;
  }
};

// Both calls name a file that does not exist. The empty password must win over that, so the first
// answer tells which check runs first; with a password given, the missing file is reported.
TEST_F(RestoreTest, CommandChecksPasswordBeforeTheFile) {
  auto a = restore(temp.path() / "missing.bak", "");
  EXPECT_EQ(a.value, (ordered_json{{"code", "PASSWORD_REQUIRED"}, {"message", "备份密码不能为空"}}));
  auto b = restore(temp.path() / "missing.bak");
  EXPECT_EQ(b.value, (ordered_json{{"code", "NOT_FOUND"}, {"message", "备份文件不存在"}}));
}

TEST_F(RestoreTest, MakesTheFolderEqualToTheBackup) {
  // The backup folder lies inside the folder being restored. A restore must therefore leave this
  // subfolder alone while it removes other files that the backup lacks.
  fs::path inner = app_dir() / "backups";
  configure(inner);
  Tree original{{"a.txt", "A"}, {"sub/b.txt", "B"}, {"deep/x/y/z.txt", "Z"}};
  put(app_dir(), original);
  fs::path file = make_backup();
  std::string config_before = read_file(app_dir() / "backup_config.json");

  // Edits after the backup.
  write_file(app_dir() / "a.txt", "changed");
  // With the line above, the edits cover each kind of difference: a changed file, a removed one,
  // an added one, and one added in new nested folders. The file in the backup folder is the
  // exception that has to survive.
  fs::remove(app_dir() / "sub" / "b.txt");
  write_file(app_dir() / "new.txt", "new");
  write_file(app_dir() / "newdir" / "deeper" / "n.txt", "n");
  write_file(inner / "keep.bak", "kept");

  auto a = restore(file);
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  // The expected tree is the backed-up files plus two things a restore keeps although they are not
  // archived: the settings file and the contents of the backup folder, including the very backup
  // being restored.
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
  // create_directory returns false both on an error and when the name is already taken, and either
  // case skips the test, so the cleanup below can never delete a folder that this test did not
  // make.
  std::error_code ec;
  if (!fs::create_directory(mount, ec) || ec) GTEST_SKIP() << "no /dev/shm";
  // Removes the folder on every way out, including a skip or a failed ASSERT, which return early.
  // The error_code overload keeps the destructor from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{mount};
  // The struct keyword is required because stat is also the name of the function called below.
  struct stat a {
  }, b{};
  // Equal device numbers mean both folders are on one file system. A plain rename would then work
  // between them and the test would prove nothing, since rename fails with EXDEV only across file
  // systems.
  if (::stat(mount.c_str(), &a) != 0 || ::stat(app_dir().parent_path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const fs::path app = app_dir();  // app_dir() would make the folder again
  // The real folder has to go first, because a link cannot be created under a name that is in use.
  fs::remove_all(app);
  fs::create_directory_symlink(mount, app);
  configure(backup_dir());
  Tree original;
  // The names a0.txt to a7.txt sort before "blocker", so a restore working in name order has
  // already replaced eight files when it reaches the one that fails.
  for (int i = 0; i < 8; ++i) original["a" + std::to_string(i) + ".txt"] = "A" + std::to_string(i);
  original["sub/b.txt"] = "B";
  original["blocker"] = "a file in the backup";
  put(mount, original);
  fs::path file = make_backup();
  // The settings file is not archived but stays in place during a restore, so it belongs to the
  // expected tree.
  original["backup_config.json"] = read_file(mount / "backup_config.json");

  // Files the backup lacks are removed across the mount.
  write_file(mount / "extra.txt", "extra");
  write_file(mount / "a0.txt", "changed");
  ASSERT_TRUE(restore(file).resolved);
  EXPECT_EQ(read_tree(mount), original);

  // A restore that fails half-way puts back, across the mount, what it had replaced.
  for (int i = 0; i < 8; ++i) write_file(mount / ("a" + std::to_string(i) + ".txt"), "changed");
  // The restore above left "blocker" as a plain file. It has to be removed before a folder of the
  // same name can take its place.
  fs::remove(mount / "blocker");
  write_file(mount / "blocker" / "inside.txt", "a folder now");  // cannot be replaced by a file
  // Taken after the edits: a failed restore must return to the state just before it started, with
  // "changed" in a0.txt to a7.txt, and not to the state of the backup.
  Tree before = read_tree(mount);
  EXPECT_EQ(restore(file).value["code"], "IO_ERROR");
  EXPECT_EQ(read_tree(mount), before);
  EXPECT_EQ(beside_app_dir(), std::vector<std::string>{"com.corvane.app"});
}

TEST_F(RestoreTest, WrongPasswordAndDamagedFilesTouchNothing) {
  configure(backup_dir());
  put(app_dir(), {{"a.txt", "A"}});
  fs::path file = make_backup();
  // Written after the backup, so a restore that took any effect would remove this file and show up
  // in the comparison with the snapshot.
  write_file(app_dir() / "b.txt", "B");
  Tree before = read_tree(app_dir());
  write_file(temp.path() / "short.bak", std::string(44, 'x'));
  // Encrypted with the right password, so decryption succeeds and the failure comes from reading
  // the content as a zip.
  write_file(temp.path() / "notzip.bak", encrypt_backup("not a zip at all", "pw"));
  // A FIFO would hold a restore that opened it, and every backup and restore after it, for ever.
  ASSERT_EQ(::mkfifo((temp.path() / "pipe.bak").c_str(), 0600), 0);
  fs::create_directories(temp.path() / "folder.bak");
  // Each case is refused for a different reason, and the code tells the user which one. None may
  // change the app data folder, so one snapshot serves all of them.
  struct Case {
    fs::path file;
    const char* password;
    const char* code;
  } cases[] = {
      {file, "other", "WRONG_PASSWORD"},
      {temp.path() / "short.bak", "pw", "DECRYPT_ERROR"},
      {temp.path() / "notzip.bak", "pw", "ZIP_ERROR"},
      {temp.path() / "pipe.bak", "pw", "IO_ERROR"},
      {temp.path() / "folder.bak", "pw", "IO_ERROR"},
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
  // Entries outside app_data/ are ignored without failing the restore, even the one with a parent
  // path. The old.txt file goes because the archive does not have it.
  auto a = restore(backup_of({{"app_data/a.txt", "a"}, {"other/b.txt", "b"}, {"../escape.txt", "e"}}));
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(read_tree(app_dir()), (Tree{{"a.txt", "a"}}));
  EXPECT_FALSE(fs::exists(temp.path() / "escape.txt"));

  // Three archives without a file under app_data/: another tree, folder entries alone, and no
  // entries at all. Restoring any of them as an empty tree would wipe the folder, so they are
  // refused and a.txt from the first restore stays.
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
  // The snapshot was taken before this file existed, so it is added by hand.
  before["x/inside.txt"] = "I";
  // In name order, a.txt is replaced and n/new.txt created before "x" fails, while z.txt comes
  // after it. The files b.txt and keep/c.txt are missing from the archive, so a finished restore
  // would have removed them; after the rollback all of them must be back.
  auto a = restore(backup_of({{"app_data/a.txt", "new A"},
                              {"app_data/n/new.txt", "N"},
                              {"app_data/x", "file"},
                              {"app_data/z.txt", "Z"}}));
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.value["code"], "IO_ERROR");
  EXPECT_EQ(read_tree(app_dir()), before);
  // Undoing n/new.txt includes removing the folder that was created for it.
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
  // Waits until the writer is well under way, so the backup overlaps its inserts. The 200 rows are
  // committed before the backup starts, which gives the lower bound checked at the end.
  while (sqlite::Db::open(db_path).query_value<int64_t>("SELECT count(*) FROM t") < 200)
    std::this_thread::yield();
  fs::path file;
  // Destroying a std::thread that is still joinable ends the process, so the writer must be
  // stopped and joined before an exception leaves this scope.
  try {
    file = make_backup();
  } catch (...) {
    stop = true;
    writer.join();
    throw;
  }
  stop = true;
  writer.join();
  // Zip stores entry names uncompressed, so searching the raw bytes shows whether the write-ahead
  // log was archived as a file of its own.
  std::string zip = decrypt_backup(read_file(file), "pw");
  EXPECT_EQ(zip.find("data.db-wal"), std::string::npos);

  fs::remove(db_path);
  auto a = restore(file);
  ASSERT_TRUE(a.resolved) << a.value.dump();
  auto db = sqlite::Db::open(db_path);
  EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check"), "ok");
  // The exact count depends on how far the writer had got when the database was copied, so only
  // the lower bound can be checked.
  EXPECT_GE(db.query_value<int64_t>("SELECT count(*) FROM t"), 200);
}

TEST_F(RestoreTest, ARestoreWaitsForOpenDatabasesWithoutBlockingTheirThread) {
  configure(backup_dir());
  put(app_dir(), {{"a.txt", "A"}});
  fs::path file = make_backup();
  // This open database keeps the restore waiting until it is closed below.
  auto first = sqlite::Db::open(app_dir() / "one.db");
  std::future<void> restoring = std::async(std::launch::async, [&] { restore_backup_file(file, "pw"); });
  // A thread that already holds a database opens another one while the restore waits.
  auto second = sqlite::Db::open(app_dir() / "two.db");
  second.exec("CREATE TABLE IF NOT EXISTS t(x)");
  // A zero wait merely asks whether the restore has ended. If opening the second database had to
  // queue behind the waiting restore, this thread would never get here to close the first one, and
  // both would hang.
  EXPECT_EQ(restoring.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Assigning an empty Db closes the handle. Both must be closed before get(), which would
  // otherwise wait for a restore that is waiting for this thread.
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
  // The restore's folder appearing is the sign that the settings have been read. The loop also
  // ends if the restore finishes or fails early, so that get() can report the error instead of the
  // test spinning; the 5 ms wait paces the polling.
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
  // The backup folder returns to the value the restore read at its start, while the limit and the
  // schedule changed during the wait keep their new values.
  EXPECT_EQ(after.local.backup_dir, backup_dir().string());
  EXPECT_EQ(after.local.max_backups, 3u);
  EXPECT_EQ(after.schedule.cron_expression, "0 0 5 * * *");
  EXPECT_EQ(read_tree(app_dir()).count("a.txt"), 1u);
}

// A restore killed at each point (in a process of its own, as a crash would end it), then the next start
// of the command tool: the app data folder is as it was before the restore, or as the backup has it,
// and the restore's folder is gone.
TEST_F(RestoreTest, ARestoreKilledAtAnyPointIsUndoneOrFinishedAtTheNextStart) {
  configure(backup_dir());
  const fs::path db_path = app_dir() / "test.db";
  auto insert_rows = [](sqlite::Db& db, int n) {
    for (int i = 0; i < n; ++i) db.execute("INSERT INTO t(v) VALUES (?1)", std::string(900, 'a' + i % 26));
  };
  {
    auto db = sqlite::Db::open(db_path);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    insert_rows(db, 100);
  }
  Tree files{{"keep.txt", "k"}};
  for (int i = 0; i < 40; ++i) files["notes/n" + std::to_string(i) + ".txt"] = "backup " + std::to_string(i);
  put(app_dir(), files);
  const fs::path file = make_backup();
  // Drops test.db and its companions such as test.db-wal, because opening a database may rewrite
  // these files. The database is judged by its integrity and its row count instead.
  auto without_db = [](Tree t) {
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("test.db"); });
    return t;
  };
  const Tree as_backed_up = without_db(read_tree(app_dir()));

  // After the backup: every file rewritten, one removed, one added, the database grown and shrunk, and
  // then left by a writer that died with its last rows only in test.db-wal.
  for (int i = 0; i < 40; ++i) write_file(app_dir() / ("notes/n" + std::to_string(i) + ".txt"), "changed");
  fs::remove(app_dir() / "keep.txt");
  write_file(app_dir() / "extra" / "new.txt", "not in the backup");
  {
    auto db = sqlite::Db::open(db_path);
    // The ids run from 1 to 500 after this insert, 100 from before the backup and 400 new.
    // Deleting the even ones leaves 250 rows.
    insert_rows(db, 400);
    db.exec("DELETE FROM t WHERE id % 2 = 0");
  }
  const fs::path crash = temp.path() / "crash";
  fs::create_directories(crash);
  // Copied after the block above closed the database, which moves the log into the main file, so
  // the copy is complete without a -wal file.
  fs::copy_file(db_path, crash / "test.db");
  {
    auto db = sqlite::Db::open(crash / "test.db");
    // Without automatic checkpoints the 150 new rows stay in the log. The log is copied while the
    // connection is open, because closing the last one would merge and delete it. It fits the
    // app's test.db, which has the same bytes as the copy it was written against, and brings the
    // count to 250 + 150 = 400.
    db.exec("PRAGMA wal_autocheckpoint=0");
    insert_rows(db, 150);
    fs::copy_file(crash / "test.db-wal", app_dir() / "test.db-wal");
  }
  // Kept outside the app data folder, so each case can start again from identical files.
  const fs::path saved = temp.path() / "before";
  fs::copy(app_dir(), saved, fs::copy_options::recursive);
  const Tree before = read_tree(app_dir());

  // The point "committed" is the one after which the next start has to complete the restore; a
  // kill at any of the others has to be undone.
  struct Case {
    std::string kill_at;
    bool finished;
  } cases[] = {{"unpacked", false}, {"journal", false},        {"step:1", false},
               {"step:20", false},  {"placed:test.db", false}, {"committed", true}};
  for (const Case& c : cases) {
    fs::remove_all(app_dir());
    fs::copy(saved, app_dir(), fs::copy_options::recursive);
    const std::string args = ordered_json{{"backupPath", file.string()}, {"password", "pw"}}.dump();
    const int killed =
        wait_for(spawn_invoke("restore_local_backup", args, {"CORVANE_INVOKE_KILL_RESTORE=" + c.kill_at}));
    // Dying by SIGKILL proves that the child reached the named point. The signal cannot be caught,
    // so no destructor or handler gets to tidy up.
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << c.kill_at;
    EXPECT_TRUE(restore_folder_beside()) << c.kill_at;

    // The next start.
    const int started = wait_for(spawn_invoke("list_local_backups", "{}"));
    ASSERT_TRUE(WIFEXITED(started) && WEXITSTATUS(started) == 0) << c.kill_at;
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{"com.corvane.app"}) << c.kill_at;
    EXPECT_TRUE(names_in(tmp_dir()).empty()) << c.kill_at;
    if (c.finished) {
      EXPECT_EQ(without_db(read_tree(app_dir())), as_backed_up) << c.kill_at;
      EXPECT_FALSE(fs::exists(app_dir() / "extra")) << c.kill_at;
    } else {
      // Compares the database files byte for byte too, so it has to come before the database is
      // opened below, which could merge the log into the main file.
      EXPECT_EQ(read_tree(app_dir()), before) << c.kill_at;
    }
    auto db = sqlite::Db::open(db_path);
    EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check"), "ok") << c.kill_at;
    // The backup holds the first 100 rows. The state before the restore has 400, of which 150 are
    // found only if test.db-wal was put back together with test.db.
    EXPECT_EQ(db.query_value<int64_t>("SELECT count(*) FROM t"), c.finished ? 100 : 400) << c.kill_at;
  }
}

TEST_F(RestoreTest, TheBackupFolderInsideTheAppDataFolderIsKnownByAnySpelling) {
  // Through this link the backup folder has a path that shares no beginning with the app data
  // folder's, so comparing the two as text would not find it inside.
  const fs::path link = outside.path() / "app-link";
  fs::create_directories(outside.path());
  fs::create_directory_symlink(app_dir(), link);
  const std::string app = app_dir().string();
  put(app_dir(), {{"a.txt", std::string(5000, 'a')}, {"sub/b.txt", "B"}});
  for (const std::string& spelling :
       {app + "/backups", app + "/backups/", app + "/./backups", (link / "backups").string()}) {
    fs::remove_all(app_dir() / "backups");
    fs::remove(app_dir() / "later.txt");
    configure(fs::path(spelling));
    std::vector<LocalBackupResult> made;
    // If the backup folder were archived, the second backup would contain the first and the third
    // would contain both, so the sizes would grow.
    for (int i = 0; i < 3; ++i) made.push_back(run_local_backup("pw"));
    // None holds the ones before it.
    for (const LocalBackupResult& r : made) EXPECT_EQ(r.size, made[0].size) << spelling;
    EXPECT_EQ(archived(made[0].path), (std::vector<std::string>{"app_data/a.txt", "app_data/sub/b.txt"}))
        << spelling;
    const Tree backups = read_tree(app_dir() / "backups");
    ASSERT_EQ(backups.size(), 3u) << spelling;

    write_file(app_dir() / "later.txt", "after the backups");
    // Restoring the oldest of the three must keep itself and the two newer ones. The removal of
    // later.txt shows that the restore did its work.
    auto a = restore(made[0].path);
    ASSERT_TRUE(a.resolved) << spelling << ": " << a.value.dump();
    EXPECT_EQ(read_tree(app_dir() / "backups"), backups) << spelling;
    EXPECT_FALSE(fs::exists(app_dir() / "later.txt")) << spelling;
  }
}

TEST_F(RestoreTest, LinksAreNeitherArchivedNorFollowed) {
  configure(backup_dir());
  const fs::path elsewhere = outside.path() / "elsewhere";
  const Tree outside_files{{"media/x.png", "outside picture"}, {"secret.txt", "outside text"}};
  put(elsewhere, outside_files);
  put(app_dir(), {{"a.txt", "A"}});
  fs::create_directory_symlink(elsewhere / "media", app_dir() / "media");
  fs::create_symlink(elsewhere / "secret.txt", app_dir() / "notes.txt");
  const fs::path file = make_backup();
  EXPECT_EQ(archived(file), std::vector<std::string>{"app_data/a.txt"});

  // A backup from when both were plain files and folders, restored over the links; then the backup made
  // with the links.
  for (const fs::path& backup : {backup_of({{"app_data/a.txt", "A2"},
                                            {"app_data/media/x.png", "backup picture"},
                                            {"app_data/media/new.png", "N"},
                                            {"app_data/notes.txt", "backup text"}}),
                                 file}) {
    auto a = restore(backup);
    ASSERT_TRUE(a.resolved) << a.value.dump();
    // The first backup has files under both link names. Writing through the links would change
    // x.png and secret.txt outside and add new.png there, so the outside tree must stay the same.
    EXPECT_EQ(read_tree(elsewhere), outside_files);
    // The second backup has no entries for the links, and they must not be removed as extra files
    // either.
    EXPECT_TRUE(fs::is_symlink(app_dir() / "media"));
    EXPECT_TRUE(fs::is_symlink(app_dir() / "notes.txt"));
  }
  // The second backup holds "A" and the first "A2", so this shows that the later restore took
  // effect.
  EXPECT_EQ(read_file(app_dir() / "a.txt"), "A");
}

}  // namespace
