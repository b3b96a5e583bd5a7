#pragma once
// Shared set-up of the sync benchmarks: a private app data folder and credential key, settings that
// point at a fake signal service, a session from a real sign-in, and a sync environment whose pauses
// (between trade pages, before retries) are zero. Every request goes through the real signed client.
//
// backtest.db lies in the private app data folder below the system's temp folder; set
// CORVANE_BENCH_DB_DIR (for example /dev/shm) to put it elsewhere.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "lib/dispatcher.hpp"
#include "peers/fake_signal_service.hpp"
#include "peers/fake_sync_routes.hpp"
#include "platform/app_handle.hpp"
#include "services/auth/auth_service.hpp"
#include "services/settings/settings.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/sync_remote.hpp"
#include "support/credential_support.hpp"
#include "support/test_support.hpp"
#include "utils/runtime.hpp"

namespace corvane::bench {

// The pauses of the sync, set to zero.
class NoPause final : public rt::Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

// The backtest.db of a benchmark: in the app data folder, or in CORVANE_BENCH_DB_DIR when set.
class BenchDbFile {
 public:
  BenchDbFile() {
    if (const char* dir = std::getenv("CORVANE_BENCH_DB_DIR")) {
      path_ = std::filesystem::path(dir) / ("corvane_bench_" + std::to_string(::getpid()) + ".db");
    } else {
      path_ = backtest_db_path();
    }
  }
  ~BenchDbFile() { remove(); }
  BenchDbFile(const BenchDbFile&) = delete;
  BenchDbFile& operator=(const BenchDbFile&) = delete;

  // A new, empty backtest.db, opened as a sync pass opens it.
  sqlite::Db fresh() {
    remove();
    sqlite::Db db = open_backtest_db_at(path_);
    use_bulk_write_cache(db);
    return db;
  }

 private:
  void remove() {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      std::filesystem::remove(path_.string() + suffix, ec);
  }
  std::filesystem::path path_;
};

class SignedInApp {
 public:
  // Points the settings at the service and signs in with e-mail and password.
  explicit SignedInApp(const std::string& base_url) {
    Settings s = default_settings();
    s.api_base_url = base_url;
    store_settings(s);
    login(peers::kDemoEmail, peers::kDemoPassword);
    (void)command_table();  // connects the sync to the signed client, as the application does
    app_.manage(std::make_shared<SyncDeps>(SyncDeps{nullptr, nullptr, std::make_shared<NoPause>()}));
  }

  AppHandle& app() { return app_; }
  SyncEnv env() { return sync_env_for(app_); }

  // A new, empty backtest.db, opened as a sync pass opens it.
  sqlite::Db fresh_db() { return db_file_.fresh(); }

 private:
  support::ScopedAppData data_;
  support::ScopedCredentialStore creds_;
  HeadlessApp app_{[](std::string_view, const nlohmann::ordered_json&) {}};
  BenchDbFile db_file_;
};

// A fake signal service on loopback in this process, serving generated data of one family (coin),
// and a client signed in to it. `warm_up` runs once on a new backtest.db before anything is timed:
// the service prepares its pages on first use.
class LoopbackWorld {
 public:
  using WarmUp = std::function<void(const SyncEnv&, sqlite::Db&)>;
  LoopbackWorld(peers::SyncDataOptions options, const WarmUp& warm_up)
      : sync_(peers::generate_sync_data(1, one_family(options))), service_(quiet(), {sync_.installer()}) {
    service_.add_user(peers::demo_user());
    signed_in_ = std::make_unique<SignedInApp>(service_.base_url());
    env_ = signed_in_->env();
    sqlite::Db db = fresh_db();
    warm_up(env_, db);
  }
  const SyncEnv& env() const { return env_; }
  sqlite::Db fresh_db() { return signed_in_->fresh_db(); }

 private:
  static peers::SyncDataOptions one_family(peers::SyncDataOptions o) {
    o.families = 1;
    return o;
  }
  static peers::FakeSignalService::Options quiet() {
    peers::FakeSignalService::Options o;
    o.record_requests = false;
    return o;
  }

  peers::FakeSyncService sync_;
  peers::FakeSignalService service_;
  std::unique_ptr<SignedInApp> signed_in_;
  SyncEnv env_;
};

}  // namespace corvane::bench
