// The start-up's part: the updater and the empty slot as managed state, and the one background check.

#include <gtest/gtest.h>

#include <thread>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "updater/update_flow.hpp"
#include "updater/update_slot.hpp"
#include "utils/log.hpp"

namespace corvane {
namespace {

// The least a Shell can be: window calls report false, the tray is ignored and posted tasks run at
// once on the caller's thread. The one effect it keeps is the exit code.
class MinimalShell final : public Shell {
 public:
  MinimalShell()
      : context_(create_app_context(std::make_shared<FrontendAssetStore>(embedded_frontend_assets()))) {}
  // Stays empty until exit is called, so an exit with 0 can be told from no exit.
  std::optional<int> exit_code;
  AppHandle& handle() override { return app_; }
  const AppContext& context() const override { return context_; }
  int run() override { return 0; }
  void exit(int code) override { exit_code = code; }
  void post(std::function<void()> task) override { task(); }
  bool has_window(std::string_view) const override { return false; }
  bool show_window(std::string_view) override { return false; }
  bool hide_window(std::string_view) override { return false; }
  bool focus_window(std::string_view) override { return false; }
  void create_tray(const TrayLayout&) override {}

 private:
  AppContext context_;
  support::RecordingApp app_;
};

TEST(UpdateWiringTest, TheStartRegistersTheUpdaterAndAnEmptySlot) {
  MinimalShell shell;
  register_update_state(shell);
  auto env = shell.handle().state<UpdaterEnvironment>();
  auto slot = shell.handle().state<UpdateSlot>();
  ASSERT_TRUE(env);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(read_pending_update(*slot));
  EXPECT_EQ(env->config, shell.context().config.plugins["updater"]);
  EXPECT_EQ(env->current_version.patch, 14u);
  EXPECT_EQ(UpdaterPlugin::build(*env).endpoint(), shell.context().config.plugins["updater"]["endpoints"][0]);
  // Goes through the hook that register_update_state installed, which must end up in the shell's
  // own exit.
  env->exit(0);
  EXPECT_EQ(shell.exit_code, 0);

  // The background check waits 15 s first; a build without a release key then finds nothing and asks
  // nothing.
  log::ScopedCapture logs;
  rt::RecordingTimers timers;
  // env points at the managed object itself, so these changes reach the task, provided they are
  // made before it starts.
  env->timers = &timers;
  env->pubkey = "";
  start_auto_update_task(shell.handle());
  EXPECT_TRUE(
      support::eventually([&] { return logs.sink().contains(log::Level::Info, "already up to date"); }));
  // Compared after the log line has appeared, when the wait must already be recorded. Exactly one
  // entry of 15000 ms is expected; a second wait would fail here.
  EXPECT_EQ(timers.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(15)});
}

}  // namespace
}  // namespace corvane
