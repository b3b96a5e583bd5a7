/*
 * Turns sync replies and database rows into run and trade records, and run records back into
 * statement parameters. A page can be read straight from the reply text, which gives nothing for
 * text it does not handle, or from a parsed document, which raises the decoder's error for bad
 * rows. The column lists, the positional readers and the field walk depend on one shared column
 * order. The last helpers rebuild or print JSON with its members in ascending key order.
 */
#include "services/sync/sync_records.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include "utils/error.hpp"

namespace corvane {

namespace {

// Gives callers the application's error with the decoder's text, so they need not know
// json::Error.
[[noreturn]] void rethrow_json(const json::Error& e) {
  throw json_error(e.message());
}

}  // namespace

// The order is a contract: read_backtest_run_row reads these as columns 0 to 26, and
// for_each_run_field visits the fields in the same order for binding. A column inserted in the
// middle shifts every later position in both.
const std::string_view RUN_COLUMNS =
    "cache_key, strategy_name, strategy_name_zh, exchange, symbol, interval, tp_pct, sl_pct, "
    "initial_capital, "
    "total_trades, win_trades, loss_trades, win_rate, total_return_pct, max_drawdown_pct, sharpe_ratio, "
    "profit_factor, max_consecutive_wins, max_consecutive_losses, tp_hits, sl_hits, source_kline_max_ts, "
    "sltp_kline_max_ts, kline_start_ts, kline_end_ts, created_at, avg_holding_secs";

// read_run_trade_row reads these as columns 0 to 10, so a change of order must be made in both
// places.
const std::string_view TRADE_COLUMNS =
    "cache_key, exchange, interval, entry_ts, entry_price, exit_ts, exit_price, direction, pnl_pct, is_win, "
    "exit_reason";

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

  // Built once, on first use. Initialising a static local is thread-safe, which matters because
  // run pages can be read on a download thread. The sort is required by the binary search in
  // read_object_row.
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
    // For an unknown key the search stops at the next larger field or at the end, so the key
    // itself must still be compared before the entry is used.
    auto f = std::lower_bound(fields.begin(), fields.end(), key,
                              [](const auto& e, const std::string& k) { return e.first < k; });
    if (f == fields.end() || f->first != key) {
      // The value has to be consumed even though it is not wanted, or the reader would not be at
      // the next key.
      s.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(f - fields.begin());
    if (seen[index]) throw json::Error("repeated member");
    seen[index] = true;
    // The variant holds a pointer to a member, so the visit selects the reader for that field's
    // type and writes into `out`.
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
  // Only an estimate: a body of 1,000,000 bytes reserves 5000 rows, and the vector grows if there
  // are more.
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
        // exchange sets the flag and returns its old value, so the first "rows" passes and a
        // second one hands the text to the general path.
        if (std::exchange(seen_rows, true)) return std::nullopt;
        s->begin_seq("a sequence");
        while (s->next_element()) read_object_row(*s, rows.emplace_back());
        s->end_array();
      } else if (key == "has_more") {
        if (std::exchange(seen_more, true)) return std::nullopt;
        // A null keeps the default false, which is also what page_has_more gives for it.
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
    // A page without "rows" goes to the general path, where page_rows_value passes a null to the
    // decoder.
    if (!seen_rows) return std::nullopt;
  } catch (const json::Error&) {
    // The rows read so far are dropped, so the caller gets a complete page or none.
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

// The statement must select RUN_COLUMNS from its first column on. Result columns count from 0 but
// parameters from 1: avg_holding_secs is column 26 here and parameter 27 in the insert. The fields
// are optional, so a NULL stays distinct from 0 or an empty text.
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
// The single walk behind bind_run_row_params and run_row_params, which keeps their order equal.
// `fn` must accept optionals of text, real and integer, hence the generic lambdas.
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

// Every parameter is bound for every row, empty fields included. SQLite keeps bindings when a
// statement is reset, so a skipped field would carry over the value of the previous row.
void bind_run_row_params(sqlite::Stmt& st, const BacktestRunRow& r) {
  int i = 0;
  for_each_run_field(r, [&](const auto& v) { st.bind(++i, v); });
}

std::vector<SqlValue> run_row_params(const BacktestRunRow& r) {
  std::vector<SqlValue> out;
  out.reserve(27);
  for_each_run_field(r, [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    // An empty field is added as a default SqlValue instead of being left out, so the list has 27
    // entries and entry n belongs to parameter n + 1.
    SqlValue s;
    if (v) {
      // The choice is made at compile time because each branch assigns to a member of another type
      // and would not compile for the other two.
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

// Expects the columns of TRADE_COLUMNS from position 0. direction and is_win are read as integers,
// and is_win is not turned into a bool.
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
  // Static, so the reference returned for a missing "rows" stays valid. Otherwise the result
  // points into `reply`, which must outlive it.
  static const nlohmann::json null_value;
  if (!reply.is_object()) return null_value;
  auto it = reply.find("rows");
  return it == reply.end() ? null_value : *it;
}

bool page_has_more(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("has_more");
  // Only a real boolean true counts: the text "true" or the number 1 reads as false, and paging
  // then ends.
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string page_next_cursor(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("next_cursor");
  // A missing, null or numeric cursor gives the empty string, which sync_signal_table takes as the
  // end of the table.
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const nlohmann::json& json_rows_array(const nlohmann::json& rows) {
  if (!rows.is_array()) {
    try {
      // Decoding is attempted only for the decoder's own error text; its result is dropped, and an
      // array skips this step.
      json::from_value<std::vector<nlohmann::json>>(rows);
    } catch (const json::Error& e) {
      rethrow_json(e);
    }
  }
  return rows;
}

// Copies each row, so the result does not depend on the lifetime of `rows`, unlike the reference
// from json_rows_array.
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
  // The page's next_cursor is left out because run tables continue from the created_at and
  // cache_key of their last row.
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

// Rebuilds the value recursively. nlohmann::json walks an object in ascending key order, so
// members are added sorted at each level: {"b":1,"a":{"d":2,"c":3}} is built as a with c and d,
// then b.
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
    // Separate from the signed case so that numbers above the int64_t range keep their value.
    case nlohmann::json::value_t::number_unsigned:
      return json::Value(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return json::Value(v.get<double>());
    // Covers null and also the binary and discarded kinds, which JSON text cannot express.
    default:
      return json::Value(nullptr);
  }
}

std::string compact_sorted_json(const nlohmann::json& v) {
  return json::dump(v);  // a nlohmann::json holds its members in ascending key order
}

// ---- trade tables and mirror state ---------------------------------------------------------------
}  // namespace corvane
