#include "lib/api_control.hpp"

#include "lib/dispatcher.hpp"
#include "services/settings/settings.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace {

constexpr std::string_view kLogTarget = "app_lib";

// Start and restart run one at a time, so a server never runs without its handle in the slot.
std::mutex& control_mutex() {
  static std::mutex mu;
  return mu;
}

// Puts a new handle into the slot; one found there is signalled first.
void store_handle(ApiServerHandle handle) {
  auto& slot = API_SERVER_HANDLE();
  std::lock_guard lock(slot.mu);
  if (slot.handle) (*slot.handle)->signal();
  slot.handle = std::move(handle);
}

// Starts the server; the error text is logged and returned.
std::optional<std::string> start_and_store(uint16_t port, const ApiServerOptions& options) {
  auto started = start_api_server(port, options);
  if (auto* error = std::get_if<std::string>(&started)) {
    log::error(kLogTarget, "Failed to start API server: " + *error);
    return *error;
  }
  store_handle(std::get<ApiServerHandle>(started));
  return std::nullopt;
}

}  // namespace

ApiServerSlot& API_SERVER_HANDLE() {
  static auto* slot = new ApiServerSlot();
  return *slot;
}

void start_api_server_if_enabled(const ApiServerOptions& options) {
  std::lock_guard control(control_mutex());
  Settings settings;
  try {
    settings = load_settings_without_credentials();
  } catch (const std::exception&) {
    settings = default_settings();
  }
  if (!settings.api_enabled) return;
  (void)start_and_store(settings.api_port, options);
}

void restart_api_server(rt::Sleeper& sleeper, const ApiServerOptions& options) {
  std::lock_guard control(control_mutex());
  const Settings settings = load_settings_without_credentials();
  std::optional<ApiServerHandle> running;
  {
    auto& slot = API_SERVER_HANDLE();
    std::lock_guard lock(slot.mu);
    running = std::move(slot.handle);
    slot.handle.reset();
    if (running) (*running)->signal();
  }
  if (running) sleeper.sleep_for(std::chrono::milliseconds(500), std::stop_token());
  if (!settings.api_enabled) return;
  if (auto error = start_and_store(settings.api_port, options)) throw AppError("API_ERROR", *error);
}

void register_api_control_commands(CommandTable& table) {
  table.sync("restart_api_server", {}, [](CommandContext&) { restart_api_server(); });
}

}  // namespace corvane
