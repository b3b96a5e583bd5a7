#include "backup_fixture.hpp"
#include "services/backup/backup_archive.hpp"
#include "services/backup/backup_service.hpp"
#include "utils/rfc3339.hpp"

using namespace corvane;
using namespace corvane::testing_backup;
using nlohmann::ordered_json;

namespace {

ordered_json error(const char* code, const char* message) {
  return ordered_json{{"code", code}, {"message", message}};
}

TEST_F(BackupTest, CreateChecksPasswordAndFolderFirst) {
  auto empty = call("create_local_backup", {{"password", ""}});
  EXPECT_FALSE(empty.resolved);
  EXPECT_EQ(empty.value, error("PASSWORD_REQUIRED", "备份密码不能为空"));
  auto unconfigured = call("create_local_backup", {{"password", "pw"}});
  EXPECT_EQ(unconfigured.value, error("NOT_CONFIGURED", "本地备份目录未配置"));
  configure(app_dir());
  auto same = call("create_local_backup", {{"password", "pw"}});
  EXPECT_EQ(same.value["code"], "NOT_CONFIGURED");
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  EXPECT_EQ(names_in(app_dir()), std::vector<std::string>{"backup_config.json"});
}

TEST_F(BackupTest, CreateWritesNumberedFilesAndRecordsTheTime) {
  put(app_dir(), {{"a.txt", "A"}, {"sub/b.txt", "B"}});
  fs::path dir = backup_dir() / "nested";  // created with its parents
  configure(dir);
  std::string today = backup_date_text();

  auto first = call("create_local_backup", {{"password", " "}});
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["filename"], today + "_1.bak");
  EXPECT_EQ(first.value["location"], "local");
  fs::path file = dir / (today + "_1.bak");
  EXPECT_EQ(first.value["file_size"], fs::file_size(file));
  std::string zip = decrypt_backup(read_file(file), " ");
  EXPECT_EQ(first.value["file_size"], zip.size() + 60);
  std::string last = load_backup_config().schedule.last_backup_at;
  auto recorded = parse_rfc3339(last);
  auto created = parse_rfc3339(first.value["created_at"].get<std::string>());
  ASSERT_TRUE(recorded && created);
  EXPECT_LE(*recorded, *created);
  EXPECT_TRUE(names_in(tmp_dir()).empty());

  write_file(dir / (today + "_3.bak"), "x");
  write_file(dir / "20000101_9.bak", "x");
  auto next = call("create_local_backup", {{"password", "pw"}});
  EXPECT_EQ(next.value["filename"], today + "_4.bak");
}

TEST_F(BackupTest, ListFiltersAndOrdersByName) {
  EXPECT_EQ(list_local_backups(), std::vector<BackupEntry>{});
  configure(backup_dir());
  EXPECT_EQ(call("list_local_backups").value, ordered_json::array());
  put(backup_dir(), {{"20250131_9.bak", "123"},
                     {"20250131_10.bak", "1"},
                     {"manual.bak", ""},
                     {"a.BAK", ""},
                     {".bak", ""},
                     {"a.bak.old", ""},
                     {"x.b.zip", ""},
                     {".corvane-partial-1.tmp", ""}});
  fs::create_directories(backup_dir() / "old.bak");
  auto list = list_local_backups();
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"x.b.zip", "old.bak", "manual.bak", "20250131_9.bak",
                                             "20250131_10.bak"}));
  EXPECT_EQ(list[3].file_size, 3u);
  EXPECT_EQ(list[3].location, "local");
  EXPECT_TRUE(parse_rfc3339(list[3].created_at));
  EXPECT_TRUE(list[3].created_at.ends_with("+00:00"));
}

TEST_F(BackupTest, PruneKeepsTheNewestByDateThenNumber) {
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
      {{"manual.bak", "my_notes.zip", "a_b.BAK", "20250131_1.bak", "20250131_2.bak"},
       1,
       {"20250131_2.bak", "a_b.BAK", "manual.bak", "my_notes.zip"}},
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

TEST_F(BackupTest, DeleteTakesOnlyPlainNamesOfTheFolder) {
  configure(backup_dir());
  put(backup_dir(), {{"20250131_1.bak", "x"}});
  write_file(outside.path() / "x", "outside");
  for (std::string bad : std::vector<std::string>{"../x", "a\\b", "", ".", "..", "c:x",
                                                  std::string("a\0b", 3), "missing.bak"}) {
    auto a = call("delete_local_backup", {{"filename", bad}});
    EXPECT_EQ(a.value, error("NOT_FOUND", "Backup file not found")) << bad;
  }
  EXPECT_TRUE(fs::exists(outside.path() / "x"));
  EXPECT_TRUE(call("delete_local_backup", {{"filename", "20250131_1.bak"}}).resolved);
  EXPECT_TRUE(names_in(backup_dir()).empty());
}

}  // namespace
