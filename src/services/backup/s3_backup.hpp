#pragma once
// Backups in an S3 bucket: listing, deletion, the connection test, upload of a new backup and restore
// from an object. Failed requests are S3_ERROR with the client's kind text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/backup/backup_config.hpp"
#include "services/backup/backup_service.hpp"
#include "services/backup/s3_store.hpp"

namespace corvane {

// "S3 连接成功" when a one-key listing under `s3_key_prefix` of the prefix answers.
std::string test_s3_connection(const S3BackupConfig& config, S3ClientOptions options = {});
// The ".bak"/".zip" objects under the stored prefix (first 1000 keys), newest first.
std::vector<BackupEntry> list_s3_backups(S3ClientOptions options = {});
void delete_s3_backup(std::string_view key, S3ClientOptions options = {});
// Archives the app data folder and uploads it as "{prefix}/{date}_{n}.bak"; records `last_backup_at`. The
// date (local) and the times (UTC) come from `clock` (requests are signed with the client's clock).
BackupEntry run_s3_backup(std::string_view password, S3ClientOptions options = {}, BuildOptions build = {},
                          const rt::Clock& clock = rt::system_clock());
// Writes the object's bytes to the open file `fd`.
void download_s3_backup(std::string_view key, int fd, S3ClientOptions options = {});
// Downloads into "corvane_s3_restore_{uuid}.zip" of the temp folder, restores, removes the file.
void restore_s3_backup(std::string_view key, std::string_view password, S3ClientOptions options = {});

}  // namespace corvane
