#include "services/sync/trades_mirror_service.hpp"

#include <atomic>
#include <future>
#include <unordered_set>
#include <variant>
#include <vector>

#include "utils/http_client.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace {

constexpr std::string_view kTarget = "app_lib::services::trades_mirror_service";

std::atomic<bool> FULLTABLE_UNSUPPORTED{false};

void emit_progress(const SyncEnv& env, std::string_view table, uint64_t done_runs, uint64_t total_runs,
                   uint64_t rows) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["done_runs"] = done_runs;
  p["rows"] = rows;
  p["table"] = std::string(table);
  p["total_runs"] = total_runs;
  env.emit("trades-sync-progress", p);
}

// Failures after which one run (or sweep key) is skipped and the loop goes on.
bool is_skippable(const AppError& e) {
  return e.code == "NETWORK_ERROR" || e.code == "HTTP_ERROR" || e.code == "JSON_ERROR";
}

void warn_repeated_cursor(std::string_view table, std::string_view cursor) {
  log::warn(kTarget, "trades mirror " + std::string(table) + ": cursor " + std::string(cursor) +
                         " came back within one paging loop, stopping");
}

}  // namespace

bool is_transient_error(const AppError& e) {
  return e.code == "NETWORK_ERROR" || (e.code == "HTTP_ERROR" && e.message.starts_with("HTTP 5"));
}

bool is_fulltable_refusal(const AppError& e) {
  if (is_transient_error(e)) return false;
  if (e.code == "JSON_ERROR") return true;
  if (e.code != "HTTP_ERROR") return false;
  auto status = http_error_status(e);
  if (!status) return false;
  return *status != 407 && *status != 408 && *status != 429;
}

bool fulltable_unsupported() {
  return FULLTABLE_UNSUPPORTED.load();
}
void forget_fulltable_unsupported() {
  FULLTABLE_UNSUPPORTED.store(false);
}

namespace {

// The body of one signed GET of `path`, repeated after 1, 2, 4, 8 and 16 s while the failure is
// transient.
std::string get_body_with_retries(const SyncEnv& env, const std::string& path) {
  for (int n = 0;; ++n) {
    try {
      return env.get_body(path);
    } catch (const AppError& e) {
      if (!is_transient_error(e) || n >= TRADES_MAX_RETRIES) throw;
      const int64_t delay = int64_t{1} << n;
      log::warn(kTarget, "trades mirror request failed (" + e.to_text() + "), retry " +
                             std::to_string(n + 1) + "/" + std::to_string(TRADES_MAX_RETRIES) + " after " +
                             std::to_string(delay) + "s");
      env.pause(std::chrono::seconds(delay));
    }
  }
}

// A trade page fetched with retries, read straight from its text or (for any other text) as the
// client would parse it; a page that does not decode is not fetched again.
TradePage fetch_trade_page(const SyncEnv& env, const std::string& path) {
  std::string body = get_body_with_retries(env, path);
  if (auto page = read_trade_page_text(body)) return std::move(*page);
  return read_trade_page(env.parse_body(body));
}

}  // namespace

uint64_t mirror_cache_key_trades(const SyncEnv& env, sqlite::Db& db, std::string_view trades_table,
                                 std::string_view cache_key, std::optional<int64_t> kline_max_ts) {
  TradeStore store(db, trades_table);
  return mirror_cache_key_trades(env, store, cache_key, kline_max_ts);
}

