#pragma once
// The trade tables of backtest.db and the mirror's bookkeeping (`trades_sync_state`, `mirror_meta`).
// Every function works on the caller's connection (or the caller's transaction on it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/sync/backtest_db.hpp"
#include "services/sync/sync_records.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

// ---- trade tables and mirror state ---------------------------------------------------------------

// Writes the records that have a non-empty cache_key, an entry_ts and a direction (INSERT OR REPLACE);
// returns how many were written. Runs in the caller's transaction; prepares its statement once.
uint64_t insert_trade_rows(sqlite::Db& db, std::string_view trades_table, std::span<const RunTradeRow> rows);
// Recounts the key's rows and upserts its trades_sync_state row with last_sync_at = now. With a stamp
// kline_max_ts is set to it; without one a new row gets -1 and an existing row keeps its value.
void upsert_trades_sync_state(sqlite::Db& db, std::string_view trades_table, std::string_view cache_key,
                              std::optional<int64_t> kline_max_ts,
                              const rt::Clock& clock = rt::system_clock());

// The two writes above for one trade table, with each statement prepared on first use and kept, for
// loops that store run after run on one connection. Works in the caller's transactions.
class TradeStore {
 public:
  TradeStore(sqlite::Db& db, std::string_view trades_table) : db_(db), table_(trades_table) {}
  sqlite::Db& db() { return db_; }
  std::string_view table() const { return table_; }
  // insert_trade_rows.
  uint64_t insert(std::span<const RunTradeRow> rows);
  // upsert_trades_sync_state.
  void upsert_state(std::string_view cache_key, std::optional<int64_t> kline_max_ts, const rt::Clock& clock);

 private:
  sqlite::Db& db_;
  std::string table_;
  sqlite::Stmt insert_, count_, state_stamped_, state_kept_;
};
// Runs of the family's run table whose trades are not current (see list_pending_runs).
int64_t count_pending_runs(sqlite::Db& db, const MirrorModuleInfo& info);
// (cache_key, source_kline_max_ts) of every pending run, in SQLite's order.
std::vector<std::pair<std::string, std::optional<int64_t>>> list_pending_runs(sqlite::Db& db,
                                                                              std::string_view runs_table);
// Up to `limit` distinct non-empty cache keys of a signal table, least recently synced first.
std::vector<std::string> list_sweep_keys(sqlite::Db& db, std::string_view signals_table, int64_t limit);

// Readers that never fail.
bool is_trades_full_sync_done(sqlite::Db& db);
bool is_fulltable_done(sqlite::Db& db, std::string_view trades_table);
std::string load_trades_cursor(sqlite::Db& db, std::string_view trades_table);
bool is_fulltable_scanning(sqlite::Db& db, std::string_view trades_table);

// Writers (SQLITE_ERROR on failure).
void set_mirror_meta(sqlite::Db& db, std::string_view trades_table, std::string_view cursor);
void delete_mirror_meta(sqlite::Db& db, std::string_view trades_table);
void mark_trades_full_sync_done(sqlite::Db& db, int flag, const rt::Clock& clock = rt::system_clock());
void mark_fulltable_done(sqlite::Db& db, std::string_view trades_table,
                         const rt::Clock& clock = rt::system_clock());
// ---- full-table scans ------------------------------------------------------------------------------
//
// A scan runs over many pages, often over several passes, while the service goes on changing: a run
// added, or re-run with a new source stamp, after the scan began may have its trades before the
// cursor, where the scan no longer looks. So the scan keeps the stamps of the family's runs as it
// began (`trades_scan_stamps`, with the marker "trades_scan_started_{table}" in mirror_meta), and its
// completion records as mirrored only the runs whose stamp is still the one it began with; every other
// run stays pending and is mirrored run by run in a later pass.

// The stamp given to a run without a source stamp that changed while a scan went on: it differs from
// what "no stamp" compares as (-1), so the run is pending until its trades are stored.
inline constexpr int64_t kStampChangedDuringScan = -2;

// Keeps the source stamps of every run of the family (replacing an earlier scan's) and marks the scan
// as begun. Works in the caller's transaction.
void record_scan_start(sqlite::Db& db, const MirrorModuleInfo& info, const rt::Clock& clock);
// Whether the scan of the trade table kept its stamps when it began (a scan begun by an older version
// of the program did not). Never fails.
bool is_scan_start_recorded(sqlite::Db& db, std::string_view trades_table);
// The completion of the family's scan: every run whose source stamp is the one kept when the scan
// began gets a trades_sync_state row stamped `now` with kline_max_ts its source stamp (row_count NULL
// for new rows, kept for existing ones); a run without a stamp that was added or changed since gets
// kStampChangedDuringScan; the kept stamps and the marker are removed. Works in the caller's
// transaction.
void record_scanned_runs_mirrored(sqlite::Db& db, const MirrorModuleInfo& info, int64_t now);

}  // namespace corvane
