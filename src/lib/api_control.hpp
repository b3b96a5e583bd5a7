#pragma once
// Control of the local API server: the slot with the running server's handle, the start at start-up
// and the command restart_api_server.

#include <chrono>
#include <mutex>
#include <optional>

#include "services/servers/api_server.hpp"
#include "utils/runtime.hpp"

namespace corvane {

class CommandTable;

// Holds the handle of the server started last.
struct ApiServerSlot {
  std::mutex mu;
  std::optional<ApiServerHandle> handle;
};
ApiServerSlot& API_SERVER_HANDLE();

// Start-up: reads the settings (defaults when they cannot be read) and starts the server when
// api_enabled; a failure is logged "Failed to start API server: {}".
void start_api_server_if_enabled(const ApiServerOptions& options = {});
// Reads the settings (their error is returned), stops the running server, waits 500 ms and starts a new
// one when api_enabled. A start failure is logged and thrown as API_ERROR.
void restart_api_server(rt::Sleeper& sleeper = rt::real_sleeper(), const ApiServerOptions& options = {});

void register_api_control_commands(CommandTable& table);

}  // namespace corvane
