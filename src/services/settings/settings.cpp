#include "services/settings/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/credential_store.hpp"
#include "services/settings/lock_password.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

Settings default_settings() {
  Settings s;
  s.theme = "dark";
  s.font_family = "system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', 'Microsoft YaHei', sans-serif";
  return s;
}

std::string default_language() {
  return "zh";
}

std::string initial_lock_code() {
  return CORVANE_INITIAL_LOCK_CODE;
}

std::string settings_to_file_text(const Settings& settings) {
  return json::to_string_pretty(settings);
}

Settings settings_from_text(std::string_view text) {
  try {
    return json::from_str<Settings>(text);
  } catch (const json::Error& e) {
    throw json_error(e.message());
  }
}

namespace {

constexpr std::string_view kLogTarget = "corvane::settings";

fs::path settings_path() {
  return app_data_dir() / "settings.json";
}

// Held while settings.json is written, while a first read decides whether to create it (two threads
// that find no file at the same time must not write the defaults over a record saved meanwhile), and
// by a password change from its read to its write.
std::mutex& settings_file_mutex() {
  static std::mutex mu;
  return mu;
}

// settings.json as stored (credentials as the file holds them); nothing when there is no file.
std::optional<Settings> read_existing(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there counts as missing; any other failure leaves the user's file alone.
    if (errno != ENOENT) throw io_error(std::error_code(errno, std::system_category()));
    return std::nullopt;
  }
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw io_error_text("stream did not contain valid UTF-8");
  return settings_from_text(text);
}

Settings new_default_record() {
  Settings s = default_settings();
  s.lock_password_hash = hash_password(initial_lock_code());
  return s;
}

// Writes a record whose credentials are already in their stored form.
void write_stored_record(const fs::path& path, const Settings& stored) {
  write_file_atomic(path, settings_to_file_text(stored), 0600);
}

// settings.json as stored, created with the defaults when missing. Called without the lock: the
// initial lock code is hashed outside it.
Settings read_settings_file() {
  const fs::path path = settings_path();
  if (auto stored = read_existing(path)) return std::move(*stored);
  Settings fresh = new_default_record();
  std::lock_guard lk(settings_file_mutex());
  if (auto stored = read_existing(path)) return std::move(*stored);  // written meanwhile
  write_stored_record(path, fresh);
  return fresh;
}

// The same with the lock held.
Settings read_settings_file_locked(const fs::path& path) {
  if (auto stored = read_existing(path)) return std::move(*stored);
  Settings fresh = new_default_record();
  write_stored_record(path, fresh);
  return fresh;
}

std::vector<std::string> credential_values(Settings s) {
  std::vector<std::string> values;
  for_each_credential(s, [&](std::string& v) { values.push_back(std::move(v)); });
  return values;
}

// `settings` with its credentials in the form to write over `stored` (the file's record, when it could
// be read). A value equal to what the file holds keeps its stored form; so does an empty value whose
// stored form cannot be turned back now (see store_settings). Any other value is protected afresh.
Settings for_the_file(Settings settings, const std::optional<Settings>& stored) {
  const std::vector<std::string> before = stored ? credential_values(*stored) : std::vector<std::string>{};
  CredentialBatch credentials(credential_store());
  std::size_t index = 0, kept_unreadable = 0;
  for_each_credential(settings, [&](std::string& value) {
    const std::string* old = index < before.size() ? &before[index] : nullptr;
    ++index;
    if (old && is_protected_text(*old)) {
      const std::optional<std::string> plain = credentials.try_unprotect(*old);
      if (plain ? *plain == value : value.empty()) {
        if (!plain) ++kept_unreadable;
        value = *old;
        return;
      }
    }
    if (!value.empty()) value = credentials.protect(value);
  });
  if (kept_unreadable > 0)
    log::warn(kLogTarget, std::to_string(kept_unreadable) +
                              " stored credential(s) that cannot be read now were kept as stored");
  return settings;
}

// The hash a record saved with LockHashSource::Stored carries.
std::string stored_lock_hash(const std::optional<Settings>& stored, bool file_missing,
                             const std::string& own) {
  if (stored) return stored->lock_password_hash;
  // A missing file would have been created with the initial lock code; a damaged one is replaced,
  // keeping the record's own hash only when it can be checked (anything else would lock the user out).
  if (!file_missing && is_usable_password_hash(own)) return own;
  if (!file_missing)
    log::warn(kLogTarget,
              "the lock password hash of the saved settings is not usable; the initial lock code is set");
  return hash_password(initial_lock_code());
}

}  // namespace

Settings load_settings() {
  Settings s = read_settings_file();
  CredentialBatch credentials(credential_store());
  std::size_t unreadable = 0;
  std::string why;
  for_each_credential(s, [&](std::string& v) {
    // A value whose key cannot be reached now, or that was protected on another machine, reads as
    // empty, so the user is not locked out of all settings; settings.json keeps it (store_settings).
    try {
      v = credentials.unprotect(v);
    } catch (const AppError& e) {
      if (unreadable++ == 0) why = e.message;
      v.clear();
    }
  });
  if (unreadable > 0)
    log::warn(kLogTarget, std::to_string(unreadable) +
                              " stored credential(s) cannot be read and are left empty (" + why +
                              "); settings.json keeps them");
  return s;
}

Settings load_settings_without_credentials() {
  Settings s = read_settings_file();
  for_each_credential(s, [](std::string& v) { v.clear(); });
  return s;
}

void store_settings(const Settings& settings, LockHashSource hash) {
  const fs::path path = settings_path();
  std::lock_guard lk(settings_file_mutex());
  std::optional<Settings> stored;
  bool missing = false;
  try {
    stored = read_existing(path);
    missing = !stored;
  } catch (const AppError&) {
    // A file that cannot be read or parsed is replaced whole.
  }
  Settings record = settings;
  if (hash == LockHashSource::Stored)
    record.lock_password_hash = stored_lock_hash(stored, missing, settings.lock_password_hash);
  write_stored_record(path, for_the_file(std::move(record), stored));
}

void change_lock_password(const std::string& current_password, const std::string& new_password) {
  const fs::path path = settings_path();
  std::lock_guard lk(settings_file_mutex());
  const std::string checked = read_settings_file_locked(path).lock_password_hash;
  if (!verify_password_hash(current_password, checked))
    throw AppError("INVALID_PASSWORD", "Current password is incorrect");
  const std::string hash = hash_password(new_password);
  // Read again: another process may have written the file while the hashes were computed.
  Settings stored = read_settings_file_locked(path);
  if (stored.lock_password_hash != checked &&
      !verify_password_hash(current_password, stored.lock_password_hash))
    throw AppError("INVALID_PASSWORD", "Current password is incorrect");
  stored.lock_password_hash = hash;
  // Values still in the clear are protected where the key allows; nothing else is touched.
  CredentialBatch credentials(credential_store());
  for_each_credential(stored, [&](std::string& v) {
    if (v.empty() || is_protected_text(v)) return;
    try {
      v = credentials.protect(v);
    } catch (const AppError& e) {
      log::warn(kLogTarget, "a credential stored in the clear stays so: " + e.message);
    }
  });
  write_stored_record(path, stored);
}

}  // namespace corvane
