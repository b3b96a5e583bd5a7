#pragma once
// Local backups ("{YYYYMMDD}_{n}.bak" in the configured folder), their list, deletion and pruning, and the
// restore of a backup file over the app data folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/backup/backup_archive.hpp"
#include "services/backup/backup_config.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace corvane {

struct BackupEntry {
  std::string filename;
  uint64_t file_size = 0;
  std::string created_at;  // RFC 3339, UTC
  std::string location;    // "local" or "s3"
  bool operator==(const BackupEntry&) const = default;
};

struct LocalBackupResult {
  std::filesystem::path path;
  uint64_t size = 0;
};

// The backup file was written, but `last_backup_at` could not be saved (a full or read-only data folder):
// IO_ERROR "backup {name} was written, but its time could not be recorded in backup_config.json: {why}".
// The file stays and old backups have been pruned; `written_at_ms` is the time that was to be recorded.
struct BackupTimeNotRecorded : AppError {
  BackupTimeNotRecorded(LocalBackupResult written, int64_t written_at_ms, std::string_view reason);
  LocalBackupResult backup;
  int64_t written_at_ms = 0;  // Unix milliseconds, UTC
};

// Archives the app data folder into the next "{date}_{n}.bak" of the backup folder (the local date of
// `clock`), records `last_backup_at` (its UTC time) and prunes. NOT_CONFIGURED without a backup folder or
// when it is the app data folder; BackupTimeNotRecorded when only the time could not be saved.
LocalBackupResult run_local_backup(std::string_view password, BuildOptions options = {},
                                   const rt::Clock& clock = rt::system_clock());
// Keeps the newest `local.max_backups` regular files named "{8 digits}_{n}.bak|zip" (by date, then
// number); folders and links so named are neither counted nor deleted. The file `just_written` (a name
// in the folder) is always kept and takes one of the places.
void prune_local_backups(const BackupConfig& config, std::string_view just_written = {});
std::vector<BackupEntry> list_local_backups();
void delete_local_backup(std::string_view filename);

// Makes the app data folder equal to the "app_data" tree of the backup file (excluded paths stay;
// symbolic links stay, and nothing is written or removed through one). A failure leaves the folder as it
// was; so does a process killed before the restore's end, once recover_interrupted_restores has run
// (restore_journal.hpp). IO_ERROR "not a regular file: {path}" for a FIFO, folder or device.
void restore_backup_file(const std::filesystem::path& backup, std::string_view password);

// Finishes or undoes every restore of the app data folder whose process ended before the restore did, and
// removes its folder (with the decrypted files). Run at start, before anything opens the app data folder;
// restores still running (in another process) are left alone.
void recover_interrupted_restores();

}  // namespace corvane

template <>
struct corvane::json::Record<corvane::BackupEntry> {
  static constexpr std::string_view name = "BackupEntry";
  static const auto& fields() {
    using T = corvane::BackupEntry;
    static const auto f =
        std::make_tuple(json::field("filename", &T::filename), json::field("file_size", &T::file_size),
                        json::field("created_at", &T::created_at), json::field("location", &T::location));
    return f;
  }
};
