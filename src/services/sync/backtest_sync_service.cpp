/*
 * Fills backtest.db from the remote service in one pass: run tables page by page, then signal
 * tables as whole replacements, then the trades mirror, on one connection. Run tables page by a
 * (created_at, cache_key) cursor stored with each page, while signal tables page by a text cursor
 * held only in memory. A process-wide flag admits one pass at a time, and both the sign-in task
 * and the background loop go through it. A failed pass sends an error event and then throws
 * AppError, which those two callers log. The background loop judges age by the stamps that the
 * run-table stage writes.
 */
#include "services/sync/backtest_sync_service.hpp"

#include <array>
#include <atomic>
#include <future>
#include <set>
#include <unordered_set>
#include <utility>

#include "services/sync/trades_mirror_service.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace {

constexpr std::string_view kTarget = "app_lib::services::backtest_sync_service";
constexpr std::string_view kAuthTarget = "app_lib::commands::auth_commands";

// Claimed and cleared in run_backtest_sync. It covers this process only and does not lock the
// database file.
std::atomic<bool> BACKTEST_SYNC_RUNNING{false};

// `fetched` is the running total for the table, not the size of the latest page.
void emit_fetched(const SyncEnv& env, std::string_view table, uint64_t fetched) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["fetched"] = fetched;
  p["table"] = std::string(table);
  env.emit("backtest-sync-progress", p);
}

void warn_repeated_cursor(std::string_view table, std::string_view cursor) {
  log::warn(kTarget, "sync of " + std::string(table) + ": cursor " + std::string(cursor) +
                         " came back within one paging loop, stopping");
}

// Placeholders ?1 to ?27 follow RUN_COLUMNS, and bind_run_row_params binds in the same order, so a
// new column must change all three. OR REPLACE is needed because a pass starts from the beginning
// and meets rows that are already stored.
std::string run_insert_sql(std::string_view table) {
  std::string sql =
      "INSERT OR REPLACE INTO " + std::string(table) + " (" + std::string(RUN_COLUMNS) + ") VALUES (";
  for (int i = 1; i <= 27; ++i) {
    if (i > 1) sql += ", ";
    sql += "?" + std::to_string(i);
  }
  return sql + ")";
}

// The page straight from the text, or (for any other text) as the client would parse it.
RunPage read_run_page_from(const SyncEnv& env, const std::string& body) {
  if (auto page = read_run_page_text(body)) return std::move(*page);
  return read_run_page(env.parse_body(body));
}

}  // namespace

// ---- run tables --------------------------------------------------------------------------------------

void reset_run_table_cursor(sqlite::Db& db, std::string_view table) {
  // Touches only the cursor: row_count and last_sync_at stay readable for the status until the
  // first new page is stored. A table without a sync_meta row needs no reset, as read_sync_cursor
  // gives (0, "") for it.
  db.execute("UPDATE sync_meta SET last_created_at = 0, last_cache_key = '' WHERE table_name = ?1", table);
}

void store_run_page(sqlite::Db& db, std::string_view table, sqlite::Stmt& insert,
                    std::span<const BacktestRunRow> rows, const std::pair<int64_t, std::string>& cursor,
                    int64_t now_secs) {
  check_run_table(table);
  // Takes the write lock at the start, so the rows and the cursor that stands for them are
  // committed together.
  sqlite::Transaction tx(db, sqlite::TxBehavior::Immediate);
  for (const auto& r : rows) {
    // Rows without a key are not stored, yet sync_run_table still counts them as received.
    if (!r.cache_key || r.cache_key->empty()) continue;
    bind_run_row_params(insert, r);
    insert.execute();
  }
  // Counted after the inserts and inside the transaction, so a replaced row counts once.
  int64_t count = db.query_value<int64_t>("SELECT COUNT(*) FROM " + std::string(table));
  db.execute(
      "INSERT INTO sync_meta (table_name, last_created_at, last_cache_key, last_sync_at, row_count)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "             ON CONFLICT(table_name) DO UPDATE SET\n"
      "                last_created_at = excluded.last_created_at,\n"
      "                last_cache_key = excluded.last_cache_key,\n"
      "                last_sync_at = excluded.last_sync_at,\n"
      "                row_count = excluded.row_count",
      table, cursor.first, cursor.second, now_secs, count);
  tx.commit();
}

sqlite::Stmt prepare_run_insert(sqlite::Db& db, std::string_view table) {
  check_run_table(table);
  return db.prepare(run_insert_sql(table));
}

