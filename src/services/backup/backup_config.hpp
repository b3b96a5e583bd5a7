#pragma once
// The backup settings: backup_config.json in the app data folder, read afresh by every caller. The
// scheduled-backup password and the S3 secret key are kept apart from the file (see secrets below);
// the file holds empty texts in their place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "utils/json.hpp"

namespace corvane {

struct LocalBackupConfig {
  bool enabled = false;
  std::string backup_dir;
  uint32_t max_backups = 10;
  bool operator==(const LocalBackupConfig&) const = default;
};

struct S3BackupConfig {
  bool enabled = false;
  std::string endpoint;
  std::string region = "us-east-1";
  std::string bucket;
  std::string access_key;
  std::string secret_key;  // secret
  std::string prefix = "corvane-backups/";
  uint32_t max_backups = 10;
  bool operator==(const S3BackupConfig&) const = default;
};

struct BackupScheduleConfig {
  bool enabled = false;
  std::string cron_expression = "0 0 2 * * *";
  std::string last_backup_at;  // RFC 3339, "" when no backup is recorded
  bool operator==(const BackupScheduleConfig&) const = default;
};

struct BackupConfig {
  std::string password;  // secret
  LocalBackupConfig local;
  S3BackupConfig s3;
  BackupScheduleConfig schedule;
  bool operator==(const BackupConfig&) const = default;
};

// The file's text (two-space indent, no final line break) and back; JSON_ERROR on a fault.
std::string backup_config_to_text(const BackupConfig& config);
BackupConfig backup_config_from_text(std::string_view text);

std::filesystem::path backup_config_path();
// The 0600 file that keeps the two secrets, sealed by the credential store, beside its key file (outside
// the app data folder, so backups never carry them).
std::filesystem::path backup_secrets_path();

// The record of backup_config.json with the stored secrets; the defaults when there is no file (nothing is
// created). IO_ERROR, JSON_ERROR. A stored secret that cannot be unsealed keeps the file's value (warning).
BackupConfig load_backup_config();
// Stores the two secrets (CREDENTIAL_ERROR, and the file is left as it was, when they cannot be kept),
// then replaces backup_config.json with the record, secrets as "".
void save_backup_config(const BackupConfig& config);
// Load, change, save under the settings lock, so no change saved in between is lost.
void update_backup_config(const std::function<void(BackupConfig&)>& change);

// The settings lock: held around every read-change-write of backup_config.json.
std::recursive_mutex& backup_config_mutex();

}  // namespace corvane

template <>
struct corvane::json::Record<corvane::LocalBackupConfig> {
  static constexpr std::string_view name = "LocalBackupConfig";
  static const auto& fields() {
    using T = corvane::LocalBackupConfig;
    static const auto f =
        std::make_tuple(json::field("enabled", &T::enabled, json::defaulted),
                        json::field("backup_dir", &T::backup_dir, json::defaulted),
                        json::field("max_backups", &T::max_backups, [] { return uint32_t{10}; }));
    return f;
  }
};

template <>
struct corvane::json::Record<corvane::S3BackupConfig> {
  static constexpr std::string_view name = "S3BackupConfig";
  static const auto& fields() {
    using T = corvane::S3BackupConfig;
    static const auto f =
        std::make_tuple(json::field("enabled", &T::enabled, json::defaulted),
                        json::field("endpoint", &T::endpoint, json::defaulted),
                        json::field("region", &T::region, [] { return std::string("us-east-1"); }),
                        json::field("bucket", &T::bucket, json::defaulted),
                        json::field("access_key", &T::access_key, json::defaulted),
                        json::field("secret_key", &T::secret_key, json::defaulted),
                        json::field("prefix", &T::prefix, [] { return std::string("corvane-backups/"); }),
                        json::field("max_backups", &T::max_backups, [] { return uint32_t{10}; }));
    return f;
  }
};

template <>
struct corvane::json::Record<corvane::BackupScheduleConfig> {
  static constexpr std::string_view name = "BackupScheduleConfig";
  static const auto& fields() {
    using T = corvane::BackupScheduleConfig;
    static const auto f = std::make_tuple(
        json::field("enabled", &T::enabled, json::defaulted),
        json::field("cron_expression", &T::cron_expression, [] { return std::string("0 0 2 * * *"); }),
        json::field("last_backup_at", &T::last_backup_at, json::defaulted));
    return f;
  }
};

template <>
struct corvane::json::Record<corvane::BackupConfig> {
  static constexpr std::string_view name = "BackupConfig";
  static const auto& fields() {
    using T = corvane::BackupConfig;
    static const auto f = std::make_tuple(json::field("password", &T::password, json::defaulted),
                                          json::field("local", &T::local, json::defaulted),
                                          json::field("s3", &T::s3, json::defaulted),
                                          json::field("schedule", &T::schedule, json::defaulted));
    return f;
  }
};
