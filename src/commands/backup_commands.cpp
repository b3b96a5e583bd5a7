/*
 * Registers the commands that configure, create, list, delete and restore backups, both local and
 * on S3. Commands that take a password as an argument refuse an empty one before any other work.
 * Creating, restoring and the S3 calls go through on_blocking_pool, so a failure there that is not
 * an AppError reaches the caller as TASK_ERROR. The local list, delete and configuration commands
 * call their service directly.
 */
#include "commands/backup_commands.hpp"

#include <sys/stat.h>

#include "commands/blocking_task.hpp"
#include "services/backup/backup_config.hpp"
#include "services/backup/backup_service.hpp"
#include "services/backup/s3_backup.hpp"
#include "utils/rfc3339.hpp"

namespace corvane {

namespace {

void require_password(const std::string& password) {
  if (password.empty()) throw AppError("PASSWORD_REQUIRED", "备份密码不能为空");
}

}  // namespace

void register_backup_commands(CommandTable& t) {
  t.sync("get_backup_config", {}, [](CommandContext&) { return load_backup_config(); });

  t.sync("save_backup_config", {"config"},
         [](CommandContext&, BackupConfig config) { save_backup_config(config); });

  t.sync("set_scheduled_backup_password", {"password"}, [](CommandContext&, std::string password) {
    require_password(password);
    // Changes the password field alone inside an update of the stored config, so the front end
    // need not send the other fields back.
    update_backup_config([&](BackupConfig& c) { c.password = password; });
  });

  t.async("create_local_backup", {"password"}, [](CommandContext&, std::string password) {
    require_password(password);
    LocalBackupResult result = on_blocking_pool([password] { return run_local_backup(password); });
    // Only the file name is returned, without its directory, and the time is read after the run
    // has ended, so it marks completion rather than the start.
    return BackupEntry{result.path.filename().string(), result.size, format_rfc3339(UtcTime::now()), "local"};
  });

  t.sync("list_local_backups", {}, [](CommandContext&) { return list_local_backups(); });

  t.sync("delete_local_backup", {"filename"},
         [](CommandContext&, std::string filename) { delete_local_backup(filename); });

  t.async("restore_local_backup", {"backupPath", "password"},
          [](CommandContext&, std::string backup_path, std::string password) {
            require_password(password);
            struct stat st {};
            // Tested ahead of the pool job so that a missing file gives NOT_FOUND. stat also fails
            // for other reasons, such as a directory that may not be searched, and those get the
            // same code.
            if (::stat(backup_path.c_str(), &st) != 0) throw AppError("NOT_FOUND", "备份文件不存在");
            on_blocking_pool([backup_path, password] { restore_backup_file(backup_path, password); });
          });

  t.async("test_s3_connection", {"config"}, [](CommandContext&, S3BackupConfig config) {
    return on_blocking_pool([config] { return test_s3_connection(config); });
  });

  t.async("list_s3_backups", {},
          [](CommandContext&) { return on_blocking_pool([] { return list_s3_backups(); }); });

  t.async("delete_s3_backup", {"key"},
          [](CommandContext&, std::string key) { on_blocking_pool([key] { delete_s3_backup(key); }); });

  t.async("create_s3_backup", {"password"}, [](CommandContext&, std::string password) {
    require_password(password);
    return on_blocking_pool([password] { return run_s3_backup(password); });
  });

  t.async("restore_s3_backup", {"key", "password"},
          [](CommandContext&, std::string key, std::string password) {
            require_password(password);
            on_blocking_pool([key, password] { restore_s3_backup(key, password); });
          });
}

}  // namespace corvane