// The last row of a page gives the next cursor: if it has created_at 1700 and cache_key "b", the
// next request asks for since=1700 and after_key=b. Each page is committed on its own, so pages
// stored before a failure remain.
uint64_t sync_run_table(const SyncEnv& env, sqlite::Db& db, std::string_view table) {
  auto insert = prepare_run_insert(db, table);
  using Cursor = std::pair<int64_t, std::string>;
  // Runs on another thread for all pages but the first, so it must not touch `db`. The reference
  // to `env` stays valid because the future of std::async waits for its task when destroyed, even
  // if storing a page throws.
  auto fetch = [&env, table](const Cursor& at) {
    std::string path = "/api/client/sync/" + std::string(table) + "?since=" + std::to_string(at.first) +
                       "&after_key=" + url_encode_component(at.second) +
                       "&limit=" + std::to_string(SYNC_PAGE_LIMIT);
    return read_run_page_from(env, env.get_body(path));
  };
  Cursor cursor = read_sync_cursor(db, table);
  std::set<Cursor> seen{cursor};
  uint64_t total = 0;
  RunPage page = fetch(cursor);
  for (;;) {
    const std::vector<BacktestRunRow>& rows = page.rows;
    bool moved = false;
    // A last row without created_at leaves the cursor where it was, so `moved` stays false and
    // paging ends with this page.
    if (!rows.empty() && rows.back().created_at) {
      Cursor next{*rows.back().created_at, rows.back().cache_key.value_or("")};
      moved = next != cursor;
      cursor = std::move(next);
    }
    const bool follows = page.has_more && !rows.empty() && moved;
    // `moved` catches only an immediate repeat; the set catches longer cycles. With last rows
    // (5,"a"), (3,"b") and (5,"a") again, the third insert fails and paging stops after that page
    // is stored.
    const bool repeated = follows && !seen.insert(cursor).second;
    // The next page travels while this one is written: at most two pages are held, and a page that
    // fails to store drops the one in flight unread.
    std::future<RunPage> ahead;
    // The explicit launch policy matters: a deferred task would start only at get(), after the
    // page had been written.
    if (follows && !repeated) ahead = std::async(std::launch::async, fetch, cursor);
    // Runs for an empty page too, so a table with no rows still gets a fresh last_sync_at.
    store_run_page(db, table, insert, rows, cursor, env.now_secs());
    total += rows.size();
    emit_fetched(env, table, total);
    if (repeated) warn_repeated_cursor(table, std::to_string(cursor.first) + "/" + cursor.second);
    if (!ahead.valid()) return total;
    // A failure of the download is rethrown here, after the previous page was committed.
    page = ahead.get();
  }
}

// ---- signal tables -----------------------------------------------------------------------------------

std::optional<std::string> json_key_text(const nlohmann::json& row, std::string_view key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  switch (it->type()) {
    case nlohmann::json::value_t::string:
      return it->get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(it->get<int64_t>());
    // Kept apart from signed integers because a value above the int64_t range would otherwise come
    // out negative.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(it->get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return json::format_double(it->get<double>());
    default:
      return std::nullopt;
  }
}

