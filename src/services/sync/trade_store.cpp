/*
 * Keeps the local mirror of trades and the bookkeeping that decides what still has to be fetched.
 * Trade rows go in first, then trades_sync_state records the source stamp a run's trades match; a
 * run is pending while that stamp differs from its own. Whole-table scans keep their cursor and
 * markers as text in mirror_meta. Such a scan copies the run stamps at its start and compares them
 * at its end, so that runs changed meanwhile are not taken as mirrored.
 */
#include "services/sync/trade_store.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include "utils/error.hpp"

namespace corvane {

namespace {

std::string mirror_key(std::string_view prefix, std::string_view table) {
  return std::string(prefix) + std::string(table);
}

// A table name cannot be bound as an SQL parameter and is spliced into the statement text, so it
// has to pass this check first.
void check_trade_table(std::string_view t) {
  if (!is_trade_table(t)) throw sqlite::SqliteError("no such trades table: " + std::string(t), 0);
}

// Reading the meta value; any failure (a missing row included) gives nothing.
std::optional<std::string> read_meta_value(sqlite::Db& db, std::string_view key) {
  try {
    auto st = db.prepare("SELECT value FROM mirror_meta WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.get<std::string>(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

bool marker_set(const std::optional<std::string>& v) {
  // Markers hold a flag and a time, and the first character decides: "1:1700000000" is set,
  // "0:1700000000" is not.
  return v && !v->empty() && (*v)[0] == '1';
}

void upsert_meta(sqlite::Db& db, std::string_view key, std::string_view value) {
  auto st = db.prepare(
      "INSERT INTO mirror_meta (key, value) VALUES (?1, ?2)\n         ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  st.bind(1, key).bind(2, value);
  st.execute();
}

}  // namespace

namespace {
// The statement, prepared from `sql` when it is not yet.
sqlite::Stmt& prepared(sqlite::Db& db, sqlite::Stmt& st, std::string_view sql) {
  // The text matters only on the first use of st; later calls return the same statement whatever
  // they pass, so each slot must belong to one fixed query.
  if (!st.handle()) st = db.prepare(sql);
  return st;
}
}  // namespace

uint64_t TradeStore::insert(std::span<const RunTradeRow> rows) {
  check_trade_table(table_);
  auto& st = prepared(db_, insert_,
                      "INSERT OR REPLACE INTO " + table_ + " (" + std::string(TRADE_COLUMNS) +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  uint64_t n = 0;
  for (const auto& r : rows) {
    // A row lacking its key, entry time or direction is skipped without an error and left out of
    // the returned count. Rows that replace an existing one do count.
    if (!r.cache_key || r.cache_key->empty() || !r.entry_ts || !r.direction) continue;
    // All eleven parameters are bound for each row, even from empty fields, because SQLite keeps
    // earlier bindings when a statement is reused. Their order must match TRADE_COLUMNS.
    st.bind(1, *r.cache_key)
        .bind(2, r.exchange)
        .bind(3, r.interval)
        .bind(4, *r.entry_ts)
        .bind(5, r.entry_price)
        .bind(6, r.exit_ts)
        .bind(7, r.exit_price)
        .bind(8, *r.direction)
        .bind(9, r.pnl_pct)
        .bind(10, r.is_win)
        .bind(11, r.exit_reason);
    st.execute();
    ++n;
  }
  return n;
}

void TradeStore::upsert_state(std::string_view cache_key, std::optional<int64_t> kline_max_ts,
                              const rt::Clock& clock) {
  check_trade_table(table_);
  auto& count_st = prepared(db_, count_, "SELECT COUNT(*) FROM " + table_ + " WHERE cache_key = ?1");
  count_st.bind_all(cache_key);
  // Counts what the table holds now, so the run's trades must be inserted before this call.
  int64_t count = std::get<0>(count_st.query_row<int64_t>());
  int64_t now = clock.now_secs();
  if (kline_max_ts) {
    prepared(db_, state_stamped_,
             "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts)\n"
             "             VALUES (?1, ?2, ?3, ?4)\n"
             "             ON CONFLICT(cache_key) DO UPDATE SET\n"
             "                last_sync_at = excluded.last_sync_at,\n"
             "                row_count = excluded.row_count,\n"
             "                kline_max_ts = excluded.kline_max_ts")
        .bind_all(cache_key, now, count, *kline_max_ts)
        .execute();
  } else {
    // Without a stamp only time and count move. An existing row keeps its kline_max_ts, which the
    // update leaves out; a new row gets -1, which the pending test treats like no row. The run
    // stays as pending as it was.
    prepared(db_, state_kept_,
             "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts)\n"
             "             VALUES (?1, ?2, ?3, COALESCE((SELECT kline_max_ts FROM trades_sync_state WHERE "
             "cache_key = "
             "?1), -1))\n"
             "             ON CONFLICT(cache_key) DO UPDATE SET\n"
             "                last_sync_at = excluded.last_sync_at,\n"
             "                row_count = excluded.row_count")
        .bind_all(cache_key, now, count)
        .execute();
  }
}

uint64_t insert_trade_rows(sqlite::Db& db, std::string_view trades_table, std::span<const RunTradeRow> rows) {
  return TradeStore(db, trades_table).insert(rows);
}

void upsert_trades_sync_state(sqlite::Db& db, std::string_view trades_table, std::string_view cache_key,
                              std::optional<int64_t> kline_max_ts, const rt::Clock& clock) {
  TradeStore(db, trades_table).upsert_state(cache_key, kline_max_ts, clock);
}

namespace {
// NULL counts as -1 on both sides. No state row against a run stamp of 1700 gives -1 != 1700, so
// the run is pending; 1700 against 1700 is not. A run with neither stamp nor state row gives -1
// twice and is not pending, which is why record_scanned_runs_mirrored marks some such runs.
std::string pending_where(std::string_view runs_table, std::string_view select) {
  return std::string(select) + " FROM " + std::string(runs_table) +
         " r\n             LEFT JOIN trades_sync_state s ON s.cache_key = r.cache_key\n"
         "             WHERE r.cache_key IS NOT NULL\n"
         "               AND COALESCE(s.kline_max_ts, -1) != COALESCE(r.source_kline_max_ts, -1)";
}
}  // namespace

int64_t count_pending_runs(sqlite::Db& db, const MirrorModuleInfo& info) {
  check_run_table(info.runs_table);
  return db.query_value<int64_t>(pending_where(info.runs_table, "SELECT COUNT(*)"));
}

std::vector<std::pair<std::string, std::optional<int64_t>>> list_pending_runs(sqlite::Db& db,
                                                                              std::string_view runs_table) {
  check_run_table(runs_table);
  auto st = db.prepare(pending_where(runs_table, "SELECT r.cache_key, r.source_kline_max_ts"));
  std::vector<std::pair<std::string, std::optional<int64_t>>> out;
  while (st.step()) out.emplace_back(st.get<std::string>(0), st.get<std::optional<int64_t>>(1));
  return out;
}

std::vector<std::string> list_sweep_keys(sqlite::Db& db, std::string_view signals_table, int64_t limit) {
  bool known = std::any_of(SIGNAL_TABLES.begin(), SIGNAL_TABLES.end(),
                           [&](const SignalTableInfo& s) { return s.table == signals_table; });
  if (!known) throw sqlite::SqliteError("no such signals table: " + std::string(signals_table), 0);
  // Least recently synced keys come first, so repeated calls move through the table as
  // upsert_state renews last_sync_at. A key with no state row or a NULL time sorts as 0. SQLite
  // takes a negative limit as no limit.
  auto st = db.prepare("SELECT DISTINCT sig.cache_key FROM " + std::string(signals_table) +
                       " sig\n             LEFT JOIN trades_sync_state s ON s.cache_key = sig.cache_key\n"
                       "             WHERE sig.cache_key IS NOT NULL AND sig.cache_key != ''\n"
                       "             ORDER BY COALESCE(s.last_sync_at, 0) ASC\n"
                       "             LIMIT ?1");
  st.bind(1, limit);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

bool is_trades_full_sync_done(sqlite::Db& db) {
  return marker_set(read_meta_value(db, "trades_full_sync_done"));
}

bool is_fulltable_done(sqlite::Db& db, std::string_view trades_table) {
  return marker_set(read_meta_value(db, mirror_key("trades_fulltable_done_", trades_table)));
}

std::string load_trades_cursor(sqlite::Db& db, std::string_view trades_table) {
  auto v = read_meta_value(db, mirror_key("trades_cursor_", trades_table));
  // A value beginning with '{' is not accepted as a cursor and gives the same empty result as a
  // missing one.
  if (!v || v->empty() || (*v)[0] == '{') return {};
  return *v;
}

bool is_fulltable_scanning(sqlite::Db& db, std::string_view trades_table) {
  // The done marker wins, so a cursor left behind does not make a finished table look unfinished.
  if (is_fulltable_done(db, trades_table)) return false;
  return !load_trades_cursor(db, trades_table).empty();
}

// Writes just the cursor key. An empty cursor is stored but reads back as none, as after
// delete_mirror_meta.
void set_mirror_meta(sqlite::Db& db, std::string_view trades_table, std::string_view cursor) {
  upsert_meta(db, mirror_key("trades_cursor_", trades_table), cursor);
}

void delete_mirror_meta(sqlite::Db& db, std::string_view trades_table) {
  db.execute("DELETE FROM mirror_meta WHERE key = ?1", mirror_key("trades_cursor_", trades_table));
}

// The flag leads the stored value, so flag 0 overwrites an earlier done marker with one that reads
// as not done.
void mark_trades_full_sync_done(sqlite::Db& db, int flag, const rt::Clock& clock) {
  auto st = db.prepare(
      "INSERT INTO mirror_meta (key, value) VALUES ('trades_full_sync_done', ?1)\n         ON CONFLICT(key) "
      "DO "
      "UPDATE SET value = excluded.value");
  st.bind(1, std::to_string(flag) + ":" + std::to_string(clock.now_secs()));
  st.execute();
}

void mark_fulltable_done(sqlite::Db& db, std::string_view trades_table, const rt::Clock& clock) {
  upsert_meta(db, mirror_key("trades_fulltable_done_", trades_table),
              "1:" + std::to_string(clock.now_secs()));
}

namespace {
std::string scan_start_key(std::string_view trades_table) {
  return mirror_key("trades_scan_started_", trades_table);
}
}  // namespace

// Must run before the scan reads its first page, or a change in between would go unnoticed. NULL
// stamps are copied too, so that a run without a stamp can later be told from one added during the
// scan.
void record_scan_start(sqlite::Db& db, const MirrorModuleInfo& info, const rt::Clock& clock) {
  check_trade_table(info.trades_table);
  check_run_table(info.runs_table);
  db.execute("DELETE FROM trades_scan_stamps WHERE trades_table = ?1", info.trades_table);
  db.execute(
      "INSERT OR REPLACE INTO trades_scan_stamps (trades_table, cache_key, kline_max_ts)\n"
      "SELECT ?1, cache_key, source_kline_max_ts FROM " +
          std::string(info.runs_table) + " WHERE cache_key IS NOT NULL",
      info.trades_table);
  // Written last, so on a first start a failed copy leaves no marker behind.
  upsert_meta(db, scan_start_key(info.trades_table), "1:" + std::to_string(clock.now_secs()));
}

bool is_scan_start_recorded(sqlite::Db& db, std::string_view trades_table) {
  return marker_set(read_meta_value(db, scan_start_key(trades_table)));
}

// For the end of a scan. IS treats two NULLs as equal, unlike =. A run stamped 1700 at the start
// and now gets state 1700 and is no longer pending. If it has moved to 1800, neither statement
// touches it, so an older state of 1600 keeps it pending. If it is NULL now but was 1700 or absent
// at the start, it gets kStampChangedDuringScan.
void record_scanned_runs_mirrored(sqlite::Db& db, const MirrorModuleInfo& info, int64_t now) {
  check_trade_table(info.trades_table);
  check_run_table(info.runs_table);
  // The first statement gives new state rows a NULL row_count, as trades are not counted per run
  // here; an existing count stays until upsert_state counts again.
  const std::string runs(info.runs_table);
  // Runs whose stamp is the one the scan began with: the scan read every trade they had.
  db.execute(
      "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts)\n"
      "             SELECT r.cache_key, ?1, NULL, r.source_kline_max_ts FROM " +
          runs +
          " r\n             JOIN trades_scan_stamps k ON k.trades_table = ?2 AND k.cache_key = r.cache_key\n"
          "             WHERE r.cache_key IS NOT NULL AND k.kline_max_ts IS r.source_kline_max_ts\n"
          "             ON CONFLICT(cache_key) DO UPDATE SET\n"
          "                last_sync_at = excluded.last_sync_at,\n"
          "                kline_max_ts = excluded.kline_max_ts",
      now, info.trades_table);
  // Runs without a stamp that were added, or lost their stamp, since: without a mark of their own they
  // would not count as pending.
  db.execute(
      "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts)\n"
      "             SELECT r.cache_key, NULL, NULL, ?2 FROM " +
          runs +
          " r\n             LEFT JOIN trades_scan_stamps k ON k.trades_table = ?1 AND k.cache_key = "
          "r.cache_key\n"
          "             WHERE r.cache_key IS NOT NULL AND r.source_kline_max_ts IS NULL\n"
          "               AND (k.cache_key IS NULL OR k.kline_max_ts IS NOT NULL)\n"
          "             ON CONFLICT(cache_key) DO UPDATE SET kline_max_ts = excluded.kline_max_ts",
      info.trades_table, kStampChangedDuringScan);
  // Both statements above read these stamps, so they can go only now. The marker goes too, so the
  // next scan has to record its own start.
  db.execute("DELETE FROM trades_scan_stamps WHERE trades_table = ?1", info.trades_table);
  db.execute("DELETE FROM mirror_meta WHERE key = ?1", scan_start_key(info.trades_table));
}

}  // namespace corvane
