#pragma once
// A fresh app data folder, a manual clock, a recording application with the scheduler's managed
// dependencies, and the scheduler commands as the front end calls them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/scheduler_commands.hpp"
#include "lib/dispatcher.hpp"
#include "scheduler/scheduler_test_util.hpp"
#include "services/paper/paper_service.hpp"
#include "services/scheduler/scheduler_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "support/command_calls.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace corvane::scheduler_test {

using support::error_of;

// Runs a statement script on a database file with the sqlite3 program, as another tool would.
inline void sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  const std::filesystem::path script = db.parent_path() / "script.sql";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(sql.c_str(), f);
    std::fclose(f);
  }
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
  std::filesystem::remove(script);
}

// backtest.db and paper.db with their schemas, made once per test program (creating the schemas costs
// one sync per table) and copied into each fresh app data folder that needs them.
inline const std::filesystem::path& template_databases() {
  static support::TempDir dir;
  static const std::filesystem::path app = [] {
    support::ScopedEnv env("XDG_DATA_HOME", dir.path().c_str());
    open_backtest_db();
    open_paper_db();
    return app_data_dir();
  }();
  return app;
}

class SchedulerFixture : public ::testing::Test {
 protected:
  support::ScopedAppData app_data;
  std::shared_ptr<rt::ManualClock> clock =
      std::make_shared<rt::ManualClock>(utc("2024-03-10 13:25:41") * 1000 + 250);
  support::RecordingApp app;
  CommandTable table;

  SchedulerFixture() {
    register_scheduler_commands(table);
    set_deps({});
  }

  // The scheduler of `app` with the fixture's clock, `sleeper` and scripted neighbours.
  void set_deps(SchedulerNeighbours ops, std::shared_ptr<rt::Sleeper> sleeper = nullptr) {
    app.manage(std::make_shared<SchedulerDeps>(SchedulerDeps{clock, std::move(sleeper), std::move(ops)}));
  }

  // Puts empty backtest.db and paper.db into the app data folder.
  void copy_template_databases() {
    std::filesystem::create_directories(app_data.app_dir());
    for (const char* f : {"backtest.db", "paper.db"})
      std::filesystem::copy_file(template_databases() / f, app_data.app_dir() / f);
  }

  std::filesystem::path db_path() const { return app_data.app_dir() / "scheduler.db"; }

  // From now on scheduler.db refuses to store a run's result (as a read-only or full disk would); the
  // jobs can still be listed and saved.
  void refuse_result_records() {
    sqlite::Db db = open_scheduler_db(*clock);
    db.exec(
        "CREATE TRIGGER refuse_results BEFORE UPDATE OF last_run_at ON scheduled_jobs "
        "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;");
  }
  void at(const std::string& when) { clock->set_ms(utc(when) * 1000); }

  support::CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return support::call_command(app, table, name, std::move(args));
  }
};

}  // namespace corvane::scheduler_test