// All pages are collected before the transaction begins. A failed download therefore leaves the
// local table as it was, and no write lock is held while waiting for the network.
uint64_t sync_signal_table(const SyncEnv& env, sqlite::Db& db, const SignalTableInfo& info) {
  const std::string table(info.table);
  // A row to store: its key texts and then its raw text in one string (one allocation a row, as the
  // whole table is held until it is written).
  struct StoredRow {
    // With keys "ab" and "1700", the text is ab1700 followed by the raw JSON, key_sizes is {2, 4}
    // and the raw part starts at offset 6.
    std::string text;
    std::array<uint32_t, 2> key_sizes{};
  };
  // key_sizes has two slots, and the loops below index it by key column.
  if (info.key_columns.size() > 2) throw AppError("INTERNAL_ERROR", "too many key columns: " + table);
  std::string cursor;
  std::unordered_set<std::string> seen{cursor};
  uint64_t fetched = 0;
  std::vector<StoredRow> rows;  // only rows with usable keys; the others are counted and dropped
  for (;;) {
    std::string path = "/api/client/sync/" + table + "?cursor=" + url_encode_component(cursor) +
                       "&limit=" + std::to_string(SYNC_PAGE_LIMIT);
    nlohmann::json reply;
    try {
      reply = env.get(path);
    } catch (const AppError& e) {
      // Moves the service's code into the AppError itself, where sync_backtest_data tests for it.
      if (http_error_service_code(e) == "INVALID_TABLE") throw AppError("INVALID_TABLE", e.message);
      throw;
    }
    // `page` can refer into `reply`, so `reply` must stay unchanged until the loop over the rows
    // is done.
    const nlohmann::json& page = json_rows_array(page_rows_value(reply));
    const bool has_more = page_has_more(reply);
    std::string next = page_next_cursor(reply);
    fetched += page.size();
    for (const auto& row : page) {
      StoredRow s;
      bool usable = true;
      for (std::size_t k = 0; k < info.key_columns.size(); ++k) {
        auto text = json_key_text(row, info.key_columns[k]);
        usable = text.has_value();
        if (!usable) break;
        s.key_sizes[k] = static_cast<uint32_t>(text->size());
        s.text += *text;
      }
      if (!usable) continue;
      json::dump_to(s.text, row);  // the compact form with sorted members (compact_sorted_json)
      // Drops the spare capacity left by appending, which would add up over a whole table held in
      // memory.
      s.text.shrink_to_fit();
      rows.push_back(std::move(s));
    }
    emit_fetched(env, table, fetched);
    if (!has_more || next.empty() || next == cursor) break;
    // Catches a cycle that the test above misses: after cursors a and b, a second a differs from
    // the current b but is already in `seen`.
    if (!seen.insert(next).second) {
      warn_repeated_cursor(table, next);
      break;
    }
    cursor = std::move(next);
  }

  sqlite::Transaction tx(db, sqlite::TxBehavior::Immediate);
  // Deleting and refilling in one transaction lets other connections see either the old table or
  // the new one.
  db.exec("DELETE FROM " + table);
  std::string cols, marks;
  for (auto col : info.key_columns) {
    cols += std::string(col) + ", ";
    marks += "?, ";
  }
  // For two key columns this ends in VALUES (?, ?, ?), with the raw text as the last parameter.
  auto insert = db.prepare("INSERT OR REPLACE INTO " + table + " (" + cols + "raw) VALUES (" + marks + "?)");
  for (const auto& r : rows) {
    const std::string_view text = r.text;
    std::size_t at = 0;
    int i = 0;
    for (std::size_t k = 0; k < info.key_columns.size(); ++k) {
      insert.bind_text(++i, text.substr(at, r.key_sizes[k]));
      at += r.key_sizes[k];
    }
    insert.bind_text(++i, text.substr(at));
    insert.execute();
  }
  // Can be lower than `fetched`, since rows without usable keys were dropped and rows with equal
  // keys replace each other.
  int64_t count = db.query_value<int64_t>("SELECT COUNT(*) FROM " + table);
  db.execute(
      "INSERT INTO signal_sync_meta (table_name, cursor, last_sync_at, row_count)\n"
      "             VALUES (?1, '', ?2, ?3)\n"
      "             ON CONFLICT(table_name) DO UPDATE SET\n"
      "                cursor = '',\n"
      "                last_sync_at = excluded.last_sync_at,\n"
      "                row_count = excluded.row_count",
      table, env.now_secs(), count);
  tx.commit();
  return fetched;
}

// ---- the pass ----------------------------------------------------------------------------------------

nlohmann::json sync_backtest_data(const SyncEnv& env) {
  nlohmann::json counts = nlohmann::json::object();
  if (!env.remote->has_session()) return counts;
  sqlite::Db db = open_backtest_db();
  use_bulk_write_cache(db);

  for (auto table : RUN_TABLES) {
    // Makes every pass read the table from the start. This stage adds or replaces rows and does
    // not remove those absent from the replies.
    reset_run_table_cursor(db, table);
    counts[std::string(table)] = sync_run_table(env, db, table);
  }
  for (const auto& info : SIGNAL_TABLES) {
    try {
      counts[std::string(info.table)] = sync_signal_table(env, db, info);
    } catch (const AppError& e) {
      // Only a table unknown to the service is tolerated; any other error ends the pass, with the
      // tables before it already committed. The count is then a text, so readers of `counts` must
      // expect both numbers and texts.
      if (e.code != "INVALID_TABLE") throw;
      log::warn(kTarget, "signal table " + std::string(info.table) + " not deployed on server, skipping");
      counts[std::string(info.table)] = "unknown_table";
    }
  }

  // The run and signal tables are committed by now, so a failed trades mirror gets its own event
  // and the pass still returns its counts.
  std::optional<AppError> trades_error;
  try {
    mirror_all_trades(env, db);
  } catch (const AppError& e) {
    trades_error = AppError(e.code, e.message);
  } catch (const std::exception& e) {
    trades_error = AppError("INTERNAL_ERROR", e.what());
  }
  if (trades_error) {
    // A cancellation is the exception: it ends the pass as a failure.
    if (trades_error->code == "CANCELLED") throw *trades_error;
    log::warn(kTarget, "trades mirror sync failed: " + trades_error->to_text());
    env.emit("trades-sync-error", app_error_to_value(*trades_error));
  }
  return counts;
}

bool backtest_sync_running() {
  return BACKTEST_SYNC_RUNNING.load();
}

