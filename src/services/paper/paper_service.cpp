/*
 * Keeps the paper trading follow choices in paper.db and turns a module name into the table names
 * its data is read from. Follow calls check the module first, then open their own connection
 * through open_paper_db, which also creates the tables; one overload of load_follow_set works on a
 * connection the caller already holds. Switching a follow off keeps its row with enabled = 0, and
 * loading reads just the enabled rows. WriteBatch and ReadBatch group a caller's statements into
 * transactions on a borrowed connection, so that connection must outlive them. Each statement has
 * to be announced with before_write or before_read, and each write confirmed with after_write.
 */
#include "services/paper/paper_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Run on every open. IF NOT EXISTS leaves a table that is already there as it is, so a column
// added here does not reach an existing paper.db. In sim_orders, SQLite treats NULLs as distinct
// in a UNIQUE key: two rows with no entry_ts never conflict, even when module, source and
// cache_key are equal.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS follow_prefs (
  module TEXT NOT NULL,
  kind TEXT NOT NULL,
  cache_key TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER,
  PRIMARY KEY (module, kind, cache_key)
);
CREATE TABLE IF NOT EXISTS combo_follows (
  module TEXT NOT NULL,
  board TEXT NOT NULL,
  strategies TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER,
  PRIMARY KEY (module, board)
);
CREATE TABLE IF NOT EXISTS sim_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module TEXT NOT NULL,
  source TEXT NOT NULL,
  cache_key TEXT NOT NULL DEFAULT '',
  strategy_name TEXT,
  symbol TEXT,
  interval TEXT,
  direction INTEGER,
  entry_ts INTEGER,
  entry_price REAL,
  exit_ts INTEGER,
  exit_price REAL,
  pnl_pct REAL,
  exit_reason TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  detail TEXT,
  updated_at INTEGER,
  UNIQUE (module, source, cache_key, entry_ts)
);
CREATE TABLE IF NOT EXISTS account_prefs (
  module TEXT PRIMARY KEY,
  mode TEXT NOT NULL DEFAULT 'simple',
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS account_snapshots (
  module TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  updated_at INTEGER
);
)SQL";

struct ModuleTables {
  std::string_view module;
  std::string_view signals;
  bool cb_filter;
  std::string_view model;
  std::string_view trades;
  std::string_view portfolio;
};

// "cb" reads the same tables as "bond"; cb_filter is what tells the two apart, and of the lookups
// below only the signals one passes it on. A module added here also has to be added to the names
// listed in the error text of ensure_paper_module.
constexpr ModuleTables kModuleTables[] = {
    {"coin", "coin_signals", false, "model_signals_crypto", "coin_trades", "portfolio_backtest_crypto"},
    {"agu", "stock_signals", false, "model_signals_stock", "stock_trades", "portfolio_backtest_stock"},
    {"futures", "future_signals", false, "model_signals_future", "future_trades",
     "portfolio_backtest_future"},
    {"bond", "bond_signals", false, "model_signals_bond", "bond_trades", "portfolio_backtest_bond"},
    {"cb", "bond_signals", true, "model_signals_bond", "bond_trades", "portfolio_backtest_bond"},
};

// Exact, case-sensitive match; null for an unknown name. The pointer leads into the constant
// table, so it stays valid for the whole run.
const ModuleTables* find_module(std::string_view module) {
  for (const auto& m : kModuleTables)
    if (m.module == module) return &m;
  return nullptr;
}

}  // namespace

// ---- store ----------------------------------------------------------------------------------------

sqlite::Db open_paper_db() {
  fs::path path = app_data_dir() / "paper.db";
  std::error_code ec;
  // A folder that already exists is no error here; ec is set just when it could not be made.
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw io_error(ec);
  sqlite::Db db = sqlite::Db::open(path);
  db.exec(kSchema);
  return db;
}

void ensure_paper_module(std::string_view module) {
  if (!find_module(module))
    throw AppError("INVALID_MODULE",
                   fmt::format("未知模块: {} (期望 coin / agu / futures / bond / cb)", module));
}

