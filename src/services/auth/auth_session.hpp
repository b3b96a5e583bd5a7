#pragma once
// The sign-in session of the remote signal service, stored in auth.json in the app data folder.
// The file's presence is what being signed in means; nothing is kept in memory between calls, every
// user reads the file afresh. The token and the secret are stored protected (credential store) and
// handed out in plain text; a value found in the clear is still read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "services/auth/device_identity.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// The signed-in user as the service describes it.
struct AuthUser {
  json::Value id;  // any JSON value, kept and written back unchanged
  std::string email;
  std::string name;  // empty when absent
  bool operator==(const AuthUser&) const = default;
};

struct AuthSession {
  uint32_t schema_version = 1;
  std::string token;   // bearer token; a credential
  std::string secret;  // keys the request signatures; a credential
  std::string device_id;
  AuthUser user;
  int64_t logged_in_at = 0;  // Unix seconds
  bool operator==(const AuthSession&) const = default;
};

// What the front end receives: no credentials.
struct AuthSessionView {
  std::string device_id;
  std::string device_name;  // computed afresh for each view
  AuthUser user;
  int64_t logged_in_at = 0;
  bool operator==(const AuthSessionView&) const = default;
};

// <app data>/auth.json
std::filesystem::path auth_session_path();

// The stored session, or none when there is no auth.json. IO_ERROR for an unreadable file (invalid
// UTF-8 included), JSON_ERROR for one that does not hold a session, CREDENTIAL_ERROR for a protected
// value that cannot be turned back, DIR_ERROR/IO_ERROR for the app data folder. The file stays in place.
std::optional<AuthSession> load_auth_session();

// Writes the session (credentials protected) through a temporary file and a rename, mode 0600.
// Saves are serialised: auth.json always holds one whole session, the one saved last.
void save_auth_session(const AuthSession& session);

// Deletes auth.json if present.
void clear_auth_session();

enum class ConditionalClear {
  Cleared,     // auth.json held that session and was deleted
  Absent,      // there was no auth.json
  Replaced,    // auth.json holds another session (a newer sign-in); left in place
  Unreadable,  // auth.json could not be read or parsed; left in place
};
// Deletes auth.json only while it still holds the session with this token, so that a late rejection
// of an old session never throws away a newer sign-in. Serialised with the saves.
ConditionalClear clear_auth_session_if_token(const std::string& token);

// Builds {schema 1, token, secret, the device's id, user, now}, saves it and returns its view (with the
// device's name).
AuthSessionView create_auth_session(std::string token, std::string secret, AuthUser user,
                                    const DeviceIdentity& device,
                                    const rt::Clock& clock = rt::system_clock());
// The same for this machine, its identity computed afresh.
AuthSessionView create_auth_session(std::string token, std::string secret, AuthUser user,
                                    const rt::Clock& clock = rt::system_clock());

AuthSessionView auth_session_view(const AuthSession& session);

namespace json {
template <>
struct Record<AuthUser> {
  static constexpr std::string_view name = "AuthUser";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(json::field("id", &AuthUser::id), json::field("email", &AuthUser::email),
                        json::field("name", &AuthUser::name, json::defaulted));
    return f;
  }
};
template <>
struct Record<AuthSession> {
  static constexpr std::string_view name = "AuthSession";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        json::field("schema_version", &AuthSession::schema_version),
        json::field("token", &AuthSession::token), json::field("secret", &AuthSession::secret),
        json::field("device_id", &AuthSession::device_id), json::field("user", &AuthSession::user),
        json::field("logged_in_at", &AuthSession::logged_in_at));
    return f;
  }
};
template <>
struct Record<AuthSessionView> {
  static constexpr std::string_view name = "AuthSessionView";
  static const auto& fields() {
    static const auto f = std::make_tuple(json::field("device_id", &AuthSessionView::device_id),
                                          json::field("device_name", &AuthSessionView::device_name),
                                          json::field("user", &AuthSessionView::user),
                                          json::field("logged_in_at", &AuthSessionView::logged_in_at));
    return f;
  }
};
}  // namespace json

}  // namespace corvane
