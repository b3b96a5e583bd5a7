#include "services/queries/raw_rows.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <sqlite3.h>

#include "services/queries/local_data_service.hpp"
#include "utils/runtime.hpp"
#include "utils/utf8.hpp"

namespace corvane {

using json::Dialect;
using json::Malformed;
using json::PullReader;
using json::RawString;

// The column's text in the current row; nothing for a value that is not valid UTF-8 text (such rows
// are passed over).
static std::optional<std::string_view> raw_text(sqlite3_stmt* h, int col) {
  if (sqlite3_column_type(h, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, col));
  const std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(h, col)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void for_each_raw_text(sqlite::Stmt& st, int col, const std::function<void(std::string_view)>& f) {
  sqlite3_stmt* h = st.handle();
  while (st.step())
    if (const auto text = raw_text(h, col)) f(*text);
}

namespace detail {

// Drops the texts that are not valid UTF-8 (load_raw_rows passes over them), keeping the order.
static void keep_valid_texts(RawBatch& batch) {
  auto& spans = batch.spans;
  spans.erase(std::remove_if(spans.begin(), spans.end(),
                             [&](const std::pair<std::size_t, std::size_t>& s) {
                               return !is_valid_utf8(std::string_view(batch.bytes).substr(s.first, s.second));
                             }),
              spans.end());
}

// Steps `st` to its end (its first row already read when `stepped`), calling `full()` whenever `batch`
// holds a batch of consecutive texts of column 0 (`full` hands it on and leaves an empty buffer).
template <class Full>
static void fill_batches(sqlite::Stmt& st, bool stepped, RawBatch& batch, Full&& full) {
  constexpr std::size_t kBatchRows = 4096;
  sqlite3_stmt* h = st.handle();
  for (bool row = stepped || st.step(); row; row = st.step()) {
    // Values that are not text are passed over; the encoding is checked with the batch.
    if (sqlite3_column_type(h, 0) != SQLITE_TEXT) continue;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, 0));
    const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(h, 0));
    batch.spans.emplace_back(batch.bytes.size(), n);
    batch.bytes.append(p ? p : "", n);
    if (batch.spans.size() == kBatchRows) full();
  }
  if (!batch.spans.empty()) full();
}

