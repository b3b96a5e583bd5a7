/*
 * Drives local backups through the commands and the service functions, then checks the real
 * folders and the stored settings. A typical test stores a backup folder and a limit with
 * configure, lays out files, runs a command through call, and compares the answer with the file
 * names left behind. Without that configure step a backup ends in NOT_CONFIGURED. The tests follow
 * a backup from encrypted archive through the recorded time to pruning, including runs that fail
 * or are killed on the way. The last test covers how errors leave the blocking pool.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <random>
#include <stdexcept>

#include "backup_fixture.hpp"
#include "commands/blocking_task.hpp"
#include "services/backup/backup_archive.hpp"
#include "services/backup/backup_service.hpp"
#include "utils/rfc3339.hpp"

using namespace corvane;
using namespace corvane::testing_backup;
using nlohmann::ordered_json;

namespace {

// ordered_json keeps the keys as written here, code before message, and the tests compare the
// whole value rather than single fields.
ordered_json error(const char* code, const char* message) {
  return ordered_json{{"code", code}, {"message", message}};
}

TEST_F(BackupTest, CreateChecksPasswordAndFolderFirst) {
  // No folder is configured yet either, so this answer shows that the password is checked before
  // the folder.
  auto empty = call("create_local_backup", {{"password", ""}});
  EXPECT_FALSE(empty.resolved);
  EXPECT_EQ(empty.value, error("PASSWORD_REQUIRED", "备份密码不能为空"));
  auto unconfigured = call("create_local_backup", {{"password", "pw"}});
  EXPECT_EQ(unconfigured.value, error("NOT_CONFIGURED", "本地备份目录未配置"));
  // The data folder itself is refused as a backup target, with the same code as a missing folder.
  configure(app_dir());
  auto same = call("create_local_backup", {{"password", "pw"}});
  EXPECT_EQ(same.value["code"], "NOT_CONFIGURED");
  // A refused run leaves nothing behind: no work folder, and beside the data only the settings
  // file that configure wrote.
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  EXPECT_EQ(names_in(app_dir()), std::vector<std::string>{"backup_config.json"});
}

TEST_F(BackupTest, CreateWritesNumberedFilesAndRecordsTheTime) {
  put(app_dir(), {{"a.txt", "A"}, {"sub/b.txt", "B"}});
  fs::path dir = backup_dir() / "nested";  // created with its parents
  configure(dir);
  std::string today = backup_date_text();

  // One blank is a valid password; only the empty text is refused.
  auto first = call("create_local_backup", {{"password", " "}});
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["filename"], today + "_1.bak");
  EXPECT_EQ(first.value["location"], "local");
  fs::path file = dir / (today + "_1.bak");
  EXPECT_EQ(first.value["file_size"], fs::file_size(file));
  std::string zip = decrypt_backup(read_file(file), " ");
  // The encrypted file is always 60 bytes longer than the archive inside it, so an archive of
  // 1,000 bytes gives a file of 1,060.
  EXPECT_EQ(first.value["file_size"], zip.size() + 60);
  std::string last = load_backup_config().schedule.last_backup_at;
  auto recorded = parse_rfc3339(last);
  auto created = parse_rfc3339(first.value["created_at"].get<std::string>());
  ASSERT_TRUE(recorded && created);
  // The recorded time may be earlier than the reported creation time but never later.
  EXPECT_LE(*recorded, *created);
  EXPECT_TRUE(names_in(tmp_dir()).empty());

  // The next number is the highest of today plus one, not the first gap: with _1 and _3 present it
  // is _4, and _2 stays unused. The 9 belongs to another date and does not count.
  write_file(dir / (today + "_3.bak"), "x");
  write_file(dir / "20000101_9.bak", "x");
  auto next = call("create_local_backup", {{"password", "pw"}});
  EXPECT_EQ(next.value["filename"], today + "_4.bak");
}

TEST_F(BackupTest, ListFiltersAndOrdersByName) {
  // With no folder configured the list is empty rather than an error.
  EXPECT_EQ(list_local_backups(), std::vector<BackupEntry>{});
  configure(backup_dir());
  EXPECT_EQ(call("list_local_backups").value, ordered_json::array());
  // The ending must be .bak or .zip in lower case with something before it, so a.BAK, .bak and
  // a.bak.old drop out. The partial file is hidden by its .tmp ending.
  put(backup_dir(), {{"20250131_9.bak", "123"},
                     {"20250131_10.bak", "1"},
                     {"manual.bak", ""},
                     {"a.BAK", ""},
                     {".bak", ""},
                     {"a.bak.old", ""},
                     {"x.b.zip", ""},
                     {".corvane-partial-1.tmp", ""}});
  // Listing goes by name alone, so a folder with a fitting name appears too. Pruning is stricter
  // and skips folders.
  fs::create_directories(backup_dir() / "old.bak");
  auto list = list_local_backups();
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.filename);
  // Names run in descending text order, not by number: 20250131_9 comes before 20250131_10 because
  // '9' sorts after '1'. Pruning compares the numbers instead.
  EXPECT_EQ(names, (std::vector<std::string>{"x.b.zip", "old.bak", "manual.bak", "20250131_9.bak",
                                             "20250131_10.bak"}));
  EXPECT_EQ(list[3].file_size, 3u);
  EXPECT_EQ(list[3].location, "local");
  EXPECT_TRUE(parse_rfc3339(list[3].created_at));
  EXPECT_TRUE(list[3].created_at.ends_with("+00:00"));
}

TEST_F(BackupTest, PruneKeepsTheNewestByDateThenNumber) {
  // The date decides first, then the number as a number: 20250130_99 is older than 20250131_1, and
  // _9 is older than _10. Endings .bak and .zip count alike. A limit of 0 means no limit. Names
  // without a date and number are neither counted nor deleted, so the last row loses only
  // 20250131_1.bak.
  struct Case {
    std::vector<std::string> files;
    uint32_t max;
    std::vector<std::string> left;
  } cases[] = {
      {{"20250131_1.bak", "20250131_2.bak", "20250131_3.bak"}, 2, {"20250131_2.bak", "20250131_3.bak"}},
      {{"20250131_9.bak", "20250131_10.bak"}, 1, {"20250131_10.bak"}},
      {{"20250130_99.bak", "20250131_1.zip", "20250131_2.bak"}, 2, {"20250131_1.zip", "20250131_2.bak"}},
      {{"20250131_1.bak", "20250131_2.bak", "20250131_3.bak"},
       0,
       {"20250131_1.bak", "20250131_2.bak", "20250131_3.bak"}},
      {{"manual.bak", "my_notes.zip", "a_b.BAK", "20250131_1.bak", "20250131_2.bak",
        ".corvane-partial-x_1.bak.tmp"},
       1,
       {".corvane-partial-x_1.bak.tmp", "20250131_2.bak", "a_b.BAK", "manual.bak", "my_notes.zip"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(backup_dir());
    for (const auto& f : c.files) write_file(backup_dir() / f, "x");
    BackupConfig config;
    config.local.backup_dir = backup_dir().string();
    config.local.max_backups = c.max;
    prune_local_backups(config);
    EXPECT_EQ(names_in(backup_dir()), c.left);
  }
}

// The backup a run writes is the one it reports, whatever else the folder holds; only regular files go.
TEST_F(BackupTest, PruningKeepsTheBackupItJustWroteAndDeletesOnlyFiles) {
  const std::string today = backup_date_text();
  // The target lies outside the backup folder, so damage done by following the link would show in
  // its text.
  const fs::path target = outside.path() / "target.bak";
  struct Case {
    const char* stray;  // beside an old backup 20200101_1.bak
    uint32_t max;
    std::vector<std::string> left;  // besides the new backup
  } cases[] = {
      {"future-dated file", 1, {}},      {"future-dated file", 2, {"20991231_1.bak"}},
      {"folder", 1, {"20200103_1.bak"}}, {"folder", 2, {"20200101_1.bak", "20200103_1.bak"}},
      {"link", 1, {"20200102_1.bak"}},   {"link", 2, {"20200101_1.bak", "20200102_1.bak"}},
  };
  // The new backup takes one place of the limit even when another name has a later date: with max
  // 1 the 2099 file goes, with max 2 it stays. Folders and links take no place, so max 2 with a
  // link leaves three names.
  for (const Case& c : cases) {
    const std::string row = std::string(c.stray) + ", max " + std::to_string(c.max);
    // An empty folder makes numbering start again, which is why each row expects _1.
    fs::remove_all(backup_dir());
    configure(backup_dir(), c.max);
    write_file(backup_dir() / "20200101_1.bak", "old");
    write_file(target, "the link's target");
    if (c.stray == std::string("future-dated file")) write_file(backup_dir() / "20991231_1.bak", "ahead");
    if (c.stray == std::string("folder")) fs::create_directories(backup_dir() / "20200103_1.bak");
    if (c.stray == std::string("link")) fs::create_symlink(target, backup_dir() / "20200102_1.bak");

    auto a = call("create_local_backup", {{"password", "pw"}});
    ASSERT_TRUE(a.resolved) << row << ": " << a.value.dump();
    const std::string made = a.value["filename"];
    EXPECT_EQ(made, today + "_1.bak") << row;
    EXPECT_TRUE(fs::is_regular_file(backup_dir() / made)) << row;
    std::vector<std::string> left = c.left;
    // The new name holds today's date and cannot stand in the table, so it is added here and
    // sorted in for the comparison.
    left.push_back(made);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(backup_dir()), left) << row;
    EXPECT_EQ(read_file(target), "the link's target") << row;
  }
}

TEST_F(BackupTest, ABackupWhoseTimeCannotBeRecordedSaysSoAndIsStillPruned) {
  const std::string today = backup_date_text();
  put(app_dir(), {{"a.txt", "A"}});
  configure(backup_dir(), 2);
  write_file(backup_dir() / "20200101_1.bak", "old");
  write_file(backup_dir() / "20200101_2.bak", "old");
  // Kept to show that a failed write leaves the old settings whole, not cut short or emptied.
  const std::string settings = read_file(backup_config_path());
  {
    // The data folder is full; the backup folder, elsewhere, has room.
    support::ScopedFullDisk full(app_dir(), 0);
    // With a limit of 2, run 1 removes 20200101_1, run 2 removes 20200101_2 and run 3 removes
    // today's _1, so two files remain after each run.
    for (int n = 1; n <= 3; ++n) {
      const std::string name = today + "_" + std::to_string(n) + ".bak";
      auto a = call("create_local_backup", {{"password", "pw"}});
      EXPECT_FALSE(a.resolved);
      // The caller gets an error although the backup exists; the message names the file so that it
      // can still be found.
      EXPECT_EQ(a.value, error("IO_ERROR", ("backup " + name +
                                            " was written, but its time could not be recorded in "
                                            "backup_config.json: No space left on device (os error 28)")
                                               .c_str()));
      EXPECT_TRUE(fs::is_regular_file(backup_dir() / name)) << name;
      EXPECT_EQ(names_in(backup_dir()).size(), 2u) << name;
    }
  }
  EXPECT_EQ(names_in(backup_dir()), (std::vector<std::string>{today + "_2.bak", today + "_3.bak"}));
  EXPECT_EQ(read_file(backup_config_path()), settings);
  // The failed attempts to save the settings leave no temporary file in the data folder.
  EXPECT_EQ(names_in(app_dir()), (std::vector<std::string>{"a.txt", "backup_config.json"}));
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  // With room again the time is recorded.
  auto a = call("create_local_backup", {{"password", "pw"}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_FALSE(load_backup_config().schedule.last_backup_at.empty());
}

TEST_F(BackupTest, DeleteTakesOnlyPlainNamesOfTheFolder) {
  configure(backup_dir());
  put(backup_dir(), {{"20250131_1.bak", "x"}});
  write_file(outside.path() / "x", "outside");
  // Path parts, separators, a drive prefix and an embedded zero byte get the same answer as a
  // missing file. The explicit length 3 keeps the zero byte, where a plain literal would end after
  // "a".
  for (std::string bad : std::vector<std::string>{"../x", "a\\b", "", ".", "..", "c:x",
                                                  std::string("a\0b", 3), "missing.bak"}) {
    auto a = call("delete_local_backup", {{"filename", bad}});
    EXPECT_EQ(a.value, error("NOT_FOUND", "Backup file not found")) << bad;
  }
  EXPECT_TRUE(fs::exists(outside.path() / "x"));
  EXPECT_TRUE(call("delete_local_backup", {{"filename", "20250131_1.bak"}}).resolved);
  EXPECT_TRUE(names_in(backup_dir()).empty());
}

TEST_F(BackupTest, ABackupKilledHalfWayLeavesNothingVisible) {
  configure(backup_dir(), 1);
  std::mt19937_64 rng(7);
  // 24 MiB of random bytes hardly compress, so the encrypted file takes long enough to write for
  // the loop below to catch it. The fixed seed repeats the same data in each run.
  std::string noise(24u << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  write_file(app_dir() / "noise.bin", noise);
  write_file(backup_dir() / "20000101_1.bak", "older backup");

  // The backup needs a process of its own, since SIGKILL would otherwise end the test program.
  const pid_t pid = spawn_invoke("create_local_backup", R"({"password":"pw"})");
  // Killed once the encrypted file is being written into the backup folder.
  bool killed = false;
  int status = 0;
  while (!killed) {
    for (const std::string& name : names_in(backup_dir()))
      if (name.starts_with(".corvane-partial-")) killed = ::kill(pid, SIGKILL) == 0;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended. That also
    // reaps it, so the wait after the loop is only for a killed child.
    if (!killed && ::waitpid(pid, &status, WNOHANG) == pid) break;
  }
  if (killed) ::waitpid(pid, &status, 0);
  if (!killed) GTEST_SKIP() << "the backup ended before it could be interrupted";

  std::string today = backup_date_text();
  // The file may have got its final name between the folder listing and the kill; then nothing was
  // interrupted and there is nothing to check.
  if (fs::exists(backup_dir() / (today + "_1.bak"))) GTEST_SKIP() << "the backup ended as it was killed";
  auto list = list_local_backups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].filename, "20000101_1.bak");
  // The partial file does not use up a number, so the next backup is still _1.
  EXPECT_EQ(next_backup_number(backup_dir(), today), 1u);
  fs::remove(app_dir() / "noise.bin");
  LocalBackupResult r = run_local_backup("pw");
  EXPECT_EQ(r.path.filename(), today + "_1.bak");
  // Pruning to one backup kept the new one and did not touch the partial file.
  std::vector<std::string> left = names_in(backup_dir());
  // The partial file is only moments old, so the cleanup of leftovers past an hour spares it as
  // well.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".corvane-partial-"));
  EXPECT_EQ(left[1], today + "_1.bak");
  // The killed backup's work folder went when the next backup made its own.
  EXPECT_TRUE(names_in(tmp_dir()).empty());
}

TEST_F(BackupTest, PartialFilesOlderThanAnHourGoWhenABackupStartsOrTheFolderIsListed) {
  configure(backup_dir());
  const std::vector<std::pair<std::string, std::function<void()>>> triggers{
      {"backup", [] { run_local_backup("pw"); }}, {"list", [] { list_local_backups(); }}};
  for (const auto& [what, trigger] : triggers) {
    fs::remove_all(backup_dir());
    const std::string stale = ".corvane-partial-" + uuid_v4() + ".tmp";
    const std::string fresh = ".corvane-partial-" + uuid_v4() + ".tmp";
    const std::string other = ".corvane-partial-mine.tmp";  // not a name the backups make
    for (const std::string& name : {stale, fresh, other}) write_file(backup_dir() / name, "half");
    // Both files are 61 minutes old, so only the name can save the second one. The fresh file has
    // a matching name and is saved by its age, as it could belong to a backup still running.
    for (const std::string& name : {stale, other})
      fs::last_write_time(backup_dir() / name, fs::file_time_type::clock::now() - std::chrono::minutes(61));
    trigger();
    EXPECT_FALSE(fs::exists(backup_dir() / stale)) << what;
    EXPECT_TRUE(fs::exists(backup_dir() / fresh)) << what;
    EXPECT_TRUE(fs::exists(backup_dir() / other)) << what;
  }
}

// The backup and restore commands hand their work to the blocking pool through this wrapper.
TEST(BlockingTask, AJobEndingWithoutResultOrAppErrorIsATaskError) {
  EXPECT_EQ(on_blocking_pool([] { return 7; }), 7);
  EXPECT_EQ(error_code_of([] { on_blocking_pool([] { throw AppError("IO_ERROR", "disk full"); }); }),
            "IO_ERROR: disk full");
  // The explicit int return type covers jobs that should yield a value; a lambda that only throws
  // would be deduced as void.
  EXPECT_EQ(error_code_of([] { on_blocking_pool([]() -> int { throw std::runtime_error("worker lost"); }); }),
            "TASK_ERROR: task failed: worker lost");
  // A thrown int carries no text, so the message ends without the colon and detail.
  EXPECT_EQ(error_code_of([] { on_blocking_pool([] { throw 42; }); }), "TASK_ERROR: task failed");
  // A job dropped before it ran leaves its promise broken.
  std::string dropped = error_code_of(
      [] { on_blocking_pool([] { throw std::future_error(std::future_errc::broken_promise); }); });
  // Only the start is compared, because the text of a future_error depends on the standard
  // library.
  EXPECT_TRUE(dropped.starts_with("TASK_ERROR: task failed: ")) << dropped;
}

}  // namespace