// Unlike ensure_paper_module, the four lookups answer an unknown module with nullopt instead of
// throwing. The views they return point at string literals and may be kept.
std::optional<PaperSignalsTable> paper_signals_table_for_module(std::string_view module) {
  const ModuleTables* m = find_module(module);
  if (!m) return std::nullopt;
  return PaperSignalsTable{m->signals, m->cb_filter};
}

std::optional<std::string_view> paper_model_table_for_module(std::string_view module) {
  const ModuleTables* m = find_module(module);
  if (!m) return std::nullopt;
  return m->model;
}

std::optional<std::string_view> paper_trades_table_for_module(std::string_view module) {
  const ModuleTables* m = find_module(module);
  if (!m) return std::nullopt;
  return m->trades;
}

std::optional<std::string_view> paper_portfolio_table_for_module(std::string_view module) {
  const ModuleTables* m = find_module(module);
  if (!m) return std::nullopt;
  return m->portfolio;
}

// ---- follows --------------------------------------------------------------------------------------

void upsert_follow_pref(std::string_view module, std::string_view kind, std::string_view cache_key,
                        bool enabled, const rt::Clock& clock) {
  ensure_paper_module(module);
  // Checked before the store is opened, and limited to the two kinds load_follow_set understands;
  // it would silently pass over a row of another kind.
  if (kind != "timing" && kind != "model")
    throw AppError("INVALID_INPUT", fmt::format("未知跟随类型: {}", kind));
  sqlite::Db db = open_paper_db();
  db.execute(
      "INSERT INTO follow_prefs (module, kind, cache_key, enabled, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(module, kind, cache_key) DO UPDATE SET\n"
      "enabled = excluded.enabled, updated_at = excluded.updated_at",
      module, kind, cache_key, enabled ? 1 : 0, clock.now_secs());
}

FollowSet load_follow_set(std::string_view module) {
  ensure_paper_module(module);
  sqlite::Db db = open_paper_db();
  return load_follow_set(db, module);
}

FollowSet load_follow_set(sqlite::Db& db, std::string_view module) {
  ensure_paper_module(module);
  FollowSet out;

  // A failure while stepping (a busy or damaged database) fails the read: a follow set built from part
  // of the rows would open or list the wrong things.
  sqlite::Stmt st = db.prepare("SELECT kind, cache_key FROM follow_prefs WHERE module = ?1 AND enabled = 1");
  st.bind_all(module);
  // A row whose columns cannot be read as text is skipped by itself. Any enabled "model" row sets
  // the flag, whatever its key. For "timing", the key "*" means all: rows "*" and "a" give
  // timing_all = true and timing = {"a"}.
  while (st.step()) {
    std::string kind, key;
    try {
      kind = st.get<std::string>(0);
      key = st.get<std::string>(1);
    } catch (const sqlite::SqliteError&) {
      continue;
    }
    if (kind == "model") {
      out.model = true;
    } else if (kind == "timing") {
      if (key == "*")
        out.timing_all = true;
      else
        out.timing.push_back(std::move(key));
    }
  }

  sqlite::Stmt cs =
      db.prepare("SELECT board, strategies FROM combo_follows WHERE module = ?1 AND enabled = 1");
  cs.bind_all(module);
  while (cs.step()) {
    ComboFollow cf;
    try {
      cf.board = cs.get<std::string>(0);
      std::string text = cs.get<std::string>(1);
      // Strategies are stored as JSON, a list of string lists. A board whose text does not parse
      // is left out, and the other boards still load.
      cf.strategies = json::from_str<std::vector<std::vector<std::string>>>(text);
    } catch (const sqlite::SqliteError&) {
      continue;
    } catch (const json::Error&) {
      continue;
    }
    out.combo.push_back(std::move(cf));
  }
  return out;
}

