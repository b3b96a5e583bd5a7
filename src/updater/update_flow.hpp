#pragma once
// Checking for a newer version, downloading its installer with resume and retries into the private
// update folder, verifying it and keeping it as the pending update.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "updater/updater_plugin.hpp"

namespace corvane {

class AppHandle;
class HttpClient;

inline constexpr std::string_view kUpdateReadyEvent = "update://ready";

// $XDG_CACHE_HOME (else ~/.cache) joined with "corvane-updater", looked up on each call; the
// environment's folder when it names one.
std::filesystem::path update_folder(const UpdaterEnvironment& env);
// "corvane-update-{version}.exe.partial" and "corvane-update-{version}.exe" in the update folder.
std::filesystem::path partial_update_path(const UpdaterEnvironment& env, std::string_view version);
std::filesystem::path update_installer_path(const UpdaterEnvironment& env, std::string_view version);

// Creates the update folder (0700) with its parents; an existing one must be a real folder of this
// user that neither group nor others may write. TextError otherwise.
void ensure_private_update_folder(const std::filesystem::path& folder);

// The whole run: check, download, verify, fill the slot, emit "update://ready". `done` receives
// nothing, or the failure (TextError), once the run has ended. The check and each download attempt
// run on the calling thread or the blocking pool; the waits between attempts are timer waits that
// hold no thread.
void check_and_download_update(AppHandle& app, std::function<void(std::exception_ptr)> done);
// The same run, waited for on the calling thread (for callers that may block). TextError on failure.
void check_and_download_update(AppHandle& app);

// Length probe, attempts and retries into `partial`: each retry waits 2 s times the failures so far on
// `timers`. `done` receives nothing, or the failure (TextError).
void download_with_resume(std::shared_ptr<const HttpClient> client, std::string url,
                          std::filesystem::path partial, rt::Timers& timers,
                          std::function<void(std::exception_ptr)> done);

// The client of one download run: the updater's user agent, a 30 s connect time-out and the stall
// abort of the environment.
HttpClient make_update_client(const UpdaterEnvironment& env);

// Waits 15 s on a timer (no thread held), then runs one check and logs a failure; not awaited.
void auto_update_task(AppHandle& app);
// Runs one check and logs a failure; not awaited.
void manual_update_task(AppHandle& app);

}  // namespace corvane
