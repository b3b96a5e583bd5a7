/*
 * Opens backtest.db in the app data folder and brings its tables, columns and indexes up to date
 * before the connection reaches the caller. Each open first runs a read-only check of the
 * catalogue; only when that fails does a repeatable script run, under a mutex shared by the whole
 * process. The check and the script build their SQL from the same table, column and index lists,
 * so a change to one side needs a matching look at the other. The remaining functions look up
 * mirror modules and table names and read the sync positions kept in sync_meta.
 */
#include "services/sync/backtest_db.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include "utils/error.hpp"

namespace corvane {

namespace {

// These names are dropped by the script and must be absent for the check to pass. A name that also
// stood in schema_tables could never satisfy both conditions, and the script would run on every
// open.
constexpr std::string_view kObsoleteModelTables[] = {
    "model_backtest_summary_crypto", "model_backtest_summary_stock", "model_backtest_summary_future",
    "model_backtest_summary_bond"};
constexpr std::string_view kObsoletePortfolioTables[] = {
    "portfolio_backtest_summary_crypto", "portfolio_backtest_summary_stock",
    "portfolio_backtest_summary_future", "portfolio_backtest_summary_bond",
    "portfolio_backtest_detail_crypto",  "portfolio_backtest_detail_stock",
    "portfolio_backtest_detail_future",  "portfolio_backtest_detail_bond"};

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added here reaches new
// tables only. Older files need an ALTER in run_schema_script and a test in schema_is_current, as
// strategy_name_zh has.
constexpr std::string_view kRunColumnDefs[] = {
    "cache_key TEXT PRIMARY KEY",
    "strategy_name TEXT",
    "strategy_name_zh TEXT",
    "exchange TEXT",
    "symbol TEXT",
    "interval TEXT",
    "tp_pct REAL",
    "sl_pct REAL",
    "initial_capital REAL",
    "total_trades INTEGER",
    "win_trades INTEGER",
    "loss_trades INTEGER",
    "win_rate REAL",
    "total_return_pct REAL",
    "max_drawdown_pct REAL",
    "sharpe_ratio REAL",
    "profit_factor REAL",
    "max_consecutive_wins INTEGER",
    "max_consecutive_losses INTEGER",
    "tp_hits INTEGER",
    "sl_hits INTEGER",
    "source_kline_max_ts INTEGER",
    "sltp_kline_max_ts INTEGER",
    "kline_start_ts INTEGER",
    "kline_end_ts INTEGER",
    "created_at INTEGER",
    "avg_holding_secs REAL",
};

// The last entry is a table constraint, which SQLite accepts only after the columns, so new
// columns go before it. The key allows one long and one short style entry, told apart by
// direction, for the same cache_key and entry_ts.
constexpr std::string_view kTradeColumnDefs[] = {
    "cache_key TEXT",   "exchange TEXT",   "interval TEXT",    "entry_ts INTEGER",
    "entry_price REAL", "exit_ts INTEGER", "exit_price REAL",  "direction INTEGER",
    "pnl_pct REAL",     "is_win INTEGER",  "exit_reason TEXT", "PRIMARY KEY (cache_key, entry_ts, direction)",
};

// "CREATE TABLE IF NOT EXISTS {name} (\n{indent}def,\n…{indent}def\n{close});"
std::string create_statement(std::string_view name, std::span<const std::string_view> defs, int indent,
                             int close_indent) {
  std::string s = "CREATE TABLE IF NOT EXISTS ";
  s += name;
  s += " (\n";
  for (std::size_t i = 0; i < defs.size(); ++i) {
    s.append(static_cast<std::size_t>(indent), ' ');
    s += defs[i];
    // SQL allows no comma after the last definition. With two entries, i = 0 gives 1 < 2 and a
    // comma, i = 1 gives 2 < 2 and only the line break.
    s += i + 1 < defs.size() ? ",\n" : "\n";
  }
  s.append(static_cast<std::size_t>(close_indent), ' ');
  s += ");";
  return s;
}

std::string fixed_statement(std::string_view name, std::initializer_list<std::string_view> defs) {
  return create_statement(name, std::span<const std::string_view>(defs.begin(), defs.size()), 12, 8);
}

// Key columns a and b give "(a TEXT, b TEXT, raw TEXT, PRIMARY KEY (a, b))". At least one key
// column is required: with none, the column list would begin with a comma and the statement would
// not parse.
std::string signal_statement(const SignalTableInfo& info) {
  std::string cols, keys;
  for (std::size_t i = 0; i < info.key_columns.size(); ++i) {
    if (i) {
      cols += ", ";
      keys += ", ";
    }
    cols += info.key_columns[i];
    cols += " TEXT";
    keys += info.key_columns[i];
  }
  return "CREATE TABLE IF NOT EXISTS " + std::string(info.table) + " (" + cols + ", raw TEXT, PRIMARY KEY (" +
         keys + "));";
}

// Names are placed between quotes without escaping, so they must not contain a single quote
// themselves.
std::string quoted_list(std::span<const std::string_view> names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ',';
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

// Every table the schema creates.
std::vector<std::string_view> schema_tables() {
  // Kept by hand in step with backtest_schema_statements. A name the script does not create, or
  // one listed twice, makes the count in schema_is_current fall short on every open; a created
  // table left out here would not be noticed when missing.
  std::vector<std::string_view> t(RUN_TABLES.begin(), RUN_TABLES.end());
  t.push_back("sync_meta");
  for (const auto& s : SIGNAL_TABLES) t.push_back(s.table);
  t.push_back("signal_sync_meta");
  t.insert(t.end(), TRADE_TABLES.begin(), TRADE_TABLES.end());
  t.push_back("trades_sync_state");
  t.push_back("mirror_meta");
  t.push_back("trades_scan_stamps");
  t.push_back("combo_auto_results");
  return t;
}

// Indexes of the run tables for the run list's most used sorts (newest first, by win rate): without
// them a page far from the start sorts the whole table on every call. The convertible bonds among the
// bond runs are listed through CB_SYMBOL_FILTER: partial indexes over exactly that condition let their
// pages and their count read the matching rows alone, in order, instead of every bond run.
constexpr std::string_view kRunSortColumns[] = {"created_at", "win_rate"};

// The name is built at run time and owned here, while the other members are views of constants.
struct RunSortIndex {
  std::string name;
  std::string_view table;
  std::string_view column;
  std::string_view where;  // empty: the whole table
};

std::vector<RunSortIndex> run_sort_indexes() {
  std::vector<RunSortIndex> out;
  for (auto t : RUN_TABLES)
    for (auto c : kRunSortColumns) out.push_back({std::string(t) + "_" + std::string(c) + "_idx", t, c, {}});
  // The partial indexes carry "cb" in their names, as in bond_runs_cb_created_at_idx, to keep them
  // apart from the full indexes on the same table and column.
  for (auto c : kRunSortColumns)
    out.push_back({"bond_runs_cb_" + std::string(c) + "_idx", "bond_runs", c, CB_SYMBOL_FILTER});
  return out;
}

std::string run_sort_column_sql(const RunSortIndex& index) {
  return "SELECT COUNT(*) FROM pragma_table_info('" + std::string(index.table) + "') WHERE name = '" +
         std::string(index.column) + "'";
}

// How many of the sort indexes have their column (an older file may lack some): each of those exists.
std::string run_sort_column_count_sql() {
  // The sum runs over indexes, not distinct columns, so a bond_runs column counts once for its
  // full index and once for its partial one. With four run tables that is 4 * 2 + 2 = 10; if
  // bond_runs lacked win_rate, it would be 8, matching the indexes the script can create.
  std::string sql;
  for (const RunSortIndex& index : run_sort_indexes()) {
    if (!sql.empty()) sql += " + ";
    sql += "(" + run_sort_column_sql(index) + ")";
  }
  return sql;
}

std::string pragma_count_sql(std::string_view table) {
  return "SELECT COUNT(*) FROM pragma_table_info('" + std::string(table) +
         "') WHERE name = 'strategy_name_zh'";
}

// A read-only look at the catalogue: true when every table exists, every run table has
// strategy_name_zh, and nothing obsolete is left. Any failure counts as "not current".
bool schema_is_current(sqlite::Db& db) {
  try {
    std::vector<std::string_view> all_obsolete(std::begin(kObsoleteModelTables),
                                               std::end(kObsoleteModelTables));
    all_obsolete.insert(all_obsolete.end(), std::begin(kObsoletePortfolioTables),
                        std::end(kObsoletePortfolioTables));
    auto tables = schema_tables();
    // One row answers nearly everything: column 0 counts the schema tables, 1 the obsolete names,
    // 2 to 5 strategy_name_zh in each run table, 6 the sort indexes present and 7 those expected.
    // These positions assume four run tables; another number shifts columns 6 and 7 and the loop
    // bound below.
    std::string sql = "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (" +
                      quoted_list(tables) + ")), (SELECT COUNT(*) FROM sqlite_master WHERE name IN (" +
                      quoted_list(all_obsolete) + "))";
    for (auto t : RUN_TABLES) sql += ", (" + pragma_count_sql(t) + ")";
    const std::vector<RunSortIndex> indexes = run_sort_indexes();
    std::vector<std::string_view> index_views;
    // The views point into the names held by indexes, which therefore has to outlive them.
    for (const RunSortIndex& index : indexes) index_views.push_back(index.name);
    sql += ", (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (" +
           quoted_list(index_views) + ")), (" + run_sort_column_count_sql() + ")";
    auto st = db.prepare(sql);
    if (!st.step()) return false;
    if (st.get<int64_t>(0) != static_cast<int64_t>(tables.size())) return false;
    if (st.get<int64_t>(1) != 0) return false;
    for (int i = 0; i < 4; ++i)
      if (st.get<int64_t>(2 + i) == 0) return false;
    if (st.get<int64_t>(6) != st.get<int64_t>(7)) return false;
    st.reset();
    // Asked separately, after the table count has shown that signal_sync_meta exists, since a
    // statement naming a missing table cannot be prepared.
    auto obsolete_rows = db.query_value<int64_t>(
        "SELECT COUNT(*) FROM signal_sync_meta WHERE table_name IN (" + quoted_list(all_obsolete) + ")");
    return obsolete_rows == 0;
  } catch (const AppError&) {
    return false;
  }
}

std::mutex& schema_mutex() {
  static std::mutex mu;
  return mu;
}

void run_schema_script(sqlite::Db& db) {
  // Statements 1 (run tables) and 2 (the strategy_name_zh migration) first.
  for (auto t : RUN_TABLES) db.exec(create_statement(t, kRunColumnDefs, 16, 12));
  // Tables just created already have the column and are skipped; only a table from an older file
  // reaches the ALTER.
  for (auto t : RUN_TABLES) {
    if (db.query_value<int64_t>(pragma_count_sql(t)) != 0) continue;
    try {
      db.exec("ALTER TABLE " + std::string(t) + " ADD COLUMN strategy_name_zh TEXT;");
    } catch (const sqlite::SqliteError& e) {
      // Another connection added it between the look and the ALTER.
      if (e.message.find("duplicate column name") == std::string::npos) throw;
    }
  }
  auto rest = backtest_schema_statements();
  // The list begins with the run tables, already created above, so the loop starts after them:
  // with four run tables, at index 4, sync_meta.
  for (std::size_t i = RUN_TABLES.size(); i < rest.size(); ++i) db.exec(rest[i]);
  for (const RunSortIndex& index : run_sort_indexes()) {
    // Creating an index on an absent column would fail and stop the open, so it is skipped, and
    // the check leaves it out of the expected number too. An index already present under this name
    // keeps its old definition, even if the condition here changes.
    if (db.query_value<int64_t>(run_sort_column_sql(index)) == 0) continue;
    db.exec("CREATE INDEX IF NOT EXISTS " + index.name + " ON " + std::string(index.table) + " (" +
            std::string(index.column) + ")" +
            (index.where.empty() ? "" : " WHERE " + std::string(index.where)) + ";");
  }
}

}  // namespace

// Entries are chosen by position, so the order of MIRROR_MODULES matters. "bond" and "cb" share
// one entry, an unknown module gives null, and the caller does not own the result.
const MirrorModuleInfo* mirror_module_for(std::string_view module) {
  if (module == "coin") return &MIRROR_MODULES[0];
  if (module == "agu") return &MIRROR_MODULES[1];
  if (module == "futures") return &MIRROR_MODULES[2];
  if (module == "bond" || module == "cb") return &MIRROR_MODULES[3];
  return nullptr;
}

bool is_run_table(std::string_view name) {
  return std::find(RUN_TABLES.begin(), RUN_TABLES.end(), name) != RUN_TABLES.end();
}

// A table name cannot be a bound parameter, so code that puts one into SQL text can check it here
// first. The comparison is exact, including case.
void check_run_table(std::string_view t) {
  if (!is_run_table(t)) throw sqlite::SqliteError("no such runs table: " + std::string(t), 0);
}

bool is_trade_table(std::string_view name) {
  return std::find(TRADE_TABLES.begin(), TRADE_TABLES.end(), name) != TRADE_TABLES.end();
}

// ---- the file ----------------------------------------------------------------------------------------

std::filesystem::path backtest_db_path() {
  return app_data_dir() / "backtest.db";
}

sqlite::Db open_backtest_db() {
  return open_backtest_db_at(backtest_db_path());
}

sqlite::Db open_backtest_db_at(const std::filesystem::path& path) {
  // SQLite creates a missing file but not its folder. A bare file name has no parent path, so
  // nothing is created for it.
  if (path.has_parent_path()) ensure_dir(path.parent_path());
  sqlite::OpenOptions opts;
  opts.mode = sqlite::OpenMode::ReadWriteCreate;
  opts.uri = true;
  // Set before the schema work, so that the check and script also wait up to 5 seconds for a lock
  // held by another connection.
  opts.busy_timeout = std::chrono::milliseconds(5000);
  sqlite::Db db = sqlite::Db::open(path, opts);
  ensure_backtest_schema(db);
  return db;
}

void ensure_backtest_schema(sqlite::Db& db) {
  if (schema_is_current(db)) return;
  // Connections of this process take turns; other processes are ordered by SQLite's locking.
  std::lock_guard lk(schema_mutex());
  // A thread that waited for the mutex runs the script without checking again; the IF NOT EXISTS
  // clauses and column counts make the repeat harmless.
  run_schema_script(db);
}

// Order matters: the run tables come first because run_schema_script skips that many entries, and
// signal_sync_meta is created before the DELETEs that use it. The strategy_name_zh migration and
// the sort indexes are not in this list.
std::vector<std::string> backtest_schema_statements() {
  std::vector<std::string> out;
  for (auto t : RUN_TABLES) out.push_back(create_statement(t, kRunColumnDefs, 16, 12));
  out.push_back(fixed_statement(
      "sync_meta", {"table_name TEXT PRIMARY KEY", "last_created_at INTEGER NOT NULL DEFAULT 0",
                    "last_cache_key TEXT NOT NULL DEFAULT ''", "last_sync_at INTEGER", "row_count INTEGER"}));
  for (const auto& s : SIGNAL_TABLES) out.push_back(signal_statement(s));
  out.push_back(
      fixed_statement("signal_sync_meta", {"table_name TEXT PRIMARY KEY", "cursor TEXT NOT NULL DEFAULT ''",
                                           "last_sync_at INTEGER", "row_count INTEGER"}));
  for (auto t : kObsoleteModelTables) out.push_back("DROP TABLE IF EXISTS " + std::string(t) + ";");
  out.push_back("DELETE FROM signal_sync_meta WHERE table_name IN (" + quoted_list(kObsoleteModelTables) +
                ");");
  for (auto t : kObsoletePortfolioTables) out.push_back("DROP TABLE IF EXISTS " + std::string(t) + ";");
  out.push_back("DELETE FROM signal_sync_meta WHERE table_name IN (" + quoted_list(kObsoletePortfolioTables) +
                ");");
  for (auto t : TRADE_TABLES) out.push_back(create_statement(t, kTradeColumnDefs, 16, 12));
  out.push_back(fixed_statement("trades_sync_state", {"cache_key TEXT PRIMARY KEY", "last_sync_at INTEGER",
                                                      "row_count INTEGER", "kline_max_ts INTEGER"}));
  out.push_back(fixed_statement("mirror_meta", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL"}));
  // The source stamps of a family's runs as its full-table trades scan began (see trade_store.hpp).
  out.push_back(fixed_statement(
      "trades_scan_stamps", {"trades_table TEXT NOT NULL", "cache_key TEXT NOT NULL", "kline_max_ts INTEGER",
                             "PRIMARY KEY (trades_table, cache_key)"}));
  out.push_back(fixed_statement("combo_auto_results",
                                {"module TEXT PRIMARY KEY", "payload TEXT NOT NULL", "updated_at INTEGER"}));
  return out;
}

void use_bulk_write_cache(sqlite::Db& db) {
  // A negative cache_size is in KiB, so this allows 65536 KiB = 64 MiB of page cache, for this
  // connection only.
  db.exec("PRAGMA cache_size = -65536");
}

// ---- run-table bookkeeping ---------------------------------------------------------------------------

std::pair<int64_t, std::string> read_sync_cursor(sqlite::Db& db, std::string_view table) {
  auto st = db.prepare("SELECT last_created_at, last_cache_key FROM sync_meta WHERE table_name = ?1");
  st.bind(1, table);
  // A table without a row gives the same position as the column defaults, 0 and an empty key.
  if (!st.step()) return {0, std::string()};
  return {st.get<int64_t>(0), st.get<std::string>(1)};
}

int64_t last_backtest_sync_at(sqlite::Db& db) {
  try {
    // MAX over no rows, or over NULLs alone, still returns one row holding NULL, hence the
    // optional.
    return db.query_value<std::optional<int64_t>>("SELECT MAX(last_sync_at) FROM sync_meta").value_or(0);
  } catch (const AppError&) {
    return 0;
  }
}

int64_t last_backtest_sync_at() {
  try {
    // Opening may create the file and update its schema, so this overload is more than a read. A
    // result of 0 can mean either no sync yet or a failure.
    sqlite::Db db = open_backtest_db();
    return last_backtest_sync_at(db);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace corvane