void write_auto_combo_follow(std::string_view module, const std::vector<std::vector<std::string>>& lists,
                             const rt::Clock& clock) {
  ensure_paper_module(module);
  if (lists.empty()) throw AppError("INVALID_INPUT", "推荐组合为空，未写入跟随");
  sqlite::Db db = open_paper_db();
  const int64_t now = clock.now_secs();
  std::string text = json::to_string(lists);
  // The conflict branch sets enabled back to 1, so an "auto" board that was switched off is
  // followed again.
  db.execute(
      "INSERT INTO combo_follows (module, board, strategies, enabled, updated_at)\n"
      "VALUES (?1, 'auto', ?2, 1, ?3)\n"
      "ON CONFLICT(module, board) DO UPDATE SET\n"
      "strategies = excluded.strategies,\n"
      "enabled = 1, updated_at = excluded.updated_at",
      module, text, now);
  // Runs after the new board is stored, so a failed insert leaves the leaderboard follows on. Rows
  // already off are not matched and keep their updated_at.
  db.execute(
      "UPDATE combo_follows SET enabled = 0, updated_at = ?2\n"
      "WHERE module = ?1 AND board IN ('pnl', 'sharpe') AND enabled = 1",
      module, now);
}

// ---- debug log ------------------------------------------------------------------------------------

void append_paper_debug_log(std::string_view message) {
  fs::path dir;
  try {
    dir = app_data_dir();
  } catch (...) {
    return;
  }
  std::ofstream out(dir / "paper_refresh_debug.log", std::ios::app | std::ios::binary);
  if (!out) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  // The remainder of a negative count is negative in C++, so a clock before 1970 needs the
  // correction: -250 becomes 750.
  std::string line = fmt::format("[{:02}:{:02}:{:02}.{:03}] {}\n", local.tm_hour, local.tm_min, local.tm_sec,
                                 ms < 0 ? ms + 1000 : ms, message);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// ---- write batches --------------------------------------------------------------------------------

namespace paper_detail {

// Nothing may leave a destructor, so both failures are swallowed. After a failed COMMIT, the
// rollback keeps the connection from staying inside a transaction.
WriteBatch::~WriteBatch() {
  if (!open_) return;
  try {
    db_.exec("COMMIT");
  } catch (...) {
    // The statement that failed may have ended the transaction already; nothing is left to keep.
    if (db_.in_transaction()) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
}

// The batch's own flag is compared with the connection's real state first. The connection must not
// already be in a transaction begun elsewhere, since SQLite refuses a nested BEGIN.
void WriteBatch::before_write() {
  if (open_ && !db_.in_transaction()) {
    // SQLite ended the transaction itself after an error; start over.
    open_ = false;
    pending_ = 0;
  }
  if (!open_) {
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
    // midway through the batch.
    db_.exec("BEGIN IMMEDIATE");
    open_ = true;
    pending_ = 0;
  }
}

void WriteBatch::after_write() {
  // With the default of 5000, the 5000th write commits and the next before_write begins a new
  // transaction.
  if (++pending_ >= max_writes_) commit();
}

void WriteBatch::commit() {
  if (!open_) return;
  open_ = false;
  pending_ = 0;
  if (db_.in_transaction()) db_.exec("COMMIT");
}

ReadBatch::~ReadBatch() {
  try {
    end();
  } catch (...) {
  }
}

void ReadBatch::before_read() {
  // With the default of 2000, lookup 2001 ends the old transaction and starts another, which then
  // sees what other connections have committed since.
  if (db_.in_transaction() && reads_ >= max_reads_) end();
  if (!db_.in_transaction()) {
    db_.exec("BEGIN");
    reads_ = 0;
  }
  ++reads_;
}

// Does nothing when no transaction is open. Falling back to ROLLBACK loses nothing as long as the
// batch held only reads; that ROLLBACK can itself throw, which the destructor catches.
void ReadBatch::end() {
  reads_ = 0;
  if (!db_.in_transaction()) return;
  try {
    db_.exec("COMMIT");
  } catch (...) {
    if (db_.in_transaction()) db_.exec("ROLLBACK");
  }
}

}  // namespace paper_detail

}  // namespace corvane