void run_backtest_sync(const SyncEnv& env) {
  // Test and claim are one atomic step, so two threads cannot both start a pass. The early return
  // comes before ClearFlag exists and so leaves the running pass's flag set.
  if (BACKTEST_SYNC_RUNNING.exchange(true)) {
    log::info(kTarget, "backtest sync already running, skipping");
    return;
  }
  nlohmann::json counts;
  std::optional<AppError> failure;
  {
    // Cleared however the pass ends, before any end event.
    struct ClearFlag {
      ~ClearFlag() { BACKTEST_SYNC_RUNNING.store(false); }
    } clear;
    try {
      counts = sync_backtest_data(env);
    } catch (const AppError& e) {
      failure = AppError(e.code, e.message);
    } catch (const std::exception& e) {
      failure = AppError("INTERNAL_ERROR", e.what());
    } catch (...) {
      failure = AppError("INTERNAL_ERROR", "unexpected failure of the sync pass");
    }
  }
  // The pass's pages, decoded rows and page cache are freed on this thread's arena.
  rt::return_freed_memory();
  if (failure) {
    env.emit("backtest-sync-error", app_error_to_value(*failure));
    throw *failure;
  }
  nlohmann::ordered_json done = nlohmann::ordered_json::object();
  done["counts"] = to_sorted_value(counts);
  env.emit("backtest-sync-done", done);
}

void run_backtest_sync(AppHandle& app) {
  run_backtest_sync(sync_env_for(app));
}

void run_initial_sync_after_login(AppHandle& app) {
  try {
    run_backtest_sync(app);
  } catch (const AppError& e) {
    log::warn(kAuthTarget, "initial backtest sync after login failed: " + e.to_text());
  }
}

void spawn_initial_sync_after_login(AppHandle& app) {
  // The task holds a reference, so `app` must outlive it.
  rt::spawn([&app] { run_initial_sync_after_login(app); });
}

// ---- background thread -------------------------------------------------------------------------------

bool backtest_sync_due(int64_t now_secs, int64_t stamp_secs) {
  // With the limit of 1800, a stamp of 1000 is due at 2800 but not at 2799. A stamp of 0, meaning
  // no recorded sync, is long overdue on a normal clock.
  if (stamp_secs > now_secs) return true;
  return now_secs - stamp_secs >= SYNC_STALE_AFTER_SECS;
}

void backtest_sync_loop(const SyncEnv& env) {
  for (;;) {
    // Sleeps before the first look, so no pass starts within the first period; a false result ends
    // the thread.
    if (!env.sleeper->sleep_for(SYNC_THREAD_PERIOD, env.stop)) return;
    bool session = false;
    try {
      // A failed lookup counts as no session and is tried again after the next period.
      session = env.remote->has_session();
    } catch (...) {
      session = false;
    }
    if (!session) continue;
    // The stamp comes from sync_meta; the signal stage writes signal_sync_meta and does not renew
    // it.
    if (!backtest_sync_due(env.now_secs(), last_backtest_sync_at())) continue;
    try {
      run_backtest_sync(env);
    } catch (const AppError& e) {
      log::warn(kTarget, "scheduled backtest sync failed: " + e.to_text());
    }
  }
}

rt::BackgroundThread spawn_backtest_sync_thread(AppHandle& app) {
  return rt::BackgroundThread("backtest-sync",
                              [&app](std::stop_token stop) { backtest_sync_loop(sync_env_for(app, stop)); });
}

// ---- status ------------------------------------------------------------------------------------------

std::vector<SyncTableStatus> load_sync_status() {
  sqlite::Db db = open_backtest_db();
  std::vector<SyncTableStatus> out;
  auto read = [&](sqlite::Stmt& st, std::string_view table) {
    // SQLite refuses new bindings on a statement that is still being stepped, so the reset has to
    // come first.
    st.reset();
    st.bind(1, table);
    // Stays as it is when the table has no bookkeeping row, so a table that was never synced is
    // still listed, with 0 rows and no time.
    SyncTableStatus s{std::string(table), 0, std::nullopt};
    if (st.step()) {
      s.row_count = st.get<std::optional<int64_t>>(0).value_or(0);
      s.last_sync_at = st.get<std::optional<int64_t>>(1);
    }
    st.reset();
    out.push_back(std::move(s));
  };
  auto runs = db.prepare("SELECT row_count, last_sync_at FROM sync_meta WHERE table_name = ?1");
  for (auto t : RUN_TABLES) read(runs, t);
  auto signals = db.prepare("SELECT row_count, last_sync_at FROM signal_sync_meta WHERE table_name = ?1");
  for (const auto& s : SIGNAL_TABLES) read(signals, s.table);
  return out;
}

}  // namespace corvane
