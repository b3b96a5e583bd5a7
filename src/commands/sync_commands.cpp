#include "commands/sync_commands.hpp"

#include "lib/dispatcher.hpp"
#include "services/backtest_sync_service.hpp"
#include "services/signed_client.hpp"
#include "services/sync_remote.hpp"

namespace corvane {

void register_sync_commands(CommandTable& t) {
  // The pass decodes its run and trade pages straight from the text of the signed client's replies.
  set_service_client_body_hooks(
      [](AppHandle& app, const std::string& path) { return signed_request_text(app, path); },
      [](std::string_view body) { return parse_reply_body(body); });
  // Resolves with null, also when a pass was already running; rejects with the failed pass's error.
  t.async("sync_now", {}, [](CommandContext& ctx) { run_backtest_sync(ctx.app); });
  t.sync("sync_get_status", {}, [](CommandContext&) { return load_sync_status(); });
}

}  // namespace corvane
