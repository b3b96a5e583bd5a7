/*
 * Keeps the sign-in session in auth.json, with the token and secret protected on disk and in plain
 * text in memory. A sign-in passes through create_auth_session to save_auth_session, and readers
 * get it back through load_from. Saves and conditional clears share one mutex, so a comparison
 * with the stored token cannot be overtaken by a save in this process.
 */
#include "services/auth/auth_session.hpp"

#include <mutex>
#include <system_error>

#include "platform/credential_store.hpp"
#include "utils/error.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Serialises the writers of auth.json (saves and conditional clears).
std::mutex& store_mutex() {
  static std::mutex mu;
  return mu;
}

// Takes no lock itself: clear_auth_session_if_token calls it with the mutex held, and locking a
// std::mutex twice in one thread is undefined behaviour.
std::optional<AuthSession> load_from(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;  // absent or unreachable: no session
  std::string text = read_file(path);
  // Checked before parsing so that bad bytes are reported as an IO error and not as a JSON error.
  if (!is_valid_utf8(text)) throw io_error_text("stream did not contain valid UTF-8");
  AuthSession s;
  try {
    s = json::from_str<AuthSession>(text);
  } catch (const json::Error& e) {
    throw json_error(e.message());
  }
  CredentialBatch credentials(credential_store());
  s.token = credentials.unprotect(s.token);
  s.secret = credentials.unprotect(s.secret);
  return s;
}

}  // namespace

fs::path auth_session_path() {
  return app_data_dir() / "auth.json";
}

std::optional<AuthSession> load_auth_session() {
  return load_from(auth_session_path());
}

void save_auth_session(const AuthSession& session) {
  fs::path path = auth_session_path();
  // Protection is applied to a copy, so the caller's session keeps its plain values.
  AuthSession stored = session;
  CredentialBatch credentials(credential_store());
  stored.token = credentials.protect(session.token);
  stored.secret = credentials.protect(session.secret);
  std::string bytes;
  try {
    bytes = json::to_string_pretty(stored);
  } catch (const std::exception& e) {
    throw json_error(e.what());
  }
  // Taken only for the write; with two saves at once, the one that gets the lock last determines
  // the file.
  std::lock_guard lk(store_mutex());
  write_file_atomic(path, bytes, 0600);
}

// Never parses the file, so it also removes one that load_auth_session rejects.
void clear_auth_session() {
  remove_file_if_exists(auth_session_path());
}

ConditionalClear clear_auth_session_if_token(const std::string& token) {
  fs::path path = auth_session_path();
  // Held across reading, comparing and deleting; otherwise a newer session could be saved after
  // the comparison and then be deleted.
  std::lock_guard lk(store_mutex());
  std::optional<AuthSession> current;
  try {
    current = load_from(path);
  } catch (const AppError&) {
    return ConditionalClear::Unreadable;
  }
  if (!current) return ConditionalClear::Absent;
  if (current->token != token) return ConditionalClear::Replaced;
  remove_file_if_exists(path);
  return ConditionalClear::Cleared;
}

AuthSessionView create_auth_session(std::string token, std::string secret, AuthUser user,
                                    const DeviceIdentity& device, const rt::Clock& clock) {
  AuthSession s;
  s.schema_version = 1;
  s.token = std::move(token);
  s.secret = std::move(secret);
  s.device_id = device.id;
  s.user = std::move(user);
  s.logged_in_at = clock.now_secs();
  // Must precede the move of s.user below. If saving throws, no view is returned.
  save_auth_session(s);
  return AuthSessionView{s.device_id, device.name, std::move(s.user), s.logged_in_at};
}

AuthSessionView create_auth_session(std::string token, std::string secret, AuthUser user,
                                    const rt::Clock& clock) {
  return create_auth_session(std::move(token), std::move(secret), std::move(user), compute_device_identity(),
                             clock);
}

// The device name is not part of the stored session, hence computed here.
AuthSessionView auth_session_view(const AuthSession& session) {
  return AuthSessionView{session.device_id, compute_device_name(), session.user, session.logged_in_at};
}

}  // namespace corvane
