#pragma once
// A sync pass through the real signed client against the fake signal service on loopback: a private
// app data folder with settings pointing at the service and a signed-in session, a recording
// application handle, a manual clock for the sync's stamps and a sleeper that never sleeps.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "peers/fake_signal_service.hpp"
#include "peers/fake_sync_routes.hpp"
#include "services/auth/auth_session.hpp"
#include "services/auth/device_identity.hpp"
#include "services/settings/settings.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/backtest_sync_service.hpp"
#include "services/sync/trades_mirror_service.hpp"
#include "support/credential_support.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"

namespace corvane::support_sync {

// Points the settings' api_base_url at `base_url`.
inline void use_service(const std::string& base_url) {
  Settings s = default_settings();
  s.api_base_url = base_url;
  store_settings(s);
}

class SyncFixture : public ::testing::Test {
 protected:
  support::ScopedAppData app_data;
  support::ScopedCredentialStore creds;
  std::shared_ptr<peers::FakeSyncService> sync =
      std::make_shared<peers::FakeSyncService>(peers::generate_sync_data(7));
  std::unique_ptr<peers::FakeSignalService> service;
  support::RecordingApp app;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(1'700'100'000'000);
  std::shared_ptr<rt::RecordingSleeper> sleeper = std::make_shared<rt::RecordingSleeper>();
  log::ScopedCapture logs;

  void SetUp() override {
    forget_fulltable_unsupported();
    (void)command_table();  // connects the sync to the signed client, as the application does
    service = std::make_unique<peers::FakeSignalService>(
        std::vector<peers::FakeSignalService::RouteInstaller>{sync->installer()});
    service->add_user(peers::demo_user());
    use_service(service->base_url());
    sign_in();
    app.manage(std::make_shared<SyncDeps>(SyncDeps{nullptr, clock, sleeper}));
  }
  void TearDown() override {
    service.reset();
    forget_fulltable_unsupported();
  }

  // Stores a session that the service issued for this machine, as a sign-in does.
  void sign_in() {
    peers::FakeSession s = service->issue_session(peers::kDemoEmail, compute_device_id());
    AuthUser user{json::Value(7), peers::kDemoEmail, "Demo"};
    create_auth_session(s.token, s.secret, user);
  }
  void sign_out() { clear_auth_session(); }
  // auth.json holds something that is not a session.
  void spoil_session() { write_file(auth_session_path(), "not a session"); }

  SyncEnv env() { return sync_env_for(app); }

  // Runs a pass; returns the error code, or "" on success.
  std::string run_pass() {
    try {
      run_backtest_sync(env());
      return "";
    } catch (const AppError& e) {
      return e.code;
    }
  }

  // The sync requests' targets that contain `part`.
  std::vector<std::string> requests_matching(const std::string& part) const {
    return service->targets_matching(part);
  }
  std::vector<std::string> sync_requests() const { return service->targets_matching("/api/client/sync/"); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.name);
    return out;
  }
  nlohmann::ordered_json last_event(const std::string& name) const {
    auto ev = app.events_named(name);
    return ev.empty() ? nlohmann::ordered_json() : ev.back().payload;
  }
  std::vector<nlohmann::ordered_json> payloads(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : app.events_named(name)) out.push_back(e.payload);
    return out;
  }

  int64_t count(const std::string& sql) {
    auto db = open_backtest_db();
    return db.query_value<int64_t>(sql);
  }
  bool logged(log::Level level, std::string_view part) { return logs.sink().contains(level, part); }
  std::size_t served_rows(const std::string& table, bool trades = false) {
    auto d = sync->data();
    if (trades) return d.trade_tables[table].size();
    if (d.run_tables.count(table)) return d.run_tables[table].size();
    return d.signal_tables[table].size();
  }
};

}  // namespace corvane::support_sync
