#include "commands/sync_commands.hpp"

#include "lib/dispatcher.hpp"
#include "services/sync/backtest_sync_service.hpp"

namespace corvane {

void register_sync_commands(CommandTable& t) {
  // Resolves with null, also when a pass was already running; rejects with the failed pass's error.
  t.async("sync_now", {}, [](CommandContext& ctx) { run_backtest_sync(ctx.app); });
  t.sync("sync_get_status", {}, [](CommandContext&) { return load_sync_status(); });
}

}  // namespace corvane
