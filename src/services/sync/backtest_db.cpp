#include "services/backtest_db.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include "utils/error.hpp"

namespace corvane {

namespace {

constexpr std::string_view kObsoleteModelTables[] = {
    "model_backtest_summary_crypto", "model_backtest_summary_stock", "model_backtest_summary_future",
    "model_backtest_summary_bond"};
constexpr std::string_view kObsoletePortfolioTables[] = {
    "portfolio_backtest_summary_crypto", "portfolio_backtest_summary_stock",
    "portfolio_backtest_summary_future", "portfolio_backtest_summary_bond",
    "portfolio_backtest_detail_crypto",  "portfolio_backtest_detail_stock",
    "portfolio_backtest_detail_future",  "portfolio_backtest_detail_bond"};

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
    s += i + 1 < defs.size() ? ",\n" : "\n";
  }
  s.append(static_cast<std::size_t>(close_indent), ' ');
  s += ");";
  return s;
}

std::string fixed_statement(std::string_view name, std::initializer_list<std::string_view> defs) {
  return create_statement(name, std::span<const std::string_view>(defs.begin(), defs.size()), 12, 8);
}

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
  std::vector<std::string_view> t(RUN_TABLES.begin(), RUN_TABLES.end());
  t.push_back("sync_meta");
  for (const auto& s : SIGNAL_TABLES) t.push_back(s.table);
  t.push_back("signal_sync_meta");
  t.insert(t.end(), TRADE_TABLES.begin(), TRADE_TABLES.end());
  t.push_back("trades_sync_state");
  t.push_back("mirror_meta");
  t.push_back("combo_auto_results");
  return t;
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
    std::string sql = "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (" +
                      quoted_list(tables) + ")), (SELECT COUNT(*) FROM sqlite_master WHERE name IN (" +
                      quoted_list(all_obsolete) + "))";
    for (auto t : RUN_TABLES) sql += ", (" + pragma_count_sql(t) + ")";
    auto st = db.prepare(sql);
    if (!st.step()) return false;
    if (st.get<int64_t>(0) != static_cast<int64_t>(tables.size())) return false;
    if (st.get<int64_t>(1) != 0) return false;
    for (int i = 0; i < 4; ++i)
      if (st.get<int64_t>(2 + i) == 0) return false;
    st.reset();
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
  for (std::size_t i = RUN_TABLES.size(); i < rest.size(); ++i) db.exec(rest[i]);
}

std::string mirror_key(std::string_view prefix, std::string_view table) {
  return std::string(prefix) + std::string(table);
}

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
  return v && !v->empty() && (*v)[0] == '1';
}

void upsert_meta(sqlite::Db& db, std::string_view key, std::string_view value) {
  auto st = db.prepare(
      "INSERT INTO mirror_meta (key, value) VALUES (?1, ?2)\n         ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  st.bind(1, key).bind(2, value);
  st.execute();
}

[[noreturn]] void rethrow_json(const json::Error& e) {
  throw json_error(e.message());
}

}  // namespace

const std::string_view RUN_COLUMNS =
    "cache_key, strategy_name, strategy_name_zh, exchange, symbol, interval, tp_pct, sl_pct, "
    "initial_capital, "
    "total_trades, win_trades, loss_trades, win_rate, total_return_pct, max_drawdown_pct, sharpe_ratio, "
    "profit_factor, max_consecutive_wins, max_consecutive_losses, tp_hits, sl_hits, source_kline_max_ts, "
    "sltp_kline_max_ts, kline_start_ts, kline_end_ts, created_at, avg_holding_secs";

const std::string_view TRADE_COLUMNS =
    "cache_key, exchange, interval, entry_ts, entry_price, exit_ts, exit_price, direction, pnl_pct, is_win, "
    "exit_reason";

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
  if (path.has_parent_path()) ensure_dir(path.parent_path());
  sqlite::OpenOptions opts;
  opts.mode = sqlite::OpenMode::ReadWriteCreate;
  opts.uri = true;
  opts.busy_timeout = std::chrono::milliseconds(5000);
  sqlite::Db db = sqlite::Db::open(path, opts);
  ensure_backtest_schema(db);
  return db;
}

void ensure_backtest_schema(sqlite::Db& db) {
  if (schema_is_current(db)) return;
  // Connections of this process take turns; other processes are ordered by SQLite's locking.
  std::lock_guard lk(schema_mutex());
  run_schema_script(db);
}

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
  out.push_back(fixed_statement("combo_auto_results",
                                {"module TEXT PRIMARY KEY", "payload TEXT NOT NULL", "updated_at INTEGER"}));
  return out;
}