// One statement stepped on the calling thread, its batches worked on by a few workers (none where the
// process may use one CPU only, or where no thread can be started: then the calling thread works on
// each batch as it fills).
static void read_one_statement(sqlite::Stmt& st, const std::function<void(std::size_t, RawBatch&)>& run) {
  // The stepping alone takes about as long as parsing on a few cores: more workers buy nothing.
  const std::size_t cpus = rt::usable_cpu_count();
  const std::size_t wanted = cpus > 1 ? std::clamp<std::size_t>(cpus / 2, 1, 4) : 0;
  std::mutex mu;
  std::condition_variable has_work;
  std::condition_variable has_room;
  std::deque<std::pair<std::size_t, RawBatch>> queue;
  // Buffers of finished batches, filled again: a large read then touches no fresh memory per batch.
  std::vector<RawBatch> spare;
  bool closed = false;
  std::exception_ptr failure;

  auto worker = [&] {
    while (true) {
      std::pair<std::size_t, RawBatch> job;
      {
        std::unique_lock lock(mu);
        has_work.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      has_room.notify_one();
      try {
        keep_valid_texts(job.second);
        run(job.first, job.second);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
      }
      job.second.bytes.clear();
      job.second.spans.clear();
      std::lock_guard lock(mu);
      spare.push_back(std::move(job.second));
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    auto t = rt::try_start_thread(worker);
    if (!t) break;
    threads.push_back(std::move(*t));
  }
  auto close = [&] {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    has_work.notify_all();
    threads.clear();  // joins
  };

  std::size_t next = 0;
  RawBatch batch;
  if (threads.empty()) {
    fill_batches(st, false, batch, [&] {
      keep_valid_texts(batch);
      run(next++, batch);
      batch.bytes.clear();
      batch.spans.clear();
    });
    return;
  }
  const std::size_t room = 2 * threads.size();
  try {
    fill_batches(st, false, batch, [&] {
      std::unique_lock lock(mu);
      has_room.wait(lock, [&] { return queue.size() < room; });
      queue.emplace_back(next++, std::move(batch));
      batch = RawBatch{};
      if (!spare.empty()) {
        batch = std::move(spare.back());
        spare.pop_back();
      }
      lock.unlock();
      has_work.notify_one();
    });
  } catch (...) {
    close();
    throw;
  }
  close();
  if (failure) std::rethrow_exception(failure);
}

namespace {

// The file of a connection's main database; nothing for one in memory or a temporary one.
std::optional<std::string> database_file(sqlite::Db& db) {
  const char* name = sqlite3_db_filename(db.handle(), "main");
  if (!name || !*name) return std::nullopt;
  return std::string(name);
}

// How many rowid ranges a table of rowids in [least, greatest] is read in: `asked` where given
// (tests), else about one per usable CPU for a large table (at most 8); 1 means one statement.
unsigned range_count(std::optional<int64_t> least, std::optional<int64_t> greatest, unsigned asked) {
  if (asked) return asked;
  const long double span =
      static_cast<long double>(greatest.value_or(0)) - static_cast<long double>(least.value_or(0)) + 1;
  const auto cpus = static_cast<long double>(std::min<std::size_t>(rt::usable_cpu_count(), 8));
  return static_cast<unsigned>(std::clamp<long double>(span / 4'096, 1, cpus));
}

// The bounds that split [least, greatest] into k about equal ranges. The first and last range are
// open-ended, so the ranges cover the table whatever it holds.
std::vector<int64_t> range_bounds(std::optional<int64_t> low, std::optional<int64_t> high, unsigned k) {
  const long double least = static_cast<long double>(low.value_or(0));
  const long double span = static_cast<long double>(high.value_or(0)) - least + 1;
  std::vector<int64_t> bounds(k);
  bounds[0] = std::numeric_limits<int64_t>::min();
  // Within [least, greatest]: the sum is taken where it cannot overflow.
  for (unsigned i = 1; i < k; ++i) bounds[i] = static_cast<int64_t>(least + span / k * i);
  return bounds;
}

// One rowid range of the table with its own statement, stepped to its first row.
struct Range {
  std::optional<sqlite::Db> own;  // the range's connection (range 0 is read on the caller's)
  sqlite::Stmt st;
  bool row = false;
};

// The ranges of one state of the file, or nothing when one of them could not take its read lock (a
// writer waits to commit) or another failure came (the one statement then reports it).
//
// In a rollback journal no change can be committed while any connection holds the database's read
// lock (SHARED), and a reader takes that lock when its statement first steps. So while `anchor` holds
// it, every range that steps sees the state the anchor sees. A read lock keeps no writer from
// starting its transaction or writing into its cache: a writer's commit waits for the readers within
// its busy timeout, as it waits for any reader. The ranges' connections do not wait themselves: a
// writer that asks to commit keeps new readers out until it has, and waiting for it here would wait
// for the anchor.
std::optional<std::vector<Range>> open_ranges(sqlite::Db& db, const std::string& file,
                                              const std::string& select, const std::vector<int64_t>& bounds) {
  const unsigned k = static_cast<unsigned>(bounds.size());
  sqlite::OpenOptions reading;
  reading.mode = sqlite::OpenMode::ReadOnly;
  reading.busy_timeout = std::chrono::milliseconds(0);
  std::vector<Range> ranges(k);
  try {
    for (unsigned i = 0; i < k; ++i) {
      Range& r = ranges[i];
      if (i > 0) r.own.emplace(sqlite::Db::open(file, reading));
      // The last range has no upper bound (a rowid may be the greatest integer).
      r.st =
          (i > 0 ? *r.own : db).prepare(select + " WHERE rowid >= ?1" + (i + 1 < k ? " AND rowid < ?2" : ""));
      r.st.bind_int64(1, bounds[i]);
      if (i + 1 < k) r.st.bind_int64(2, bounds[i + 1]);
      r.row = r.st.step();
    }
  } catch (const sqlite::SqliteError&) {
    return std::nullopt;
  }
  return ranges;
}

}  // namespace

void run_raw_batches(sqlite::Db& db, std::string_view table,
                     const std::function<void(std::size_t, RawBatch&)>& run, unsigned asked) {
  const std::string select = "SELECT raw FROM " + std::string(table);
  auto one_statement = [&] {
    sqlite::Stmt st = db.prepare(select);
    read_one_statement(st, run);
  };
  // A database in memory, a connection inside a transaction (its changes are its own) and a database
  // in WAL mode (where connections read their own snapshots) are read by the caller's connection.
  const std::optional<std::string> file = database_file(db);
  if (!file || db.in_transaction()) return one_statement();

  std::optional<std::vector<Range>> ranges;
  // A writer that asks to commit while the ranges open makes them give way: they are closed, the
  // writer commits, and the ranges open again on the state after it (a few times, then one statement).
  for (int attempt = 0; attempt < 3 && !ranges; ++attempt) {
    sqlite::Stmt anchor;
    std::optional<int64_t> low, high;
    try {
      if (db.query_value<std::string>("PRAGMA main.journal_mode") == "wal") return one_statement();
      // Each of min and max is found at an end of the table's b-tree (one query asking for both scans).
      const std::string t(table);
      anchor = db.prepare("SELECT (SELECT min(rowid) FROM " + t + "), (SELECT max(rowid) FROM " + t + ")");
      if (!anchor.step()) return one_statement();
      std::tie(low, high) = anchor.row<std::optional<int64_t>, std::optional<int64_t>>();
    } catch (const sqlite::SqliteError&) {
      return one_statement();  // the one statement reports what is wrong with the table
    }
    const unsigned k = range_count(low, high, asked);
    if (k < 2) return one_statement();
    ranges = open_ranges(db, *file, select, range_bounds(low, high, k));
  }
  if (!ranges) return one_statement();

  // Every range holds its read lock now; ranges 1.. are read on threads of their own where threads
  // start, the others (and range 0) on this one. Indexes grow in table order: the range in the high
  // bits, the batch within it below.
  std::mutex mu;
  std::exception_ptr failure;
  auto read_range = [&](std::size_t i) {
    try {
      Range& r = (*ranges)[i];
      RawBatch batch;
      std::size_t next = 0;
      fill_batches(r.st, r.row, batch, [&] {
        keep_valid_texts(batch);
        run((i << 40) | next++, batch);
        batch.bytes.clear();
        batch.spans.clear();
      });
      r.st = sqlite::Stmt{};  // its read lock ends with the range
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::size_t> here = {0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(ranges->size());
    for (std::size_t i = 1; i < ranges->size(); ++i) {
      if (auto t = rt::try_start_thread([&, i] { read_range(i); }))
        threads.push_back(std::move(*t));
      else
        here.push_back(i);
    }
    for (std::size_t i : here) read_range(i);
  }  // joins
  ranges.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

std::string text_of(const RawString& s) {
  if (!s.escaped) return std::string(s.raw);
  std::string out;
  PullReader::unescape(s.raw, out);
  return out;
}

namespace {

// Calls f(piece) for each trimmed non-empty piece of a comma-separated text.
template <class F>
void for_each_piece(std::string_view rest, F&& f) {
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

void for_each_basket_piece(std::string_view text, const std::function<void(std::string_view)>& f) {
  for_each_piece(text, f);
}

namespace {

// Calls f(RawString) for each string element of an array text that a reader has checked.
template <class F>
void for_each_string_element(std::string_view array_text, F&& f) {
  PullReader r(array_text, Dialect::Document);
  r.begin_array();
  bool first = true;
  while (r.next_element(first)) {
    if (r.peek() == PullReader::Kind::String)
      f(r.read_string());
    else
      r.skip_value();
  }
}

}  // namespace

std::vector<std::string> symbol_list(const SymbolsRef& symbols) {
  std::vector<std::string> out;
  switch (symbols.kind) {
    case SymbolsRef::Kind::None:
      break;
    case SymbolsRef::Kind::Array:
      for_each_string_element(symbols.text, [&](const RawString& s) { out.push_back(text_of(s)); });
      break;
    case SymbolsRef::Kind::String: {
      const std::string text = text_of(RawString{symbols.text, symbols.escaped});
      for_each_piece(text, [&](std::string_view piece) { out.emplace_back(piece); });
      break;
    }
  }
  return out;
}

int64_t symbol_count(const SymbolsRef& symbols) {
  int64_t n = 0;
  switch (symbols.kind) {
    case SymbolsRef::Kind::None:
      break;
    case SymbolsRef::Kind::Array:
      for_each_string_element(symbols.text, [&](const RawString&) { ++n; });
      break;
    case SymbolsRef::Kind::String:
      if (!symbols.escaped) {
        for_each_piece(symbols.text, [&](std::string_view) { ++n; });
      } else {
        const std::string text = text_of(RawString{symbols.text, true});
        for_each_piece(text, [&](std::string_view) { ++n; });
      }
      break;
  }
  return n;
}

namespace {

// A member that must be a string to count: anything else leaves it absent.
void read_text_member(PullReader& r, std::optional<RawString>& out) {
  if (r.peek() == PullReader::Kind::String) {
    out = r.read_string();
  } else {
    r.skip_value();
    out.reset();
  }
}

void read_number_member(PullReader& r, std::optional<double>& out) {
  if (r.peek() == PullReader::Kind::Number) {
    out = PullReader::to_double(r.read_number(), Dialect::Document);
  } else {
    r.skip_value();
    out.reset();
  }
}

void read_symbols_member(PullReader& r, SymbolsRef& out) {
  switch (r.peek()) {
    case PullReader::Kind::Array: {
      const std::size_t start = r.position();
      r.skip_value();
      out = SymbolsRef{SymbolsRef::Kind::Array, r.text().substr(start, r.position() - start), false};
      break;
    }
    case PullReader::Kind::String: {
      const RawString s = r.read_string();
      out = SymbolsRef{SymbolsRef::Kind::String, s.raw, s.escaped};
      break;
    }
    default:
      r.skip_value();
      out = SymbolsRef{};
  }
}

// The members of a portfolio or model row that are read, each with the place it is read into.
struct BarMember {
  std::string_view key;
  std::optional<RawString> BarFields::*text = nullptr;
  SymbolsRef BarFields::*symbols = nullptr;
  std::optional<double> BarFields::*number = nullptr;
};
constexpr BarMember kBarMembers[] = {
    {"bar_time", &BarFields::bar_time},
    {"run_at", &BarFields::run_at},
    {"long_symbols", nullptr, &BarFields::long_symbols},
    {"short_symbols", nullptr, &BarFields::short_symbols},
    {"gross_pnl", nullptr, nullptr, &BarFields::gross_pnl},
    {"cost", nullptr, nullptr, &BarFields::cost},
    {"bar_pnl", nullptr, nullptr, &BarFields::bar_pnl},
    {"equity", nullptr, nullptr, &BarFields::equity},
    {"equity_simple", nullptr, nullptr, &BarFields::equity_simple},
    {"synced_at", &BarFields::synced_at},
};

}  // namespace

bool read_bar_fields(std::string_view raw, BarFields& out) {
  out = BarFields{};
  try {
    PullReader r(raw, Dialect::Document);
    if (r.peek() != PullReader::Kind::Object) return false;
    r.begin_object();
    bool first = true;
    std::string_view key;
    // Rows mostly hold their members in one order: the member after the last one found is tried first.
    const BarMember* next = std::begin(kBarMembers);
    while (r.next_key(first, key)) {
      const BarMember* m = next != std::end(kBarMembers) && next->key == key
                               ? next
                               : std::find_if(std::begin(kBarMembers), std::end(kBarMembers),
                                              [&](const BarMember& b) { return b.key == key; });
      if (m != std::end(kBarMembers)) next = m + 1;
      if (m == std::end(kBarMembers))
        r.skip_value();
      else if (m->text)
        read_text_member(r, out.*m->text);
      else if (m->symbols)
        read_symbols_member(r, out.*m->symbols);
      else
        read_number_member(r, out.*m->number);
    }
    r.finish();
    return true;
  } catch (const Malformed&) {
    return false;
  }
}

// ---- timing signals ----------------------------------------------------------------------------------

namespace {

// An optional member of a record: null gives none (true); any other kind than the member's refuses
// the text.
template <class T>
bool record_null(PullReader& r, std::optional<T>& out, PullReader::Kind kind) {
  const PullReader::Kind k = r.peek();
  if (k == PullReader::Kind::Null) {
    r.read_literal();
    out.reset();
    return true;
  }
  if (k != kind) throw Malformed{};
  return false;
}

void read_record_text(PullReader& r, std::optional<RawString>& out) {
  if (!record_null(r, out, PullReader::Kind::String)) out = r.read_string();
}

void read_record_i64(PullReader& r, std::optional<int64_t>& out) {
  if (record_null(r, out, PullReader::Kind::Number)) return;
  const auto n = PullReader::record_number(r.read_number());
  if (n.kind == PullReader::RecordNumber::U64 && n.u <= uint64_t(INT64_MAX))
    out = static_cast<int64_t>(n.u);
  else if (n.kind == PullReader::RecordNumber::I64)
    out = n.i;
  else
    throw Malformed{};
}

void read_record_f64(PullReader& r, std::optional<double>& out) {
  if (!record_null(r, out, PullReader::Kind::Number))
    out = PullReader::to_double(r.read_number(), Dialect::Record);
}

// The members of a timing signal in record order, each with the place it is read into.
struct TimingMember {
  std::string_view key;
  std::optional<RawString> TimingSignalFields::*text = nullptr;
  std::optional<int64_t> TimingSignalFields::*integer = nullptr;
  std::optional<double> TimingSignalFields::*number = nullptr;
};
using F = TimingSignalFields;
constexpr TimingMember kTimingMembers[] = {
    {"cache_key", &F::cache_key},
    {"strategy_name", &F::strategy_name},
    {"strategy_name_zh", &F::strategy_name_zh},
    {"exchange", &F::exchange},
    {"symbol", &F::symbol},
    {"interval", &F::interval},
    {"direction", nullptr, &F::direction},
    {"entry_ts", nullptr, &F::entry_ts},
    {"entry_price", nullptr, nullptr, &F::entry_price},
    {"status", &F::status},
    {"updated_at", nullptr, &F::updated_at},
};
constexpr std::size_t kTimingCount = std::size(kTimingMembers);

void read_timing_member(PullReader& r, TimingSignalFields& out, std::size_t index) {
  const TimingMember& m = kTimingMembers[index];
  if (m.text)
    read_record_text(r, out.*m.text);
  else if (m.integer)
    read_record_i64(r, out.*m.integer);
  else
    read_record_f64(r, out.*m.number);
}

}  // namespace

bool read_timing_signal_fields(std::string_view raw, TimingSignalFields& out) {
  out = TimingSignalFields{};
  try {
    PullReader r(raw, Dialect::Record);
    const PullReader::Kind k = r.peek();
    bool first = true;
    if (k == PullReader::Kind::Object) {
      r.begin_object();
      std::array<bool, kTimingCount> seen{};
      std::string_view key;
      while (r.next_key(first, key)) {
        std::size_t index = 0;
        while (index < kTimingCount && kTimingMembers[index].key != key) ++index;
        if (index == kTimingCount) {
          r.skip_value();
          continue;
        }
        if (seen[index]) return false;  // a member named twice
        seen[index] = true;
        read_timing_member(r, out, index);
      }
    } else if (k == PullReader::Kind::Array) {
      // Exactly eleven values, in member order.
      r.begin_array();
      for (std::size_t index = 0; index < kTimingCount; ++index) {
        if (!r.next_element(first)) return false;
        read_timing_member(r, out, index);
      }
      if (r.next_element(first)) return false;
    } else {
      return false;
    }
    r.finish();
    return true;
  } catch (const Malformed&) {
    return false;
  }
}

void write_timing_signal(json::TextWriter& w, const TimingSignalFields& f) {
  char sep = '{';
  for (const TimingMember& m : kTimingMembers) {
    w.put(sep);
    sep = ',';
    w.key(m.key);
    if (m.text) {
      if (const auto& s = f.*m.text)
        w.string(*s);
      else
        w.null();
    } else if (m.integer) {
      w.optional_number(f.*m.integer);
    } else {
      w.optional_number(f.*m.number);
    }
  }
  w.put('}');
}

TimingSignalRow timing_signal_row(const TimingSignalFields& f) {
  auto text = [](const std::optional<RawString>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return text_of(*s);
  };
  TimingSignalRow row;
  row.cache_key = text(f.cache_key);
  row.strategy_name = text(f.strategy_name);
  row.strategy_name_zh = text(f.strategy_name_zh);
  row.exchange = text(f.exchange);
  row.symbol = text(f.symbol);
  row.interval = text(f.interval);
  row.direction = f.direction;
  row.entry_ts = f.entry_ts;
  row.entry_price = f.entry_price;
  row.status = text(f.status);
  row.updated_at = f.updated_at;
  return row;
}

bool passes_cb_symbol_filter(const std::optional<RawString>& symbol) {
  if (!symbol) return false;
  if (!symbol->escaped) {
    const std::string_view s = symbol->raw;
    return s.size() >= 2 && (s.starts_with("11") || s.starts_with("12"));
  }
  return passes_cb_symbol_filter(std::optional<std::string>(text_of(*symbol)));
}

}  // namespace corvane
