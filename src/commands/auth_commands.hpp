#pragma once

#include <functional>

#include "lib/dispatcher.hpp"

namespace corvane {

// auth_login, auth_validate, auth_logout, auth_get_session, auth_oauth_start, auth_oauth_poll.
void register_auth_commands(CommandTable& t);

// Runs one pass of the data sync and waits for it; fails with the pass's AppError. Until one is set,
// the post-sign-in task does nothing.
using InitialSyncRunner = std::function<void(AppHandle&)>;
void set_initial_sync_runner(InitialSyncRunner runner);

// The task started after every successful sign-in: one sync pass; a failure is logged as a warning
// ("initial backtest sync after login failed: CODE: message") and leaves the sign-in in place.
void run_initial_sync_after_login(AppHandle& app);

}  // namespace corvane
