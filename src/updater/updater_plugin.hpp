#pragma once
// The shell's updater on Linux: checks the release manifest at the configured endpoint and installs a
// verified installer (a self-extracting archive) by starting it in passive mode, then ends the program.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_context.hpp"
#include "utils/runtime.hpp"

namespace corvane {

class AppHandle;

// What the check found: a newer version and where its installer and signature are.
struct UpdateHandle {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // Base64 of the .minisig file
};

// Starts the installer: path and arguments (argv[1...]). Returns the error text, or nothing.
using InstallerSpawner =
    std::function<std::optional<std::string>(const std::filesystem::path&, const std::vector<std::string>&)>;

// Everything the updater is built from, registered as managed state at start-up.
struct UpdaterEnvironment {
  nlohmann::ordered_json config;  // the context's plugins["updater"]
  SemVer current_version;         // the running program's
  std::function<void(int)> exit;  // ends the program (the tray quit's path)

  // Seams; the defaults are the program's own.
  std::optional<std::string> pubkey;  // none: the built-in key
  rt::Timers* timers = nullptr;       // none: the program's timers
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds low_speed_time{60};  // abort below 1 byte/s for this long
  InstallerSpawner spawn;                   // none: posix_spawn in a new session
  // The folder for downloads; none: $XDG_CACHE_HOME (else ~/.cache) + "corvane-updater", looked up
  // per call.
  std::optional<std::filesystem::path> update_folder;
  std::optional<int> wait_pid;  // the process the installer waits for; none: this one

  std::string effective_pubkey() const;
  rt::Timers& effective_timers() const;
};

// "linux-x86_64" or "linux-aarch64": the manifest's platform key for this build.
std::string_view updater_platform_key();

// The largest manifest accepted.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::string_view kUpdaterUserAgent = "corvane-updater";

class UpdaterPlugin {
 public:
  // Fails (TextError) when the configuration has no endpoint, or the endpoint is neither https nor
  // http on 127.0.0.1/localhost.
  static UpdaterPlugin build(const UpdaterEnvironment& env);

  // One GET of the manifest. Nothing when no newer version exists (and always in a build without an
  // update key); TextError on failure.
  std::optional<UpdateHandle> check() const;

  // Writes the bytes to a new private file in the update folder, starts it in passive mode in a new
  // session and ends the program. Returns only on failure (TextError) or when the exit hook returns.
  void install(const UpdateHandle& update, std::string_view bytes) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  explicit UpdaterPlugin(const UpdaterEnvironment& env) : env_(&env) {}
  const UpdaterEnvironment* env_;
  std::string endpoint_;
  std::string install_mode_;
};

// The environment registered by the start-up, or TextError when the program runs without one.
const UpdaterEnvironment& updater_environment(AppHandle& app);

}  // namespace corvane
