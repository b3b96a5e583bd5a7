#pragma once
// The pending update: a verified installer waiting for the user's confirmation, in one process-wide
// slot behind a lock that stays poisoned once an operation failed while holding it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "updater/updater_plugin.hpp"
#include "utils/error.hpp"

namespace corvane {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct PendingUpdate {
  UpdateHandle handle;
  std::filesystem::path installer_path;
};

struct PendingUpdateInfo {
  std::string version;
  std::string notes;  // "" when the release has none
  nlohmann::ordered_json to_json() const { return {{"version", version}, {"notes", notes}}; }
};

class UpdateSlot {
 public:
  // Runs `f(std::optional<PendingUpdate>&)` under the lock. Throws TextError(kPoisonedLock) when the
  // lock is poisoned; an exception of `f` poisons it and is passed on.
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard lk(mu_);
    if (poisoned_) throw TextError(std::string(kPoisonedLock));
    try {
      return f(content_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  std::optional<PendingUpdate> content_;
};

// The version and notes of the pending update; nothing when empty or poisoned.
std::optional<PendingUpdateInfo> read_pending_update(UpdateSlot& slot);

// Takes the pending update out, reads its installer, verifies it again against the update's signature
// and hands it to the plugin's install. TextError: kPoisonedLock, "no pending update", the file
// error's text, the verifier's text (the installer is then removed) or the plugin's text.
void install_update(UpdateSlot& slot, const UpdaterEnvironment& env);

}  // namespace corvane
