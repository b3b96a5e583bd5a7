#pragma once
// A sync pass against the fake remote sync service on loopback: a private app data folder, a
// recording application handle, a manual clock and a sleeper that never sleeps.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/fake_sync_routes.hpp"
#include "peers/loopback_server.hpp"
#include "peers/loopback_sync_remote.hpp"
#include "services/backtest_db.hpp"
#include "services/backtest_sync_service.hpp"
#include "services/trades_mirror_service.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"

namespace corvane::support_sync {

class SyncFixture : public ::testing::Test {
 protected:
  support::ScopedAppData app_data;
  std::shared_ptr<peers::FakeSyncService> service =
      std::make_shared<peers::FakeSyncService>(peers::generate_sync_data(7));
  peers::LoopbackHttpServer server{[this](httplib::Server& s) { service->register_routes(s); }};
  support::RecordingApp app;
  std::shared_ptr<peers::LoopbackSyncRemote> remote =
      std::make_shared<peers::LoopbackSyncRemote>(server.base_url(), &app);
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(1'700'100'000'000);
  std::shared_ptr<rt::RecordingSleeper> sleeper = std::make_shared<rt::RecordingSleeper>();
  log::ScopedCapture logs;

  void SetUp() override {
    forget_fulltable_unsupported();
    app.manage(std::make_shared<SyncDeps>(SyncDeps{remote, clock, sleeper}));
  }
  void TearDown() override { forget_fulltable_unsupported(); }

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
    auto d = service->data();
    if (trades) return d.trade_tables[table].size();
    if (d.run_tables.count(table)) return d.run_tables[table].size();
    return d.signal_tables[table].size();
  }
};

}  // namespace corvane::support_sync
