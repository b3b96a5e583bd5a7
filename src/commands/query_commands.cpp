/*
 * Answers the front end's read queries on local data with one service call per command. The trades
 * of a run are loaded asynchronously and with the app handle; the other queries are synchronous
 * and need no more than their arguments.
 */
#include "commands/query_commands.hpp"

#include "lib/dispatcher.hpp"
#include "services/queries/local_data_service.hpp"

namespace corvane {

void register_query_commands(CommandTable& t) {
  t.sync("query_backtest_runs", {"module", "page", "pageSize", "sorts"},
         [](CommandContext&, std::string module, uint32_t page, uint32_t page_size,
            std::optional<std::vector<SortSpec>> sorts) {
           // Omitted sorts become an empty list, so the service cannot tell them from an empty
           // list sent by the caller.
           return load_backtest_runs_page(module, page, page_size, sorts.value_or(std::vector<SortSpec>{}));
         });
  t.async("query_run_trades", {"module", "cacheKey", "cursor", "limit"},
          [](CommandContext& ctx, std::string module, std::string cache_key,
             std::optional<std::string> cursor, std::optional<uint32_t> limit) {
            // A missing cursor or limit is passed on as an empty optional; no default is chosen
            // here.
            return load_run_trades(ctx.app, module, cache_key, cursor, limit);
          });
  t.sync("query_timing_signals", {"module"},
         [](CommandContext&, std::string module) { return load_timing_signals_text(module); });
  t.sync("query_portfolio", {"module"},
         [](CommandContext&, std::string module) { return load_portfolio_text(module); });
  t.sync("query_model_signals", {"module"},
         [](CommandContext&, std::string module) { return load_model_signals_text(module); });
  t.sync("query_dashboard_overview", {}, [](CommandContext&) { return load_dashboard_overview(); });
}

}  // namespace corvane
