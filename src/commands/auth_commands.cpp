/*
 * Binds the sign-in commands to the auth service and starts a background sync after a sign-in that
 * yields a session. A password login starts it at once, a polled login only on a poll that returns
 * a view. The sync itself is a runner installed from outside and kept in a mutex-guarded global.
 */
#include "commands/auth_commands.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "services/auth/auth_service.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace corvane {

namespace {

constexpr std::string_view kTarget = "app_lib::commands::auth_commands";

std::mutex g_runner_mu;
InitialSyncRunner g_runner;

// Starts the post-sign-in task without waiting for it.
void start_initial_sync(AppHandle& app) {
  // The task still uses this reference after the command has returned, so the AppHandle must
  // outlive the task.
  rt::spawn([&app] { run_sync_after_sign_in(app); });
}

}  // namespace

void set_initial_sync_runner(InitialSyncRunner runner) {
  std::lock_guard lk(g_runner_mu);
  g_runner = std::move(runner);
}

void run_sync_after_sign_in(AppHandle& app) {
  InitialSyncRunner runner;
  {
    // The runner is copied under the lock and called outside it, so a long pass does not block
    // set_initial_sync_runner.
    std::lock_guard lk(g_runner_mu);
    runner = g_runner;
  }
  if (!runner) return;
  try {
    runner(app);
  } catch (const AppError& e) {
    log::warn(kTarget, "initial backtest sync after login failed: " + e.to_text());
  } catch (const std::exception& e) {
    // A detached task must not let anything escape.
    log::warn(kTarget,
              "initial backtest sync after login failed: " + AppError("INTERNAL_ERROR", e.what()).to_text());
  }
}

void register_auth_commands(CommandTable& t) {
  t.async("auth_login", {"email", "password"},
          [](CommandContext& ctx, std::string email, std::string password) {
            AuthSessionView view = login(email, password);
            start_initial_sync(ctx.app);
            return view;
          });

  t.async("auth_validate", {}, [](CommandContext& ctx) { return validate_session(ctx.app); });

  t.async("auth_logout", {}, [](CommandContext&) { logout(); });

  t.sync("auth_get_session", {}, [](CommandContext&) { return current_session_view(); });

  t.sync("auth_oauth_start", {"provider"},
         [](CommandContext&, std::string provider) { return oauth_start(provider); });

  t.async("auth_oauth_poll", {"ticket"}, [](CommandContext& ctx, std::string ticket) {
    std::optional<AuthSessionView> view = oauth_poll(ticket);
    // An empty result starts no sync and is returned as it is.
    if (view) start_initial_sync(ctx.app);
    return view;
  });
}

}  // namespace corvane
