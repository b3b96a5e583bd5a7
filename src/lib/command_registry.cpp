#include "lib/command_registry.hpp"

#include "commands/auth_commands.hpp"
#include "commands/backup_commands.hpp"
#include "commands/combo_commands.hpp"
#include "commands/file_commands.hpp"
#include "commands/paper_commands.hpp"
#include "commands/scheduler_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/sync_commands.hpp"
#include "commands/trade_commands.hpp"
#include "commands/updater_commands.hpp"
#include "lib/dispatcher.hpp"
#include "services/auth/auth_session.hpp"
#include "services/auth/signed_client.hpp"
#include "services/sync/backtest_sync_service.hpp"
#include "services/sync/sync_remote.hpp"

namespace corvane {

namespace {

// Connects services that call each other across areas: the sync signs its requests through the
// service client, and a sign-in starts a sync. This is the one place where such hooks are set: a
// new area that needs another area's service at run time gets it here, not by reaching into lib/.
void connect_services() {
  set_initial_sync_runner([](AppHandle& app) { run_initial_sync_after_login(app); });
  set_service_client_hooks(
      [](AppHandle& app, const std::string& path) { return nlohmann::json(signed_request_json(app, path)); },
      [] { return load_auth_session().has_value(); });
  // The pass decodes its run and trade pages straight from the text of the signed client's replies.
  set_service_client_body_hooks(
      [](AppHandle& app, const std::string& path) { return signed_request_text(app, path); },
      [](std::string_view body) { return parse_reply_body(body); });
}

}  // namespace

void register_all_commands(CommandTable& table) {
  connect_services();
  register_settings_commands(table);
  register_auth_commands(table);
  register_sync_commands(table);
  register_combo_commands(table);
  register_paper_commands(table);
  register_backup_commands(table);
  register_trade_commands(table);
  register_scheduler_commands(table);
  register_updater_commands(table);
  register_file_commands(table);
}

}  // namespace corvane
