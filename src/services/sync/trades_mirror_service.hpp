#pragma once
// The trades mirror: the last stage of a sync pass. Each family's trade table is first scanned whole
// from the service (resumable, page by page); once a scan has completed, or when the service refuses
// full-table scans, the family is kept current run by run plus a sweep over signal cache keys.
// The trade store and its bookkeeping are in services/backtest_db.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/sync/backtest_db.hpp"
#include "services/sync/sync_remote.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

inline constexpr int64_t TRADES_PAGE_LIMIT = 2000;
inline constexpr int TRADES_MAX_RETRIES = 5;
inline constexpr int64_t TRADES_SWEEP_LIMIT = 500;
inline constexpr std::chrono::milliseconds TRADES_PAGE_PAUSE{100};

// NETWORK_ERROR, or an HTTP_ERROR whose message begins "HTTP 5".
bool is_transient_error(const AppError& e);
// A refusal of a full-table scan by the service itself: an HTTP_ERROR with a status other than 5xx
// (except the proxy's 407 and the momentary 408 and 429), or JSON_ERROR for a 2xx body that is not
// JSON. Sign-out, session-ending codes, clock skew and local failures are not refusals.
bool is_fulltable_refusal(const AppError& e);

// Whether a scan in this process was refused (then every family is mirrored run by run until restart).
bool fulltable_unsupported();
// Clears that flag, as a restart does (tests).
void forget_fulltable_unsupported();

// Downloads every trade page of one run and stores them with the key's sync state in one transaction;
// returns the number of rows written.
uint64_t mirror_cache_key_trades(const SyncEnv& env, sqlite::Db& db, std::string_view trades_table,
                                 std::string_view cache_key, std::optional<int64_t> kline_max_ts);
// The same through the statements of `store` (for its table), as the loops over many runs do.
uint64_t mirror_cache_key_trades(const SyncEnv& env, TradeStore& store, std::string_view cache_key,
                                 std::optional<int64_t> kline_max_ts);

// The pending runs of a family, then up to 500 signal cache keys, least recently synced first.
void mirror_module_trades(const SyncEnv& env, sqlite::Db& db, const MirrorModuleInfo& info);

enum class FulltableOutcome { Completed, Unsupported };
// Scans a family's whole trade table from its stored cursor.
FulltableOutcome mirror_fulltable_trades(const SyncEnv& env, sqlite::Db& db, const MirrorModuleInfo& info);

// The stage: every family, then the "trades_full_sync_done" marker. Nothing when no session is stored.
void mirror_all_trades(const SyncEnv& env, sqlite::Db& db);

}  // namespace corvane
