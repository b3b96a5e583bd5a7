#include "services/settings/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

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

fs::path settings_path() {
  return app_data_dir() / "settings.json";
}

// Held while settings.json is written, and while a first read decides whether to create it: two
// threads that find no file at the same time must not write the defaults over a record saved meanwhile.
std::mutex& settings_file_mutex() {
  static std::mutex mu;
  return mu;
}

void write_settings_file(const fs::path& path, const Settings& settings) {
  Settings copy = settings;
  CredentialBatch credentials(credential_store());
  for_each_credential(copy, [&](std::string& v) {
    if (!v.empty()) v = credentials.protect(v);
  });
  write_file_atomic(path, settings_to_file_text(copy), 0600);
}

// The defaults, written unless another thread wrote the file first (then nothing: the caller reads it).
std::optional<Settings> create_settings_file(const fs::path& path) {
  Settings s = default_settings();
  s.lock_password_hash = hash_password(initial_lock_code());
  std::lock_guard lk(settings_file_mutex());
  std::error_code ec;
  if (fs::exists(path, ec)) return std::nullopt;
  write_settings_file(path, s);
  return s;
}

// settings.json as stored (credentials still protected), created when missing.
Settings read_settings_file() {
  fs::path path = settings_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there is created anew; any other failure leaves the user's file alone.
    if (errno != ENOENT) throw io_error(std::error_code(errno, std::system_category()));
    if (auto created = create_settings_file(path)) return *created;
  }
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw io_error_text("stream did not contain valid UTF-8");
  return settings_from_text(text);
}

}  // namespace

Settings load_settings() {
  Settings s = read_settings_file();
  CredentialBatch credentials(credential_store());
  for_each_credential(s, [&](std::string& v) {
    // A value protected on another machine or with a lost key cannot be turned back: it reads as
    // empty, so the user can enter it again instead of being locked out of all settings.
    if (auto plain = credentials.try_unprotect(v)) {
      v = std::move(*plain);
    } else {
      log::warn("corvane::settings", "a stored credential could not be read and is left empty");
      v.clear();
    }
  });
  return s;
}

Settings load_settings_without_credentials() {
  Settings s = read_settings_file();
  for_each_credential(s, [](std::string& v) { v.clear(); });
  return s;
}

void store_settings(const Settings& settings) {
  fs::path path = settings_path();
  std::lock_guard lk(settings_file_mutex());
  write_settings_file(path, settings);
}

}  // namespace corvane
