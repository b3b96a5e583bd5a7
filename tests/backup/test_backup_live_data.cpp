// Backups of an app data folder that changes underneath them: folders that come and go while it is walked,
// a database left mid-transaction by a writer that died, a database that another process keeps locked.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "backup_fixture.hpp"
#include "services/backup/backup_archive.hpp"
#include "services/backup/backup_service.hpp"
#include "utils/sqlite.hpp"
#include "utils/zip.hpp"

extern char** environ;

using namespace corvane;
using namespace corvane::testing_backup;

namespace {

// A Python 3 script (the sqlite3 module) running in a process of its own until it is told to end: it
// writes "ready" once it has done its work and ends when its standard input closes.
class PythonChild {
 public:
  PythonChild(const fs::path& script, const std::string& arg) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = "/usr/bin/python3", file = script.string(), a = arg;
    char* argv[] = {program.data(), file.data(), a.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PythonChild() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonChild(const PythonChild&) = delete;
  PythonChild& operator=(const PythonChild&) = delete;

  // Blocks until the child said "ready" (true) or ended without saying it.
  bool ready() {
    std::string text;
    char c;
    while (text.find("ready") == std::string::npos && ::read(stdout_, &c, 1) == 1) text.push_back(c);
    return text.find("ready") != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// SQLite's own view of a full file system: while the object lives, the files that SQLite opens below
// `folder` get `room` bytes of writes in all, and the write that would pass it fails with SQLITE_FULL, as
// the unix file layer reports a full disk. It is the default VFS meanwhile; other files are untouched.
class FullFolderVfs {
 public:
  FullFolderVfs(const fs::path& folder, sqlite3_int64 room) {
    state() = State{sqlite3_vfs_find(nullptr), folder.string(), room};
    vfs_ = *state().real;
    vfs_.zName = "full-folder";
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(Limited)) + state().real->szOsFile;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullFolderVfs() {
    sqlite3_vfs_register(state().real, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  FullFolderVfs(const FullFolderVfs&) = delete;
  FullFolderVfs& operator=(const FullFolderVfs&) = delete;

 private:
  struct State {
    sqlite3_vfs* real = nullptr;
    std::string folder;
    sqlite3_int64 room = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
  // A file below the folder: our methods in front of the real file, which follows in the same memory.
  struct Limited {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<Limited*>(f)->real(); }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    State& s = state();
    if (!name || !std::string_view(name).starts_with(s.folder + "/"))
      return s.real->xOpen(s.real, name, f, flags, out_flags);
    auto* limited = reinterpret_cast<Limited*>(f);
    limited->base.pMethods = nullptr;
    const int rc = s.real->xOpen(s.real, name, limited->real(), flags, out_flags);
    if (rc == SQLITE_OK) limited->base.pMethods = &methods();
    return rc;
  }
  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods m = {
        1,
        [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
          return real(f)->pMethods->xRead(real(f), b, n, o);
        },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
          if (state().room < n) {
            state().room = 0;
            return SQLITE_FULL;
          }
          state().room -= n;
          return real(f)->pMethods->xWrite(real(f), b, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
        [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    };
    return m;
  }

  sqlite3_vfs vfs_{};
};

class LiveDataTest : public BackupTest {
 protected:
  fs::path script(const std::string& text) {
    fs::path p = temp.path() / ("child-" + random_alnum_string(6) + ".py");
    write_file(p, text);
    return p;
  }

  // The entry names of a backup file, read by our reader and, where it is installed, by bsdtar.
  std::pair<std::set<std::string>, std::set<std::string>> names_of(const fs::path& backup) {
    fs::path zip_path = temp.path() / ("read-" + random_alnum_string(6) + ".zip");
    decrypt_backup_file(backup, zip_path, "pw");
    std::set<std::string> ours, theirs;
    zip::Reader reader(zip_path);
    while (auto e = reader.next()) ours.insert(e->name);
    if (std::system("command -v bsdtar >/dev/null 2>&1") == 0) {
      fs::path list = temp.path() / "list.txt";
      EXPECT_EQ(std::system(("bsdtar -tf " + zip_path.string() + " > " + list.string()).c_str()), 0);
      std::ifstream in(list);
      for (std::string line; std::getline(in, line);) theirs.insert(line);
    } else {
      theirs = ours;
    }
    fs::remove(zip_path);
    return {ours, theirs};
  }
};

TEST_F(LiveDataTest, FoldersThatComeAndGoDuringTheWalkNeverCostTheOtherFiles) {
  std::set<std::string> stable;
  for (int i = 0; i < 200; ++i) {
    std::string rel = "notes/" + std::to_string(i % 10) + "/n" + std::to_string(i) + ".md";
    write_file(app_dir() / rel, "note " + std::to_string(i));
    stable.insert("app_data/" + rel);
  }
  fs::create_directories(backup_dir());

  // Another writer keeps making a folder of drafts beside the notes and removing it again.
  std::atomic<bool> stop{false};
  std::thread churn([&, dir = app_dir() / "notes"] {
    while (!stop) {
      for (int k = 0; k < 10; ++k) {
        fs::path d = dir / std::to_string(k) / "drafts" / "old";
        std::error_code ec;
        fs::create_directories(d, ec);
        for (int i = 0; i < 3; ++i) std::ofstream(d / ("d" + std::to_string(i))) << "draft";
      }
      for (int k = 0; k < 10; ++k) {
        std::error_code ec;
        fs::remove_all(dir / std::to_string(k) / "drafts", ec);
      }
    }
  });
  for (int run = 0; run < 8; ++run) {
    BuiltBackup built = build_backup_archive(app_dir(), "corvane_backup_", "pw", backup_dir());
    auto [ours, theirs] = names_of(built.file);
    fs::remove(built.file);
    std::set<std::string> missing;
    for (const std::string& name : stable)
      if (!ours.contains(name) || !theirs.contains(name)) missing.insert(name);
    EXPECT_TRUE(missing.empty()) << "run " << run << ": " << missing.size() << " of 200 files missing";
  }
  stop = true;
  churn.join();
  EXPECT_TRUE(names_in(tmp_dir()).empty());
}

TEST_F(LiveDataTest, ADatabaseLeftMidTransactionRestoresWithItsCommittedRows) {
  configure(backup_dir());
  const fs::path db = app_dir() / "data" / "signals.db";
  fs::create_directories(db.parent_path());
  // 3,000 rows committed, then a transaction big enough to spill into the database file, never ended.
  ASSERT_TRUE(run_python(R"py(
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")
db.execute("BEGIN")
for i in range(3000):
    db.execute("INSERT INTO t(v) VALUES (?)", ("%0100d" % i,))
db.execute("COMMIT")
db.execute("PRAGMA cache_size=5")
db.execute("BEGIN")
db.execute("UPDATE t SET v = v || 'never committed'")
os._exit(0)
)py",
                         db.string()));
  ASSERT_TRUE(fs::exists(db.string() + "-journal"));  // hot: its writer is gone
  write_file(app_dir() / "a.txt", "A");

  fs::path file = run_local_backup("pw").path;
  // A fresh folder: the restore alone has to bring the database back.
  fs::remove_all(db.parent_path());
  fs::remove(app_dir() / "a.txt");
  restore_backup_file(file, "pw");

  sqlite::Db restored = sqlite::Db::open(db, {});
  EXPECT_EQ(restored.query_value<std::string>("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(restored.query_value<int64_t>("SELECT count(*) FROM t"), 3000);
  EXPECT_EQ(restored.query_value<int64_t>("SELECT count(*) FROM t WHERE v LIKE '%never committed'"), 0);
  EXPECT_EQ(read_file(app_dir() / "a.txt"), "A");
}

TEST_F(LiveDataTest, NoRoomForASnapshotInTheTempFolderFailsTheBackupAndLeavesNothing) {
  configure(backup_dir());
  write_file(backup_dir() / "20200101_1.bak", "an older backup");
  const fs::path db = app_dir() / "backtest.db";
  {
    sqlite::Db d = sqlite::Db::open(db, {});
    d.exec("CREATE TABLE t(v TEXT)");
    for (int i = 0; i < 200; ++i) d.execute("INSERT INTO t VALUES (?1)", std::string(1000, 'a' + i % 26));
  }
  write_file(app_dir() / "a.txt", "A");
  const std::string settings = read_file(backup_config_path());
  {
    FullFolderVfs full(tmp_dir(), 64 * 1024);
    auto a = call("create_local_backup", {{"password", "pw"}});
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value["code"], "IO_ERROR");
    EXPECT_EQ(a.value["message"], "the snapshot of backtest.db needs " + std::to_string(fs::file_size(db)) +
                                      " bytes in the temp folder " + tmp_dir().string() +
                                      ": No space left on device (os error 28)");
  }
  EXPECT_EQ(names_in(backup_dir()), std::vector<std::string>{"20200101_1.bak"});
  EXPECT_EQ(read_file(backup_dir() / "20200101_1.bak"), "an older backup");
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  EXPECT_EQ(read_file(backup_config_path()), settings);
  // With room the same backup is made, its database as a snapshot.
  auto a = call("create_local_backup", {{"password", "pw"}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(names_in(backup_dir()).size(), 2u);
}

TEST_F(LiveDataTest, ADatabaseHeldLockedEndsTheBackupWithinTheWaitAndFreesTheLock) {
  configure(backup_dir());
  const fs::path db = app_dir() / "held.db";
  {
    sqlite::Db d = sqlite::Db::open(db, {});
    d.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  }
  PythonChild holder(script(R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA locking_mode=EXCLUSIVE")
db.execute("BEGIN EXCLUSIVE")
db.execute("COMMIT")
print("ready", flush=True)
sys.stdin.read()
)py"),
                     db.string());
  ASSERT_TRUE(holder.ready());

  BuildOptions options;
  options.snapshot_wait = std::chrono::milliseconds(300);
  EXPECT_EQ(error_code_of([&] { run_local_backup("pw", options); }), "IO_ERROR: database is locked: held.db");
  EXPECT_TRUE(names_in(backup_dir()).empty());
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  // Nothing of the failed backup holds the other backups up.
  ASSERT_TRUE(lock_backup_operations().owns_lock());
  fs::remove(db);
  EXPECT_EQ(run_local_backup("pw", options).path.filename(), backup_date_text() + "_1.bak");
}

}  // namespace
