#pragma once
// Reading the `raw` JSON of the mirror's signal, portfolio and model-signal rows member by member: only
// the members a view needs are taken (strings as views of the text), the rest is checked and passed
// over, so a row costs one walk over its text and no value tree. The readers keep the rules of the
// record reader (timing signals) and of nlohmann::json::parse (portfolio and model rows) exactly, so
// a row is read, left out or typed as the whole-value readers do.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_pull.hpp"
#include "utils/json_text.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

struct TimingSignalRow;

// The texts of column `col` of every row `st` returns that hold valid UTF-8 text (as load_raw_rows
// takes them: NULL, numbers, blobs and invalid text are passed over), handed out in place.
void for_each_raw_text(sqlite::Stmt& st, int col, const std::function<void(std::string_view)>& f);

// The `raw` texts of `table` that hold valid UTF-8 text (as load_raw_rows takes them), in table order
// and in batches of consecutive rows, each batch handed to `work` on one of a few threads; the results
// come back in table order, one per batch. Large tables are read in rowid ranges by connections of
// their own that share one state of the file (no lock is taken beyond the readers' own). A failure of
// a read or of `work` is passed on once every thread has stopped.
template <class R>
std::vector<R> map_raw_batches(sqlite::Db& db, std::string_view table,
                               const std::function<R(std::span<const std::string_view> texts)>& work);

// A symbol basket as it stands in the text: an array (its whole text) or a string.
struct SymbolsRef {
  enum class Kind { None, Array, String } kind = Kind::None;
  std::string_view text;  // the array's text, or the string's raw characters
  bool escaped = false;   // String: holds escapes
};
// The basket as parse_symbol_list reads it: the string elements of an array, or the trimmed non-empty
// pieces of a comma-separated string.
std::vector<std::string> symbol_list(const SymbolsRef& symbols);
int64_t symbol_count(const SymbolsRef& symbols);
// Calls f(piece) for each trimmed non-empty piece of a comma-separated text (a string basket's pieces).
void for_each_basket_piece(std::string_view text, const std::function<void(std::string_view)>& f);

// The members of a portfolio or model-signal row (last occurrence of a key wins, as nlohmann keeps it).
struct BarFields {
  std::optional<json::RawString> bar_time;
  std::optional<json::RawString> run_at;
  SymbolsRef long_symbols;
  SymbolsRef short_symbols;
  std::optional<double> gross_pnl;
  std::optional<double> cost;
  std::optional<double> bar_pnl;
  std::optional<double> equity;
  std::optional<double> equity_simple;
  std::optional<json::RawString> synced_at;
};
// False when the text is not one JSON object.
bool read_bar_fields(std::string_view raw, BarFields& out);

// The members of a timing signal, read by the record reader's rules.
struct TimingSignalFields {
  std::optional<json::RawString> cache_key;
  std::optional<json::RawString> strategy_name;
  std::optional<json::RawString> strategy_name_zh;
  std::optional<json::RawString> exchange;
  std::optional<json::RawString> symbol;
  std::optional<json::RawString> interval;
  std::optional<int64_t> direction;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  std::optional<json::RawString> status;
  std::optional<int64_t> updated_at;
};
// False when the record reader would refuse the text.
bool read_timing_signal_fields(std::string_view raw, TimingSignalFields& out);
TimingSignalRow timing_signal_row(const TimingSignalFields& fields);
// The signal as the list's JSON text holds it: every member in record order, absent ones as null.
void write_timing_signal(json::TextWriter& w, const TimingSignalFields& fields);
// The convertible-bond rule on the symbol as read.
bool passes_cb_symbol_filter(const std::optional<json::RawString>& symbol);

// A string's characters with escapes resolved (a copy).
std::string text_of(const json::RawString& s);

namespace detail {

// One batch: the texts' bytes and where each text lies in them.
struct RawBatch {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};
// Reads the texts of `table` in batches and runs `run(index, batch)` for each on a few threads; the
// indexes grow in table order (they are not consecutive). `ranges` 0: as many rowid ranges as suit the
// table's size and the usable CPUs (1 for a small table, one CPU, a database in memory or in WAL mode,
// or a connection inside a transaction); tests choose their own.
void run_raw_batches(sqlite::Db& db, std::string_view table,
                     const std::function<void(std::size_t, RawBatch&)>& run, unsigned ranges = 0);

}  // namespace detail

template <class R>
std::vector<R> map_raw_batches(sqlite::Db& db, std::string_view table,
                               const std::function<R(std::span<const std::string_view> texts)>& work) {
  std::mutex mu;
  std::map<std::size_t, R> results;
  detail::run_raw_batches(db, table, [&](std::size_t index, detail::RawBatch& batch) {
    std::vector<std::string_view> texts;
    texts.reserve(batch.spans.size());
    for (const auto& [off, len] : batch.spans) texts.emplace_back(batch.bytes.data() + off, len);
    R r = work(texts);
    std::lock_guard lock(mu);
    results.emplace(index, std::move(r));
  });
  std::vector<R> out;
  out.reserve(results.size());
  for (auto& [index, r] : results) out.push_back(std::move(r));
  return out;
}

}  // namespace corvane