uint64_t mirror_cache_key_trades(const SyncEnv& env, TradeStore& store, std::string_view cache_key,
                                 std::optional<int64_t> kline_max_ts) {
  const std::string_view trades_table = store.table();
  std::string cursor;
  std::unordered_set<std::string> seen{cursor};
  std::vector<RunTradeRow> collected;
  for (;;) {
    std::string path =
        "/api/client/sync/" + std::string(trades_table) + "?cache_key=" + url_encode_component(cache_key) +
        "&cursor=" + url_encode_component(cursor) + "&limit=" + std::to_string(TRADES_PAGE_LIMIT);
    TradePage page = fetch_trade_page(env, path);
    collected.insert(collected.end(), std::make_move_iterator(page.rows.begin()),
                     std::make_move_iterator(page.rows.end()));
    if (!page.has_more || page.next_cursor.empty() || page.next_cursor == cursor) break;
    if (!seen.insert(page.next_cursor).second) {
      warn_repeated_cursor(trades_table, page.next_cursor);
      break;
    }
    cursor = std::move(page.next_cursor);
    env.pause(TRADES_PAGE_PAUSE);
  }
  // The mirror's transactions take the write lock as they begin, waiting for another writer within the
  // busy timeout: one that has read first (a run without trades starts with the count of its rows) is
  // refused at once while another connection holds the lock.
  sqlite::Transaction tx(store.db(), sqlite::TxBehavior::Immediate);
  uint64_t count = store.insert(collected);
  store.upsert_state(cache_key, kline_max_ts, *env.clock);
  tx.commit();
  return count;
}

void mirror_module_trades(const SyncEnv& env, sqlite::Db& db, const MirrorModuleInfo& info) {
  const std::string table(info.trades_table);
  TradeStore store(db, table);  // its statements serve every run and sweep key of the family
  auto pending = list_pending_runs(db, info.runs_table);
  const uint64_t total_runs = pending.size();
  uint64_t done_runs = 0, rows = 0, failed = 0;
  for (const auto& [key, stamp] : pending) {
    try {
      // A run without a source stamp is recorded with -1, which is what "no stamp" compares as, so it
      // stops being pending once its trades are stored.
      rows += mirror_cache_key_trades(env, store, key, stamp.value_or(-1));
      ++done_runs;
      emit_progress(env, table, done_runs, total_runs, rows);
    } catch (const AppError& e) {
      if (!is_skippable(e)) throw;
      ++failed;
      log::warn(kTarget, "trades mirror skip run " + table + " (" + key + "): " + e.to_text());
    }
  }
  if (failed > 0)
    log::warn(kTarget, "trades mirror " + table + ": " + std::to_string(failed) +
                           " runs failed this round (will retry next round)");

  auto keys = list_sweep_keys(db, info.signals_table, TRADES_SWEEP_LIMIT);
  uint64_t refreshed = 0, sweep_rows = 0;
  for (const auto& key : keys) {
    try {
      sweep_rows += mirror_cache_key_trades(env, store, key, std::nullopt);
      ++refreshed;
    } catch (const AppError& e) {
      if (!is_skippable(e)) throw;
      log::warn(kTarget, "trades mirror sweep skip " + table + " (" + key + "): " + e.to_text());
    }
  }
  if (refreshed > 0)
    log::info(kTarget, "trades mirror " + table + ": signal sweep refreshed " + std::to_string(refreshed) +
                           "/" + std::to_string(keys.size()) + " keys, " + std::to_string(sweep_rows) +
                           " rows");
}

namespace {

// A page of the full-table scan, or the service's refusal of the scan.
using ScanReply = std::variant<TradePage, AppError>;

ScanReply fetch_scan_page(const SyncEnv& env, const std::string& table, const std::string& cursor) {
  std::string path = "/api/client/sync/" + table + "?cursor=" + url_encode_component(cursor) +
                     "&limit=" + std::to_string(TRADES_PAGE_LIMIT);
  std::optional<TradePage> direct;
  nlohmann::json reply;
  try {
    std::string body = get_body_with_retries(env, path);
    direct = read_trade_page_text(body);
    if (!direct) reply = env.parse_body(body);  // a body that is not JSON is a refusal too
  } catch (const AppError& e) {
    if (!is_fulltable_refusal(e)) throw;
    return e;
  }
  return direct ? std::move(*direct) : read_trade_page(reply);
}

}  // namespace

