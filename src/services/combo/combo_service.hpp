#pragma once
// The combination engine's operations on backtest.db: combo computation over chosen runs, the auto
// combination search with its progress events and stored results, the trades coverage and the strategy
// pool. The in-memory work is combo_engine's; this layer reads and writes the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "services/combo/combo_engine.hpp"
#include "services/combo/combo_records.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

inline constexpr std::string_view kTradesNotSyncedMessage = "逐笔详单尚未同步完成，请等待后台同步后再试";

// The trades of the given runs in ascending entry_ts; rows whose cache key is not a run key are skipped.
std::vector<ComboTrade> load_combo_trades(sqlite::Db& db, std::string_view trades_table,
                                          const std::vector<std::string>& cache_keys);

ComboComputeResult compute_combo(std::string_view module, const std::vector<std::string>& cache_keys,
                                 int64_t tolerance_secs, uint32_t min_strategies);

// The JSON value of a combo_compute result, as json::to_value gives it; the orders' values are built in
// parallel.
json::Value combo_compute_value(const ComboComputeResult& result);

// Sends "combo-auto-progress" {"phase","done","total"}; a failure to send is ignored.
void emit_combo_auto_progress(AppHandle& app, std::string_view phase, uint32_t done, uint32_t total);

// The auto combination search of one module; stores its result unless it fails or ends early.
ComboAutoResult run_combo_auto_search(AppHandle& app, std::string_view module,
                                      const std::vector<std::string>& strategy_names, int64_t tolerance_secs,
                                      uint32_t min_strategies, const rt::Clock& clock = rt::system_clock());

void save_combo_auto_result(sqlite::Db& db, std::string_view module, const ComboAutoResult& result,
                            const rt::Clock& clock = rt::system_clock());
// The stored result of the module; nothing when there is none or when it can no longer be read (then
// the row is removed).
std::optional<ComboAutoResult> load_combo_auto_result(std::string_view module);

ComboCoverage get_combo_coverage(std::string_view module);
std::vector<StrategySummary> list_combo_strategies(std::string_view module);

}  // namespace corvane