void use_bulk_write_cache(sqlite::Db& db) {
  db.exec("PRAGMA cache_size = -65536");
}

// ---- run-table bookkeeping ---------------------------------------------------------------------------

std::pair<int64_t, std::string> read_sync_cursor(sqlite::Db& db, std::string_view table) {
  auto st = db.prepare("SELECT last_created_at, last_cache_key FROM sync_meta WHERE table_name = ?1");
  st.bind(1, table);
  if (!st.step()) return {0, std::string()};
  return {st.get<int64_t>(0), st.get<std::string>(1)};
}

int64_t last_backtest_sync_at(sqlite::Db& db) {
  try {
    return db.query_value<std::optional<int64_t>>("SELECT MAX(last_sync_at) FROM sync_meta").value_or(0);
  } catch (const AppError&) {
    return 0;
  }
}

int64_t last_backtest_sync_at() {
  try {
    sqlite::Db db = open_backtest_db();
    return last_backtest_sync_at(db);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- run record --------------------------------------------------------------------------------------

namespace {

// The fields of a mirrored record (every one an optional text, real or integer) by key, in ascending
// byte order, for the text reader below.
template <class T>
class RowFields {
 public:
  using Member =
      std::variant<std::optional<std::string> T::*, std::optional<double> T::*, std::optional<int64_t> T::*>;
  using Entry = std::pair<std::string_view, Member>;

  static const std::vector<Entry>& by_key() {
    static const std::vector<Entry> table = [] {
      std::vector<Entry> t;
      std::apply([&](const auto&... f) { (t.emplace_back(f.key, Member(f.member)), ...); },
                 json::Record<T>::fields());
      std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
      return t;
    }();
    return table;
  }
};

// One object row read straight from the reply text with the general decoder's value readers. Throws
// json::Error for anything the general path must see: an array row (whose length that path checks),
// a repeated member, a value of another type.
template <class T>
void read_object_row(json::Source& s, T& out) {
  if (s.begin_struct("a row") != json::Source::Form::Object) throw json::Error("array row");
  const auto& fields = RowFields<T>::by_key();
  std::vector<bool> seen(fields.size());
  std::string key;
  while (s.next_key(key)) {
    auto f = std::lower_bound(fields.begin(), fields.end(), key,
                              [](const auto& e, const std::string& k) { return e.first < k; });
    if (f == fields.end() || f->first != key) {
      s.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(f - fields.begin());
    if (seen[index]) throw json::Error("repeated member");
    seen[index] = true;
    std::visit([&](auto member) { json::read_into(s, out.*member); }, f->second);
  }
  s.end_object();
}

// A page read straight from its text: {"rows": [object rows], "has_more": bool or null,
// "next_cursor": text or null, anything else}. None for any other text, which the caller then parses
// and reads with the general readers: those give the same page for everything read here, and the
// exact error for the rest.
template <class T>
std::optional<std::tuple<std::vector<T>, bool, std::string>> read_page_text(std::string_view body) {
  std::vector<T> rows;
  rows.reserve(body.size() / 200);  // a row takes a few hundred bytes of text
  bool has_more = false;
  std::string next_cursor;
  try {
    auto s = json::text_source(body);
    if (s->begin_struct("a page") != json::Source::Form::Object) return std::nullopt;
    bool seen_rows = false, seen_more = false, seen_cursor = false;
    std::string key;
    while (s->next_key(key)) {
      if (key == "rows") {
        if (std::exchange(seen_rows, true)) return std::nullopt;
        s->begin_seq("a sequence");
        while (s->next_element()) read_object_row(*s, rows.emplace_back());
        s->end_array();
      } else if (key == "has_more") {
        if (std::exchange(seen_more, true)) return std::nullopt;
        if (!s->read_null()) has_more = s->read_bool("a boolean");
      } else if (key == "next_cursor") {
        if (std::exchange(seen_cursor, true)) return std::nullopt;
        if (!s->read_null()) next_cursor = s->read_string("a string");
      } else {
        s->skip_value();
      }
    }
    s->end_object();
    json::finish_text(*s);
    if (!seen_rows) return std::nullopt;
  } catch (const json::Error&) {
    return std::nullopt;
  }
  return std::make_tuple(std::move(rows), has_more, std::move(next_cursor));
}

// Rows of an already parsed page by the general decoder (JSON_ERROR with its text).
template <class T>
std::vector<T> decode_rows(const nlohmann::json& rows) {
  try {
    return json::from_value<std::vector<T>>(rows);
  } catch (const json::Error& e) {
    rethrow_json(e);
  }
}

}  // namespace

std::vector<BacktestRunRow> deserialize_backtest_run_rows(const nlohmann::json& rows) {
  return decode_rows<BacktestRunRow>(rows);
}

BacktestRunRow read_backtest_run_row(const sqlite::Stmt& row) {
  using OS = std::optional<std::string>;
  using OF = std::optional<double>;
  using OI = std::optional<int64_t>;
  BacktestRunRow r;
  r.cache_key = row.get<OS>(0);
  r.strategy_name = row.get<OS>(1);
  r.strategy_name_zh = row.get<OS>(2);
  r.exchange = row.get<OS>(3);
  r.symbol = row.get<OS>(4);
  r.interval = row.get<OS>(5);
  r.tp_pct = row.get<OF>(6);
  r.sl_pct = row.get<OF>(7);
  r.initial_capital = row.get<OF>(8);
  r.total_trades = row.get<OI>(9);
  r.win_trades = row.get<OI>(10);
  r.loss_trades = row.get<OI>(11);
  r.win_rate = row.get<OF>(12);
  r.total_return_pct = row.get<OF>(13);
  r.max_drawdown_pct = row.get<OF>(14);
  r.sharpe_ratio = row.get<OF>(15);
  r.profit_factor = row.get<OF>(16);
  r.max_consecutive_wins = row.get<OI>(17);
  r.max_consecutive_losses = row.get<OI>(18);
  r.tp_hits = row.get<OI>(19);
  r.sl_hits = row.get<OI>(20);
  r.source_kline_max_ts = row.get<OI>(21);
  r.sltp_kline_max_ts = row.get<OI>(22);
  r.kline_start_ts = row.get<OI>(23);
  r.kline_end_ts = row.get<OI>(24);
  r.created_at = row.get<OI>(25);
  r.avg_holding_secs = row.get<OF>(26);
  return r;
}

namespace {
template <class Fn>
void for_each_run_field(const BacktestRunRow& r, Fn&& fn) {
  fn(r.cache_key);
  fn(r.strategy_name);
  fn(r.strategy_name_zh);
  fn(r.exchange);
  fn(r.symbol);
  fn(r.interval);
  fn(r.tp_pct);
  fn(r.sl_pct);
  fn(r.initial_capital);
  fn(r.total_trades);
  fn(r.win_trades);
  fn(r.loss_trades);
  fn(r.win_rate);
  fn(r.total_return_pct);
  fn(r.max_drawdown_pct);
  fn(r.sharpe_ratio);
  fn(r.profit_factor);
  fn(r.max_consecutive_wins);
  fn(r.max_consecutive_losses);
  fn(r.tp_hits);
  fn(r.sl_hits);
  fn(r.source_kline_max_ts);
  fn(r.sltp_kline_max_ts);
  fn(r.kline_start_ts);
  fn(r.kline_end_ts);
  fn(r.created_at);
  fn(r.avg_holding_secs);
}
}  // namespace

void bind_run_row_params(sqlite::Stmt& st, const BacktestRunRow& r) {
  int i = 0;
  for_each_run_field(r, [&](const auto& v) { st.bind(++i, v); });
}

std::vector<SqlValue> run_row_params(const BacktestRunRow& r) {
  std::vector<SqlValue> out;
  out.reserve(27);
  for_each_run_field(r, [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    SqlValue s;
    if (v) {
      if constexpr (std::is_same_v<T, std::string>) {
        s.kind = SqlValue::Text;
        s.s = *v;
      } else if constexpr (std::is_same_v<T, double>) {
        s.kind = SqlValue::Real;
        s.f = *v;
      } else {
        s.kind = SqlValue::Integer;
        s.i = *v;
      }
    }
    out.push_back(std::move(s));
  });
  return out;
}

// ---- trade record ------------------------------------------------------------------------------------

std::vector<RunTradeRow> deserialize_run_trade_row(const nlohmann::json& rows) {
  return decode_rows<RunTradeRow>(rows);
}

RunTradeRow read_run_trade_row(const sqlite::Stmt& row) {
  using OS = std::optional<std::string>;
  using OF = std::optional<double>;
  using OI = std::optional<int64_t>;
  RunTradeRow r;
  r.cache_key = row.get<OS>(0);
  r.exchange = row.get<OS>(1);
  r.interval = row.get<OS>(2);
  r.entry_ts = row.get<OI>(3);
  r.entry_price = row.get<OF>(4);
  r.exit_ts = row.get<OI>(5);
  r.exit_price = row.get<OF>(6);
  r.direction = row.get<OI>(7);
  r.pnl_pct = row.get<OF>(8);
  r.is_win = row.get<OI>(9);
  r.exit_reason = row.get<OS>(10);
  return r;
}

// ---- sync pages --------------------------------------------------------------------------------------

const nlohmann::json& page_rows_value(const nlohmann::json& reply) {
  static const nlohmann::json null_value;
  if (!reply.is_object()) return null_value;
  auto it = reply.find("rows");
  return it == reply.end() ? null_value : *it;
}

bool page_has_more(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("has_more");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string page_next_cursor(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("next_cursor");
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const nlohmann::json& json_rows_array(const nlohmann::json& rows) {
  if (!rows.is_array()) {
    try {
      json::from_value<std::vector<nlohmann::json>>(rows);
    } catch (const json::Error& e) {
      rethrow_json(e);
    }
  }
  return rows;
}

std::vector<nlohmann::json> deserialize_json_rows(const nlohmann::json& rows) {
  const nlohmann::json& list = json_rows_array(rows);
  return std::vector<nlohmann::json>(list.begin(), list.end());
}

TradePage read_trade_page(const nlohmann::json& reply) {
  TradePage p;
  p.rows = deserialize_run_trade_row(page_rows_value(reply));
  p.has_more = page_has_more(reply);
  p.next_cursor = page_next_cursor(reply);
  return p;
}

std::optional<RunPage> read_run_page_text(std::string_view body) {
  auto page = read_page_text<BacktestRunRow>(body);
  if (!page) return std::nullopt;
  return RunPage{std::move(std::get<0>(*page)), std::get<1>(*page)};
}

RunPage read_run_page(const nlohmann::json& reply) {
  return RunPage{deserialize_backtest_run_rows(page_rows_value(reply)), page_has_more(reply)};
}

std::optional<TradePage> read_trade_page_text(std::string_view body) {
  auto page = read_page_text<RunTradeRow>(body);
  if (!page) return std::nullopt;
  return TradePage{std::move(std::get<0>(*page)), std::get<1>(*page), std::move(std::get<2>(*page))};
}

json::Value to_sorted_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      json::Value o = json::Value::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_sorted_value(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      json::Value a = json::Value::array();
      for (const auto& e : v) a.push_back(to_sorted_value(e));
      return a;
    }
    case nlohmann::json::value_t::string:
      return json::Value(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return json::Value(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return json::Value(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return json::Value(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return json::Value(v.get<double>());
    default:
      return json::Value(nullptr);
  }
}

std::string compact_sorted_json(const nlohmann::json& v) {
  return json::dump(v);  // a nlohmann::json holds its members in ascending key order
}

// ---- trade tables and mirror state ---------------------------------------------------------------

namespace {
// The statement, prepared from `sql` when it is not yet.
sqlite::Stmt& prepared(sqlite::Db& db, sqlite::Stmt& st, std::string_view sql) {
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
    if (!r.cache_key || r.cache_key->empty() || !r.entry_ts || !r.direction) continue;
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
  if (!v || v->empty() || (*v)[0] == '{') return {};
  return *v;
}

bool is_fulltable_scanning(sqlite::Db& db, std::string_view trades_table) {
  if (is_fulltable_done(db, trades_table)) return false;
  return !load_trades_cursor(db, trades_table).empty();
}

void set_mirror_meta(sqlite::Db& db, std::string_view trades_table, std::string_view cursor) {
  upsert_meta(db, mirror_key("trades_cursor_", trades_table), cursor);
}

void delete_mirror_meta(sqlite::Db& db, std::string_view trades_table) {
  db.execute("DELETE FROM mirror_meta WHERE key = ?1", mirror_key("trades_cursor_", trades_table));
}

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

void record_runs_mirrored(sqlite::Db& db, std::string_view runs_table, int64_t now) {
  check_run_table(runs_table);
  db.execute(
      "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts)\n"
      "             SELECT cache_key, ?1, NULL, source_kline_max_ts FROM " +
          std::string(runs_table) +
          " WHERE cache_key IS NOT NULL\n"
          "             ON CONFLICT(cache_key) DO UPDATE SET\n"
          "                last_sync_at = excluded.last_sync_at,\n"
          "                kline_max_ts = excluded.kline_max_ts",
      now);
}

}  // namespace corvane
