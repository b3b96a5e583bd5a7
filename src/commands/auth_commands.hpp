#pragma once

#include <functional>

#include "lib/dispatcher.hpp"

namespace corvane {

// auth_login, auth_validate, auth_logout, auth_get_session, auth_oauth_start, auth_oauth_poll.
void register_auth_commands(CommandTable& t);

// What a successful sign-in starts in the background: one pass of the data sync, waited for, failing
// with the pass's AppError (the data sync's run_initial_sync_after_login or run_backtest_sync). Until
// one is set, nothing is started.
using InitialSyncRunner = std::function<void(AppHandle&)>;
void set_initial_sync_runner(InitialSyncRunner runner);

// The post-sign-in task as the sign-in commands start it (detached, on the shared pool): runs the
// runner and writes a failure as a warning ("initial backtest sync after login failed: CODE: message",
// target app_lib::commands::auth_commands); the sign-in stays in place either way.
void run_sync_after_sign_in(AppHandle& app);

}  // namespace corvane
