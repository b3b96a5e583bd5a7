/*
 * Offers the computation and the automatic search of strategy combinations, and lookups of stored
 * results, coverage and strategies. The two heavy commands move their arguments into a job on the
 * blocking pool and return its result; the three lookups run synchronously.
 */
#include "commands/combo_commands.hpp"

#include <string>
#include <vector>

#include "commands/blocking_task.hpp"
#include "lib/dispatcher.hpp"
#include "services/combo/combo_service.hpp"

namespace corvane {

void register_combo_commands(CommandTable& t) {
  t.async("combo_compute", {"module", "cacheKeys", "toleranceSecs", "minStrategies"},
          [](CommandContext&, std::string module, std::vector<std::string> cache_keys, int64_t tolerance_secs,
             uint32_t min_strategies) {
            // The strings and keys are moved into the job, so it owns them and does not refer to
            // the handler's parameters.
            return on_blocking_pool([module = std::move(module), cache_keys = std::move(cache_keys),
                                     tolerance_secs, min_strategies] {
              return combo_compute_value(compute_combo(module, cache_keys, tolerance_secs, min_strategies));
            });
          });
  t.async("combo_auto", {"module", "strategyNames", "toleranceSecs", "minStrategies"},
          [](CommandContext& ctx, std::string module, std::vector<std::string> strategy_names,
             int64_t tolerance_secs, uint32_t min_strategies) {
            // The job refers to the app itself, not to ctx. on_blocking_pool waits for the job, so
            // the handler is still active while the search runs.
            AppHandle& app = ctx.app;
            return on_blocking_pool([&app, module = std::move(module), names = std::move(strategy_names),
                                     tolerance_secs, min_strategies] {
              return run_combo_auto_search(app, module, names, tolerance_secs, min_strategies);
            });
          });
  t.sync("combo_auto_load", {"module"},
         [](CommandContext&, std::string module) { return load_combo_auto_result(module); });
  t.sync("combo_coverage", {"module"},
         [](CommandContext&, std::string module) { return get_combo_coverage(module); });
  t.sync("combo_strategies", {"module"},
         [](CommandContext&, std::string module) { return list_combo_strategies(module); });
}

}  // namespace corvane