FulltableOutcome mirror_fulltable_trades(const SyncEnv& env, sqlite::Db& db, const MirrorModuleInfo& info) {
  const std::string table(info.trades_table);
  std::string cursor = load_trades_cursor(db, table);
  if (!cursor.empty() && !is_scan_start_recorded(db, table)) {
    // Begun by an older version, which kept no stamps: which runs changed behind the cursor since is
    // unknown, so the scan starts over (the rows read again replace themselves).
    log::info(kTarget, "trades full-table scan of " + table + " kept no run stamps, starting it over");
    cursor.clear();
  }
  if (cursor.empty()) {
    sqlite::Transaction tx(db, sqlite::TxBehavior::Immediate);
    record_scan_start(db, info, *env.clock);
    tx.commit();
  }
  std::unordered_set<std::string> seen{cursor};
  TradeStore store(db, table);
  uint64_t scan_rows = 0;
  ScanReply reply = fetch_scan_page(env, table, cursor);
  for (;;) {
    if (auto* refusal = std::get_if<AppError>(&reply)) {
      log::info(kTarget, "trades full-table scan unsupported for " + table + " (" + refusal->to_text() +
                             "), fallback to per-cache_key");
      FULLTABLE_UNSUPPORTED.store(true);
      return FulltableOutcome::Unsupported;
    }
    TradePage page = std::get<TradePage>(std::move(reply));
    bool complete =
        !page.has_more || page.rows.empty() || page.next_cursor.empty() || page.next_cursor == cursor;
    const bool looped = !complete && !seen.insert(page.next_cursor).second;
    complete = complete || looped;
    // The next page (after the pause between pages) travels while this one is written; a page that
    // fails to store drops the one in flight unread.
    std::future<ScanReply> ahead;
    if (!complete) {
      ahead = std::async(std::launch::async, [&env, &table, next = page.next_cursor] {
        env.pause(TRADES_PAGE_PAUSE);
        return fetch_scan_page(env, table, next);
      });
    }
    {
      // The page's rows and, when another page follows, the cursor of that page: one commit, so a
      // scan of N pages costs N commits rather than 2N, and the cursor never runs ahead of the rows.
      sqlite::Transaction tx(db, sqlite::TxBehavior::Immediate);
      store.insert(page.rows);
      if (!complete) set_mirror_meta(db, table, page.next_cursor);
      tx.commit();
    }
    scan_rows += page.rows.size();
    emit_progress(env, table, 0, 0, scan_rows);
    if (looped) warn_repeated_cursor(table, page.next_cursor);

    if (complete) {
      // The cursor, the done marker and the state of the runs change together or not at all. Runs that
      // changed at the service while the scan went on stay pending (record_scanned_runs_mirrored).
      sqlite::Transaction tx(db, sqlite::TxBehavior::Immediate);
      delete_mirror_meta(db, table);
      mark_fulltable_done(db, table, *env.clock);
      record_scanned_runs_mirrored(db, info, env.now_secs());
      tx.commit();
      return FulltableOutcome::Completed;
    }
    cursor = std::move(page.next_cursor);
    reply = ahead.get();
  }
}

void mirror_all_trades(const SyncEnv& env, sqlite::Db& db) {
  if (!env.remote->has_session()) return;
  int64_t pending = 0;
  for (const auto& info : MIRROR_MODULES) {
    if (is_fulltable_done(db, info.trades_table) || FULLTABLE_UNSUPPORTED.load()) {
      mirror_module_trades(env, db, info);
    } else if (mirror_fulltable_trades(env, db, info) == FulltableOutcome::Unsupported) {
      mirror_module_trades(env, db, info);
    }
    pending += count_pending_runs(db, info);
  }
  mark_trades_full_sync_done(db, pending == 0 ? 1 : 0, *env.clock);
}

}  // namespace corvane
