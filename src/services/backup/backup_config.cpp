/*
 * Keeps the backup settings in two files and presents them as one BackupConfig. Loading reads the
 * plain record first, then lays the unsealed secrets over it; saving goes the other way, sealing
 * the secrets into their own file before the record is written with those fields blank. Load, save
 * and update share one lock.
 */
#include "services/backup/backup_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/credential_store.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app_lib::services::backup_service";

// The sealed secrets as kept in backup_secrets_path(); "" where none is stored.
struct StoredSecrets {
  std::string password;
  std::string s3_secret_key;
};

}  // namespace
}  // namespace corvane

// Has to stand before the first json call on StoredSecrets, as a specialization must be declared
// before its first use.
template <>
struct corvane::json::Record<corvane::StoredSecrets> {
  static constexpr std::string_view name = "StoredSecrets";
  static const auto& fields() {
    using T = corvane::StoredSecrets;
    static const auto f = std::make_tuple(json::field("password", &T::password, json::defaulted),
                                          json::field("s3_secret_key", &T::s3_secret_key, json::defaulted));
    return f;
  }
};

namespace corvane {

// Recursive because update_backup_config holds it while load_backup_config and save_backup_config
// lock it again on the same thread; a plain mutex would deadlock there.
std::recursive_mutex& backup_config_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

std::string backup_config_to_text(const BackupConfig& config) {
  return json::to_string_pretty(config);
}

BackupConfig backup_config_from_text(std::string_view text) {
  try {
    return json::from_str<BackupConfig>(text);
  } catch (const json::Error& e) {
    throw json_error(e.message());
  }
}

fs::path backup_config_path() {
  return app_data_dir() / "backup_config.json";
}

fs::path backup_secrets_path() {
  return credential_store()->key_file_path().parent_path() / "backup_secrets.json";
}

namespace {

// Nothing when no secret has been stored yet.
std::optional<StoredSecrets> read_stored_secrets() {
  fs::path path = backup_secrets_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No file is the normal state before the first save, so it passes without a warning. Other
    // failures are logged but do not stop the load, which goes on with the record's own values.
    if (errno == ENOENT) return std::nullopt;
    log::warn(kLog, "the stored backup secrets cannot be read: " +
                        std::error_code(errno, std::system_category()).message());
    return std::nullopt;
  }
  try {
    return json::from_str<StoredSecrets>(read_file(path));
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("the stored backup secrets cannot be read: ") + e.what());
    return std::nullopt;
  }
}

// Leaves `field` as the record gave it when nothing is stored or unsealing fails, so a secret
// still written in backup_config.json stays usable.
void apply_secret(std::string& field, const std::string& stored, CredentialBatch& batch,
                  std::string_view what) {
  if (stored.empty()) return;
  if (auto plain = batch.try_unprotect(stored)) {
    field = *plain;
  } else {
    log::warn(kLog,
              "the stored " + std::string(what) + " cannot be read; the value of backup_config.json is used");
  }
}

void write_stored_secrets(const BackupConfig& config) {
  try {
    CredentialBatch batch(credential_store());
    // Both secrets are sealed before the disk is touched, so a failure here leaves the previous
    // secrets file whole.
    StoredSecrets sealed{batch.protect(config.password), batch.protect(config.s3.secret_key)};
    fs::path path = backup_secrets_path();
    std::error_code ec;
    // Only a folder made here is narrowed to its owner; an existing one keeps its permissions.
    if (!fs::exists(path.parent_path(), ec)) {
      fs::create_directories(path.parent_path());
      fs::permissions(path.parent_path(), fs::perms::owner_all);
    }
    write_file_atomic(path, json::to_string_pretty(sealed), 0600);
  } catch (const AppError& e) {
    if (e.code == "CREDENTIAL_ERROR") throw;
    // Gives callers a single code: a failed write, say, arrives as CREDENTIAL_ERROR with its own
    // message.
    throw AppError("CREDENTIAL_ERROR", e.message);
  } catch (const std::exception& e) {
    throw AppError("CREDENTIAL_ERROR", e.what());
  }
}

}  // namespace

BackupConfig load_backup_config() {
  std::lock_guard lock(backup_config_mutex());
  fs::path path = backup_config_path();
  BackupConfig config;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::string text = read_file(path);
    // Checked ahead of parsing so that bad bytes are reported as a read error, not as a JSON one.
    if (auto bad = check_utf8(text)) throw io_error_text("stream did not contain valid UTF-8");
    config = backup_config_from_text(text);
  }
  if (auto stored = read_stored_secrets()) {
    CredentialBatch batch(credential_store());
    apply_secret(config.password, stored->password, batch, "backup password");
    apply_secret(config.s3.secret_key, stored->s3_secret_key, batch, "S3 secret key");
  }
  return config;
}

void save_backup_config(const BackupConfig& config) {
  std::lock_guard lock(backup_config_mutex());
  fs::path path = backup_config_path();
  // Must come first: if it throws, a secret that exists only in backup_config.json has not yet
  // been blanked.
  write_stored_secrets(config);
  BackupConfig in_file = config;
  in_file.password.clear();
  in_file.s3.secret_key.clear();
  write_file_atomic(path, backup_config_to_text(in_file));
}

void update_backup_config(const std::function<void(BackupConfig&)>& change) {
  std::lock_guard lock(backup_config_mutex());
  BackupConfig config = load_backup_config();
  // An exception from `change` leaves before the save, so neither file is altered.
  change(config);
  save_backup_config(config);
}

}  // namespace corvane
