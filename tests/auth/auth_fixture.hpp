#pragma once
// Shared set-up of the auth tests: a private app data folder and credential key, a fake signal service
// on loopback with one user, and settings that point the client at it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "commands/auth_commands.hpp"
#include "lib/dispatcher.hpp"
#include "peers/fake_signal_service.hpp"
#include "services/auth/auth_session.hpp"
#include "services/auth/device_identity.hpp"
#include "services/settings/settings.hpp"
#include "support/command_calls.hpp"
#include "support/credential_support.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

namespace corvane::auth_test {

inline const std::string kEmail = "ann@example.com";
inline const std::string kPassword = "correct horse";

inline peers::FakeUser ann() {
  return peers::fake_user(42, kEmail, "Ann", kPassword);
}

inline AuthUser ann_user() {
  return AuthUser{json::Value(42), kEmail, "Ann"};
}

// Writes settings.json with the given service address and proxy pair.
inline void write_settings(std::optional<std::string> base, bool proxy_enabled = false,
                           uint16_t proxy_port = 7890) {
  Settings s = default_settings();
  s.api_base_url = std::move(base);
  s.proxy_enabled = proxy_enabled;
  s.proxy_port = proxy_port;
  store_settings(s);
}

using CallOutcome = support::CommandAnswer;

inline const CommandTable& auth_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_auth_commands(t);
    return t;
  }();
  return table;
}

// Invokes an auth command as the front end would and waits for its answer.
inline CallOutcome call(AppHandle& app, const std::string& name,
                        nlohmann::json args = nlohmann::json::object()) {
  return support::call_command(app, auth_table(), name, std::move(args));
}

inline nlohmann::ordered_json error_value(const std::string& code, const std::string& message) {
  return app_error_to_value(AppError(code, message));
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<peers::FakeSignalService>();
    service_->add_user(ann());
    write_settings(service_->base_url());
  }
  void TearDown() override { set_initial_sync_runner(nullptr); }

  peers::FakeSignalService& service() { return *service_; }

  // A session issued by the service for this machine and stored as a sign-in would store it.
  peers::FakeSession store_signed_in_session() {
    peers::FakeSession s = service_->issue_session(kEmail, compute_device_id());
    create_auth_session(s.token, s.secret, ann_user());
    return s;
  }

  bool auth_file_exists() const { return std::filesystem::exists(data_.app_dir() / "auth.json"); }
  std::string auth_file_text() const { return read_file(data_.app_dir() / "auth.json"); }

  support::ScopedAppData data_;
  support::ScopedCredentialStore creds_;
  support::RecordingApp app_;
  std::unique_ptr<peers::FakeSignalService> service_;
};

}  // namespace corvane::auth_test
