/*
 * Brings a module's simulated orders up to date from mirrored backtest tables and then has the
 * account replayed. The signal scan writes timing orders directly and collects combo signals,
 * which are clustered before one order per covered cluster is written. Open orders are then
 * settled against the mirrored trades, so an order opened in a run can be closed in the same run,
 * and model bars come last. These steps share one connection per database and one refresh time.
 * Removing old open orders is a separate call that reuses the settlement's leg search.
 */
#include "services/paper/paper_refresh.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "services/combo/combo_records.hpp"
#include "services/paper/paper_account.hpp"
#include "services/sync/backtest_db.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace corvane {

using paper_detail::ReadBatch;
using paper_detail::sat_add;
using paper_detail::sat_sub;
using paper_detail::WriteBatch;

namespace {

// Used for log text, where an absent value and an empty one look the same.
std::string opt_text(const std::optional<std::string>& s) {
  return s ? *s : std::string();
}

// Accepts symbols that begin with 11 or 12, so "110001" and the bare "12" pass while "1", "600000"
// and an absent symbol fail. The size test comes first so that two characters are there to
// compare.
bool cb_symbol_ok(const std::optional<std::string>& symbol) {
  if (!symbol || symbol->size() < 2) return false;
  return symbol->compare(0, 2, "11") == 0 || symbol->compare(0, 2, "12") == 0;
}

// Changes the letters A to Z and nothing else, independent of the locale. Bytes of multi-byte
// UTF-8 characters lie outside that range and stay intact.
char fold_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

bool equals_ci(char a, char b) {
  return fold_ascii(a) == fold_ascii(b);
}

// A number part of a run cache key: optional sign, then digits with at most one point and at least one
// digit, optionally an exponent; or inf / infinity / nan in any letter case.
std::optional<double> read_key_number(std::string_view part) {
  // Works on a view without the sign, because std::from_chars rejects a leading plus; the sign is
  // applied again at the end. A second sign, as in "+-5", is not removed and fails below for lack
  // of digits.
  std::string_view body = part;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // The length test has to come before std::equal, which is given no end for the second range and
  // would read past a shorter word.
  auto word = [&](std::string_view w) {
    return body.size() == w.size() && std::equal(body.begin(), body.end(), w.begin(), equals_ci);
  };
  // The words are matched whole, so "info" is not taken for infinity but goes on to the digit
  // check and is refused there.
  if (word("inf") || word("infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word("nan")) return std::numeric_limits<double>::quiet_NaN();

  // Checks the shape of the mantissa before converting: "5.", ".5" and "1.25" pass, a lone "." has
  // no digit and fails, and a second point ends the loop and is refused as a bad exponent mark.
  std::size_t i = 0, digits = 0;
  bool point = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) ++exp_digits;
    // An exponent needs at least one digit and must reach the end of the text, so "1e", "1e+" and
    // "1e5x" are refused.
    if (exp_digits == 0 || i != body.size()) return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the sign of infinity or zero, as a decimal reader gives.
    bool tiny = false;
    // An exponent below zero that is too large in magnitude means underflow.
    auto e = body.find_first_of("eE");
    tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    // Requires the conversion to have used the whole text; a number with something left behind it
    // counts as unreadable.
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The values that rank two signals, compared in the order tp, sl, entry. Keeping them in a struct
// spares parsing the cache key again at each comparison.
struct RankKey {
  double tp;
  double sl;
  int64_t entry;
};

// Starts with kMissingTpSl for both values, so a signal without a key, or with a key that does not
// parse, still gets a rank. Both values are replaced together or not at all, and a missing entry
// time counts as 0.
RankKey rank_key(const SignalRow& s) {
  RankKey k{kMissingTpSl, kMissingTpSl, s.entry_ts.value_or(0)};
  if (s.cache_key) {
    if (auto p = parse_tp_sl(*s.cache_key)) {
      k.tp = p->first;
      k.sl = p->second;
    }
  }
  return k;
}

// The smaller value goes first: (tp 2, sl 1, entry 50) ranks before (2, 3, 10), since sl decides
// before entry is looked at. A NaN is neither less nor greater, so it passes the decision to the
// next value. Equal keys give false both ways, which lets the loops below keep the signal they met
// first.
bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.tp < b.tp) return true;
  if (a.tp > b.tp) return false;
  if (a.sl < b.sl) return true;
  if (a.sl > b.sl) return false;
  return a.entry < b.entry;
}

// Meant for log lines: the names come out in the set's iteration order, which is unspecified.
// json::dump puts the quotes around them and escapes special characters.
std::string quoted_names(const std::unordered_set<std::string>& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += json::dump(json::Value(n));
  }
  out += "]";
  return out;
}

}  // namespace

// ---- shared records -------------------------------------------------------------------------------

std::optional<SignalRow> parse_signal_row(std::string_view raw) {
  // A row that does not parse becomes an empty result, so one bad row is left out by the caller
  // instead of ending the whole scan.
  try {
    return json::from_str<SignalRow>(raw);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

std::vector<std::string> load_mirror_raw_rows(std::string_view table) {
  // Opens a connection for this one read; the refresh uses the other overload with a connection it
  // already holds.
  sqlite::Db db = open_backtest_db();
  return load_mirror_raw_rows(db, table);
}

std::vector<std::string> load_mirror_raw_rows(sqlite::Db& db, std::string_view table) {
  // SQLite cannot bind a table name as a parameter, so it is joined into the text. The name must
  // come from the program's own table look-ups, as it does in the calls here.
  sqlite::Stmt st = db.prepare("SELECT raw FROM " + std::string(table));
  std::vector<std::string> out;
  // A failure while stepping (a lock not obtained, a damaged page) fails the read: callers act on the
  // whole table and must not take a cut-short list for it.
  while (st.step()) {
    // A row whose raw column is not text is skipped, and so is one whose text cannot be read. This
    // differs from a failing step, which lies outside the try block and ends the read.
    if (st.column_type(0) != sqlite::ColumnType::Text) continue;
    try {
      out.push_back(st.get<std::string>(0));
    } catch (const sqlite::SqliteError&) {
      continue;
    }
  }
  return out;
}

// ---- combo orders ---------------------------------------------------------------------------------

std::unordered_set<std::string> collect_followed_combo_strategies(const std::vector<ComboFollow>& combos) {
  // Flattens the strategy lists into one set for fast membership tests in the scan. Names from
  // single-entry lists are included, though such a list cannot be covered by a cluster later.
  std::unordered_set<std::string> out;
  for (const auto& c : combos)
    for (const auto& list : c.strategies)
      for (const auto& name : list) out.insert(name);
  return out;
}

// Splits the key at underscores and counts from the end, so underscores inside the strategy name
// at the front do no harm. In "a_b_c_d_2.5_1.5_x_y" there are 8 parts; index 8-4 gives tp 2.5 and
// index 8-3 gives sl 1.5. Fewer than 8 parts, or a number that does not read, gives no result.
std::optional<std::pair<double, double>> parse_tp_sl(std::string_view cache_key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t p = cache_key.find('_', start);
    // The last part has no underscore after it, so it is added here before leaving the loop. Two
    // underscores in a row produce an empty part, which keeps the positions of the others.
    if (p == std::string_view::npos) {
      parts.push_back(cache_key.substr(start));
      break;
    }
    parts.push_back(cache_key.substr(start, p - start));
    start = p + 1;
  }
  const std::size_t n = parts.size();
  if (n < 8) return std::nullopt;
  auto tp = read_key_number(parts[n - 4]);
  auto sl = read_key_number(parts[n - 3]);
  if (!tp || !sl) return std::nullopt;
  return std::make_pair(*tp, *sl);
}

// Parses both cache keys on each call. Loops that compare many signals keep the RankKey of the
// current best instead.
bool combo_signal_ranks_before(const SignalRow& a, const SignalRow& b) {
  return ranks_before(rank_key(a), rank_key(b));
}

std::vector<ComboCluster> cluster_combo_signals(std::vector<SignalRow> candidates, int64_t window_ms) {
  // An ordered map, so clusters come out by symbol and then direction, whatever order the table
  // returned the rows in.
  std::map<std::pair<std::string, int64_t>, std::vector<SignalRow>> groups;
  for (auto& c : candidates) {
    // Signals without symbol or direction cannot be matched with others and are dropped here.
    if (!c.symbol || !c.direction) continue;
    groups[{*c.symbol, *c.direction}].push_back(std::move(c));
  }
  std::vector<ComboCluster> out;
  for (auto& [key, group] : groups) {
    // Windows are cut from left to right, so the group must be in time order. The sort is stable,
    // so signals with equal times keep their input order.
    std::stable_sort(group.begin(), group.end(), [](const SignalRow& a, const SignalRow& b) {
      return a.entry_ts.value_or(0) < b.entry_ts.value_or(0);
    });
    std::size_t i = 0;
    while (i < group.size()) {
      // The window is fixed by its first signal, does not slide, and includes its end. With a
      // window of 100 and times 0, 60, 100 and 150, the first window takes 0, 60 and 100, and 150
      // starts the next. sat_add is used so that a huge entry time does not overflow.
      const int64_t end = sat_add(group[i].entry_ts.value_or(0), window_ms);
      std::vector<SignalRow> kept;
      std::vector<RankKey> kept_keys;
      // Maps a strategy name to its place in kept and kept_keys, which grow together and must stay
      // index for index in step.
      std::unordered_map<std::string, std::size_t> by_name;
      for (; i < group.size() && group[i].entry_ts.value_or(0) <= end; ++i) {
        const SignalRow& s = group[i];
        // A signal without a name is not kept but still moves i forward; it may also have been the
        // one that set the window's start.
        if (!s.strategy_name) continue;
        auto it = by_name.find(*s.strategy_name);
        if (it == by_name.end()) {
          by_name.emplace(*s.strategy_name, kept.size());
          kept.push_back(s);
          kept_keys.push_back(rank_key(s));
        } else {
          RankKey k = rank_key(s);
          // A strategy counts once per window, and its better ranked signal stays. Replacing in
          // place keeps the indices in by_name valid.
          if (ranks_before(k, kept_keys[it->second])) {
            kept[it->second] = s;
            kept_keys[it->second] = k;
          }
        }
      }
      // A combo needs two different strategies. Since i already stands behind this window, the
      // loop goes on with the next one and cannot repeat.
      if (kept.size() < 2) continue;
      std::sort(kept.begin(), kept.end(), [](const SignalRow& a, const SignalRow& b) {
        // Gives members a fixed order that does not depend on arrival. The names can be
        // dereferenced because nameless signals were left out above; the optional fields compare
        // with an absent value first.
        return std::tie(*a.strategy_name, a.cache_key, a.entry_ts) <
               std::tie(*b.strategy_name, b.cache_key, b.entry_ts);
      });
      out.push_back(ComboCluster{key.first, std::move(kept), key.second});
    }
  }
  return out;
}

bool combo_group_covered(const std::vector<std::string>& list, const std::unordered_set<std::string>& names) {
  // A list of one strategy is no combo. The test also stops an empty list, for which std::all_of
  // would return true.
  if (list.size() <= 1) return false;
  return std::all_of(list.begin(), list.end(), [&](const std::string& n) { return names.count(n) > 0; });
}

// Builds the text stored as the order's strategy name: with the list {a, b} and a display name X
// for a, the label is "X + b". The first list that contains the representative decides, and
// without one its own display name is used.
std::optional<std::string> combo_order_label(const std::vector<ComboFollow>& combos,
                                             const DisplayNames& names, const SignalRow& representative) {
  if (!representative.strategy_name) return std::nullopt;
  const std::string& name = *representative.strategy_name;
  // Returns a reference to the map's value or to its own argument, so it must be given a string
  // that outlives the use, not a temporary.
  auto display = [&](const std::string& n) -> const std::string& {
    auto it = names.find(n);
    return it != names.end() ? it->second : n;
  };
  for (const auto& c : combos) {
    for (const auto& list : c.strategies) {
      if (std::find(list.begin(), list.end(), name) == list.end()) continue;
      std::string label;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) label += " + ";
        label += display(list[i]);
      }
      return label;
    }
  }
  return display(name);
}

// Returns a copy of the first list with more than one strategy that contains the name. The order
// of the follow groups therefore decides when a strategy belongs to several.
std::optional<std::vector<std::string>> find_followed_combo(const std::optional<std::string>& strategy_name,
                                                            const std::vector<ComboFollow>& combos) {
  if (!strategy_name) return std::nullopt;
  for (const auto& c : combos)
    for (const auto& list : c.strategies)
      if (list.size() > 1 && std::find(list.begin(), list.end(), *strategy_name) != list.end()) return list;
  return std::nullopt;
}

void open_combo_orders(std::vector<SignalRow> candidates, const DisplayNames& names,
                       const std::vector<ComboFollow>& combos, std::string_view module, int64_t refresh_time,
                       uint64_t timing_opened, sqlite::Db& paper) {
  // The clusters own copies of their signals and must live through the loop, because the
  // representative below is a pointer into them.
  const std::vector<ComboCluster> clusters = cluster_combo_signals(std::move(candidates), kComboWindowMs);
  uint64_t opened = 0, no_group = 0, no_rep = 0;

  if (!clusters.empty()) {
    // A representative that moves to another run's key must not collide with an order already holding
    // that key and time (the table key): such an update is skipped instead of failing every refresh.
    sqlite::Stmt update = paper.prepare(
        "UPDATE OR IGNORE sim_orders\n"
        "SET cache_key = ?2, strategy_name = ?3, entry_price = ?7,\n"
        "status = 'open', updated_at = ?8\n"
        "WHERE module = ?1 AND source = 'combo' AND status = 'open'\n"
        "AND symbol = ?4 AND direction = ?5 AND entry_ts = ?6");
    sqlite::Stmt insert = paper.prepare(
        "INSERT OR IGNORE INTO sim_orders\n"
        "(module, source, cache_key, strategy_name, symbol, interval, direction,\n"
        "entry_ts, entry_price, status, updated_at)\n"
        "VALUES (?1, 'combo', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'open', ?9)");
    WriteBatch batch(paper);

    for (const ComboCluster& cluster : clusters) {
      std::unordered_set<std::string> member_names;
      for (const auto& m : cluster.members) member_names.insert(*m.strategy_name);

      // Takes the first followed list whose strategies are all in the cluster. The cluster may
      // hold more: names {a, b, c} cover the list {a, b}, and c is then ignored when the
      // representative is chosen.
      const std::vector<std::string>* covered = nullptr;
      for (const auto& c : combos) {
        for (const auto& list : c.strategies) {
          if (combo_group_covered(list, member_names)) {
            covered = &list;
            break;
          }
        }
        if (covered) break;
      }
      if (!covered) {
        ++no_group;
        log::debug(
            kPaperLogTarget,
            fmt::format(
                "paper refresh {}: combo cluster no covered follow-group symbol={} dir={} strategies={}",
                module, cluster.symbol, cluster.direction, quoted_names(member_names)));
        continue;
      }

      const SignalRow* rep = nullptr;
      // Keeps the rank of the best member so far. Members with equal rank leave the earlier one in
      // place, and the sorted cluster makes that choice repeatable.
      RankKey rep_key{};
      for (const auto& m : cluster.members) {
        if (std::find(covered->begin(), covered->end(), *m.strategy_name) == covered->end()) continue;
        RankKey k = rank_key(m);
        if (!rep || ranks_before(k, rep_key)) {
          rep = &m;
          rep_key = k;
        }
      }
      if (!rep) {
        ++no_rep;
        continue;
      }
      // Key and entry time identify the order in the table, so a representative without either
      // cannot be stored.
      if (!rep->cache_key || !rep->entry_ts) continue;

      const std::optional<std::string> label = combo_order_label(combos, names, *rep);
      batch.before_write();
      // Tries first to move an existing open order with the same symbol, direction and entry time
      // to the present representative. This avoids a second order for the cluster when a better
      // ranked run with that entry time has appeared. The update demands status 'open', so a
      // settled order is not opened again by it.
      update.bind_all(module, *rep->cache_key, label, cluster.symbol, cluster.direction, *rep->entry_ts,
                      rep->entry_price, refresh_time);
      const int64_t changed = update.execute();
      batch.after_write();
      // No row changed means there was no open order to update or the update was ignored. The
      // insert then adds the order, or is itself ignored where the table already holds that key
      // and time, for example in a closed order.
      if (changed == 0) {
        batch.before_write();
        insert.bind_all(module, *rep->cache_key, label, rep->symbol, rep->interval, rep->direction,
                        *rep->entry_ts, rep->entry_price, refresh_time);
        insert.execute();
        batch.after_write();
      }
      // Counts clusters that got this far, including those whose order already existed, so on
      // repeated refreshes the figure is not the number of new orders.
      ++opened;
      log::info(
          kPaperLogTarget,
          fmt::format("paper refresh module={}: COMBO open/upsert key={} entry_ts={} strategy={} rep={} "
                      "(tp_sl_min) cluster_symbol={} dir={}",
                      module, *rep->cache_key, *rep->entry_ts, opt_text(label), opt_text(rep->strategy_name),
                      cluster.symbol, cluster.direction));
    }
    batch.commit();
  }

  log::info(kPaperLogTarget,
            fmt::format("paper refresh module={}: timing_opened={} combo_clusters={} combo_opened={} "
                        "combo_no_group={} combo_no_rep={}",
                        module, timing_opened, clusters.size(), opened, no_group, no_rep));
}

ComboLegFinder::ComboLegFinder(sqlite::Db& backtest, std::string_view trades_table)
    : db_(backtest), table_(trades_table) {}

void ComboLegFinder::load_keys() {
  loaded_ = true;
  // The distinct cache keys, one index seek each (the primary key starts with cache_key); texts sort
  // before every blob.
  sqlite::Stmt next = db_.prepare("SELECT cache_key FROM " + table_ +
                                  " WHERE cache_key > ?1 AND cache_key < x'' ORDER BY cache_key LIMIT 1");
  // The key found last, from which the next search goes on. For rows with keys A, A, B the query
  // returns A, then B, then nothing, so duplicate rows cost no extra pass.
  std::string last;
  while (true) {
    next.bind_all(last);
    if (!next.step()) break;
    if (next.column_type(0) != sqlite::ColumnType::Text) {
      next.reset();
      break;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(next.handle(), 0));
    // The text is copied before the reset, because SQLite's pointer ends with it. The length comes
    // from sqlite3_column_bytes, so a zero byte inside the key does not cut it short.
    last.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(next.handle(), 0)));
    next.reset();
    Key k;
    k.key = last;
    k.folded = fold(last);
    // Keeps the symbol from the key so that find can drop other symbols without a query. A key
    // that does not parse keeps no symbol and is passed over there.
    if (auto parsed = parse_cache_key(last)) k.symbol = std::move(parsed->second);
    keys_.push_back(std::move(k));
  }
  // The sort by folded text is what lets keys_of use a binary search. It must be finished before
  // an index is handed out, since by_member_ stores positions in keys_.
  std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.folded < b.folded; });
  leg_stmt_.emplace(db_.prepare("SELECT cache_key, exit_ts, exit_price, pnl_pct, exit_reason\nFROM " +
                                table_ +
                                " WHERE cache_key = ?1\nAND entry_ts BETWEEN ?2 AND ?3 AND direction = ?4"));
}

const std::vector<std::size_t>& ComboLegFinder::keys_of(const std::string& member) {
  // A member's key list is computed once and reused for later orders, as many orders can share the
  // same strategies.
  auto it = by_member_.find(member);
  if (it != by_member_.end()) return it->second;
  // The keys that begin with the member name and "_", ASCII letters in either case (as LIKE matches).
  const std::string prefix = fold(member) + "_";
  std::vector<std::size_t> found;
  // Keys with the same beginning lie next to each other in the sorted list. The search lands on
  // the first candidate, and the loop ends at the first key that no longer has the prefix.
  auto lo = std::lower_bound(keys_.begin(), keys_.end(), prefix,
                             [](const Key& k, const std::string& p) { return k.folded < p; });
  for (auto k = lo; k != keys_.end() && k->folded.compare(0, prefix.size(), prefix) == 0; ++k)
    found.push_back(static_cast<std::size_t>(k - keys_.begin()));
  return by_member_.emplace(member, std::move(found)).first->second;
}

// Returns the member's trades for one symbol and direction that were entered between from and to,
// both ends included. The keys are loaded on the first call, so a run without combo orders does
// not pay for them.
std::vector<ComboLegFinder::Leg> ComboLegFinder::find(const std::string& member, const std::string& symbol,
                                                      int64_t from, int64_t to, int64_t direction) {
  if (!loaded_) load_keys();
  std::vector<Leg> out;
  for (std::size_t index : keys_of(member)) {
    const Key& key = keys_[index];
    // The exact comparison here goes with the letter-blind prefix search before it: strategy names
    // match in either case, symbols do not.
    if (!key.symbol || *key.symbol != symbol) continue;
    sqlite::Stmt& st = *leg_stmt_;
    st.bind_all(key.key, from, to, direction);
    // Resets the shared statement when the block is left, also when step throws. SQLite refuses
    // new bindings on a statement that is still running, so the next key depends on this.
    struct Reset {
      sqlite::Stmt& s;
      ~Reset() { s.reset(); }
    } reset{st};
    while (st.step()) {
      try {
        Leg leg;
        leg.cache_key = st.get<std::string>(0);
        leg.exit_ts = st.get<std::optional<int64_t>>(1);
        leg.exit_price = st.get<std::optional<double>>(2);
        leg.pnl_pct = st.get<std::optional<double>>(3);
        leg.exit_reason = st.get<std::optional<std::string>>(4);
        out.push_back(std::move(leg));
      } catch (const sqlite::SqliteError&) {
        // A trade with a column of an unexpected type is left out alone. A failing step is outside
        // this try block and reaches the caller.
        continue;
      }
    }
  }
  return out;
}

// Has three kinds of result: none when the order belongs to no followed combo or lacks symbol or
// direction; a result without a leg when no member traded in the window; and a leg with or without
// a closing one. Settlement and clean-up both rely on telling these apart.
std::optional<ComboOrderLegs> find_combo_order_legs(const OpenSimOrder& order,
                                                    const std::vector<ComboFollow>& combos,
                                                    ComboLegFinder& legs) {
  std::optional<std::string> name;
  // The raw strategy name is read from the cache key, because the order's strategy_name column
  // holds the joined display label, which would not match a follow list.
  if (auto parsed = parse_cache_key(order.cache_key)) name = std::move(parsed->first);
  const std::optional<std::vector<std::string>> members = find_followed_combo(name, combos);
  if (!members || !order.symbol || !order.direction) return std::nullopt;

  const int64_t to = sat_add(order.entry_ts, kComboWindowMs);
  ComboOrderLegs found;
  for (const std::string& member : *members) {
    for (auto& leg : legs.find(member, *order.symbol, order.entry_ts, to, *order.direction)) {
      found.has_leg = true;
      // A leg closes the order when exit time, price and result are all present and the reason is
      // not "endOfData", which marks a trade still running where the data stops. An absent reason
      // is accepted.
      const bool closes = leg.exit_ts && leg.exit_price && leg.pnl_pct &&
                          (!leg.exit_reason || *leg.exit_reason != "endOfData");
      // The earliest exit among the members wins: exits at 300 and 200 settle the order at 200. On
      // equal times the leg found first stays. The leg may be moved from here because closes has
      // been worked out already.
      if (closes && (!found.closing || *leg.exit_ts < *found.closing->exit_ts))
        found.closing = std::move(leg);
    }
  }
  return found;
}

// Returns false when the order is not tied to a followed combo, and the caller then looks for the
// order's own trade. True means the order was dealt with here, even if it stays open.
bool settle_combo_order(const OpenSimOrder& order, const std::vector<ComboFollow>& combos,
                        ComboLegFinder& legs, sqlite::Stmt& close, WriteBatch& batch, std::string_view module,
                        int64_t refresh_time, SettleCounters& counters) {
  std::optional<ComboOrderLegs> found = find_combo_order_legs(order, combos, legs);
  if (!found) return false;
  const bool has_leg = found->has_leg;
  std::optional<ComboLegFinder::Leg>& best = found->closing;

  if (best) {
    batch.before_write();
    close.bind_all(*best->exit_ts, *best->exit_price, *best->pnl_pct, best->exit_reason, refresh_time,
                   order.id);
    close.execute();
    batch.after_write();
    ++counters.closed;
    log::debug(
        kPaperLogTarget,
        fmt::format("paper refresh {}: close combo (any-leg) key={} entry_ts={} reason={} "
                    "pnl={:.4f}",
                    module, order.cache_key, order.entry_ts, opt_text(best->exit_reason), *best->pnl_pct));
  } else if (has_leg) {
    // The counter goes up for each such order, and the limit holds back just the log lines, so the
    // closing statistics stay complete.
    if (++counters.end_of_data <= SettleCounters::kRecordLimit)
      log::debug(kPaperLogTarget,
                 fmt::format("paper refresh {}: combo still open (legs endOfData) key={} entry_ts={}", module,
                             order.cache_key, order.entry_ts));
  } else {
    if (++counters.no_mirror_trade <= SettleCounters::kRecordLimit)
      log::debug(kPaperLogTarget,
                 fmt::format("paper refresh {}: combo NO mirror trade (orphan suspect) key={} entry_ts={}",
                             module, order.cache_key, order.entry_ts));
  }
  return true;
}

// ---- model import ---------------------------------------------------------------------------------

void import_model_orders(std::string_view module, int64_t refresh_time) {
  sqlite::Db backtest = open_backtest_db();
  sqlite::Db paper = open_paper_db();
  import_model_orders(paper, backtest, module, refresh_time);
}

void import_model_orders(sqlite::Db& paper, sqlite::Db& backtest, std::string_view module,
                         int64_t refresh_time) {
  // The table look-up is dereferenced without a test, so the module must be one that has a
  // portfolio table. The refresh calls ensure_paper_module before it gets here.
  const std::vector<std::string> portfolio =
      load_mirror_raw_rows(backtest, *paper_portfolio_table_for_module(module));
  std::vector<json::Value> rows;
  rows.reserve(portfolio.size());
  for (const auto& text : portfolio) {
    try {
      rows.push_back(json::parse(text));
    } catch (const json::Error&) {
    }
  }
  auto text_member = [](const json::Value& v, const char* key) -> const std::string* {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };

  std::string latest;
  // Finds the greatest run_at by comparing text, which gives the newest run as long as the format
  // sorts in time order.
  for (const auto& r : rows)
    if (const std::string* run = text_member(r, "run_at"); run && *run > latest) latest = *run;

  // Results of the latest run by bar time; rows of earlier runs are left out so that runs do not
  // mix. If a bar occurs twice in that run, the later row replaces the earlier one.
  std::unordered_map<std::string, double> bars;
  for (const auto& r : rows) {
    const std::string* run = text_member(r, "run_at");
    if (!run || *run != latest) continue;
    const std::string* bar = text_member(r, "bar_time");
    // Reached just for JSON objects, since text_member gives no run_at for anything else. That
    // makes the direct find on the row valid.
    auto pnl = r.find("bar_pnl");
    if (!bar || pnl == r.end() || !pnl->is_number()) continue;
    bars[*bar] = pnl->get<double>();
  }

  const std::vector<std::string> signals =
      load_mirror_raw_rows(backtest, *paper_model_table_for_module(module));
  // A model bar is stored as a closed order whose entry and exit time are the same value, ?2. OR
  // IGNORE leaves a row already in the table as it was, so the import can be repeated.
  sqlite::Stmt insert = paper.prepare(
      "INSERT OR IGNORE INTO sim_orders\n"
      "(module, source, cache_key, strategy_name, entry_ts, exit_ts, pnl_pct,\n"
      "exit_reason, status, detail, updated_at)\n"
      "VALUES (?1, 'model', 'model', 'AI策略', ?2, ?2, ?3, 'bar_settled', 'closed', ?4, ?5)");
  WriteBatch batch(paper);
  for (const auto& text : signals) {
    json::Value v;
    try {
      v = json::parse(text);
    } catch (const json::Error&) {
      continue;
    }
    const std::string* bar = text_member(v, "bar_time");
    if (!bar) continue;
    // A signal is stored when its bar has a result in the latest run. One without a result is
    // passed over now and can be picked up by a later refresh.
    auto result = bars.find(*bar);
    if (result == bars.end()) continue;
    const std::optional<int64_t> ts = parse_bar_time_ms(*bar);
    if (!ts) continue;
    json::Value basket = json::Value::object();
    const std::string* long_symbols = text_member(v, "long_symbols");
    const std::string* short_symbols = text_member(v, "short_symbols");
    // Both sides are written in every basket, as empty text when the signal names no symbols, so a
    // reader of detail finds both keys.
    basket["long"] = long_symbols ? *long_symbols : std::string();
    basket["short"] = short_symbols ? *short_symbols : std::string();
    batch.before_write();
    insert.bind_all(module, *ts, result->second, json::dump(basket), refresh_time);
    insert.execute();
    batch.after_write();
  }
  batch.commit();
}

// ---- refresh --------------------------------------------------------------------------------------

namespace {

struct ScanResult {
  uint64_t pool_timing = 0;
  uint64_t pool_combo = 0;
};

ScanResult scan_and_open(sqlite::Db& paper, sqlite::Db& backtest, std::string_view module,
                         const FollowSet& follows, const std::unordered_set<std::string>& combo_strategies,
                         int64_t refresh_time, const rt::Clock& clock) {
  const PaperSignalsTable signals = *paper_signals_table_for_module(module);
  // Signals at or after this time count towards the pool figures. It is in milliseconds like
  // entry_ts, while refresh_time is in seconds.
  const int64_t cutoff = sat_sub(clock.now_ms(), kPoolHorizonMs);

  DisplayNames names;
  std::vector<SignalRow> candidates;
  ScanResult result;
  uint64_t total = 0, parsed = 0, cb_skip = 0, timing_hit = 0, combo_hit = 0, timing_opened = 0;
  // Holds views into follows.timing, which must stay unchanged while the scan runs.
  const std::unordered_set<std::string_view> timing_keys(follows.timing.begin(), follows.timing.end());

  const std::vector<std::string> raws = load_mirror_raw_rows(backtest, signals.table);
  {
    sqlite::Stmt insert = paper.prepare(
        "INSERT OR IGNORE INTO sim_orders\n"
        "(module, source, cache_key, strategy_name, symbol, interval, direction,\n"
        "entry_ts, entry_price, status, updated_at)\n"
        "VALUES (?1, 'timing', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'open', ?9)");
    WriteBatch batch(paper);
    for (const std::string& raw : raws) {
      ++total;
      std::optional<SignalRow> row = parse_signal_row(raw);
      if (!row) continue;
      // Display names are gathered before the follow filter, because a combo label may need the
      // name of a strategy from any row. The first name seen for a strategy is kept.
      if (row->strategy_name && row->strategy_name_zh && !names.count(*row->strategy_name))
        names.emplace(*row->strategy_name, *row->strategy_name_zh);
      if (!row->cache_key || row->cache_key->empty()) continue;
      ++parsed;

      const bool timing = follows.timing_all || timing_keys.count(*row->cache_key) > 0;
      // A signal counts as timing or combo, not both, and timing comes first. With timing_all set,
      // no signal reaches the combo branch.
      const bool combo = !timing && row->strategy_name && combo_strategies.count(*row->strategy_name) > 0;
      if (!timing && !combo) continue;
      if (signals.cb_filter && !cb_symbol_ok(row->symbol)) {
        ++cb_skip;
        continue;
      }
      const bool young = row->entry_ts && *row->entry_ts >= cutoff;
      if (timing) {
        ++timing_hit;
        if (young) ++result.pool_timing;
        // Without an entry time the signal has been counted as a hit but cannot become an order,
        // since the time is part of the order's identity.
        if (!row->entry_ts) continue;
        const std::optional<std::string>& display =
            row->strategy_name_zh ? row->strategy_name_zh : row->strategy_name;
        batch.before_write();
        insert.bind_all(module, *row->cache_key, display, row->symbol, row->interval, row->direction,
                        *row->entry_ts, row->entry_price, refresh_time);
        // execute gives the number of rows changed: 1 for a new order, 0 when the insert was
        // ignored. The sum therefore counts new orders, unlike timing_hit.
        timing_opened += static_cast<uint64_t>(insert.execute());
        batch.after_write();
      } else {
        ++combo_hit;
        if (young) ++result.pool_combo;
        // Combo signals wait until the scan is over, as a cluster can be formed only from the
        // complete set. The row is moved from and must not be used after this.
        candidates.push_back(std::move(*row));
      }
    }
    batch.commit();
  }
  log::info(kPaperLogTarget,
            fmt::format("paper refresh {}: signals scan table={} total={} parsed={} cb_skip={} "
                        "timing_hit={} combo_hit={} pool_timing_24h={} pool_combo_24h={}",
                        module, signals.table, total, parsed, cb_skip, timing_hit, combo_hit,
                        result.pool_timing, result.pool_combo));

  // Called after the block above has ended, so the timing batch is committed and destroyed before
  // the combo step starts its own batch on the same connection.
  open_combo_orders(std::move(candidates), names, follows.combo, module, refresh_time, timing_opened, paper);
  return result;
}

// Column positions follow the SELECT lists in settlement and clean-up: id, cache_key, entry_ts,
// source, symbol, direction. Both queries must keep that order. A row that does not convert is
// skipped.
std::optional<OpenSimOrder> read_open_order(const sqlite::Stmt& st) {
  try {
    OpenSimOrder o;
    o.id = st.get<int64_t>(0);
    o.cache_key = st.get<std::string>(1);
    o.entry_ts = st.get<int64_t>(2);
    o.source = st.get<std::string>(3);
    o.symbol = st.get<std::optional<std::string>>(4);
    o.direction = st.get<std::optional<int64_t>>(5);
    return o;
  } catch (const sqlite::SqliteError&) {
    return std::nullopt;
  }
}

void settle_open_orders(sqlite::Db& paper, sqlite::Db& backtest, std::string_view module,
                        const FollowSet& follows, int64_t refresh_time) {
  const std::string trades_table(*paper_trades_table_for_module(module));

  // The open orders are read completely before the first update, so the loop does not change the
  // table under a running SELECT.
  std::vector<OpenSimOrder> open;
  {
    sqlite::Stmt st = paper.prepare(
        "SELECT id, cache_key, entry_ts, source, symbol, direction FROM sim_orders\n"
        "WHERE module = ?1 AND source IN ('timing', 'combo') AND status = 'open'\n"
        "AND cache_key != ''");
    st.bind_all(module);
    while (st.step())
      if (auto o = read_open_order(st)) open.push_back(std::move(*o));
  }

  SettleCounters counters;
  // A trades query that cannot be prepared (a missing table) leaves every timing order open.
  std::optional<sqlite::Stmt> trade_query;
  try {
    trade_query.emplace(backtest.prepare("SELECT exit_ts, exit_price, pnl_pct, exit_reason\nFROM " +
                                         trades_table + " WHERE cache_key = ?1 AND entry_ts = ?2"));
  } catch (const sqlite::SqliteError&) {
  }
  sqlite::Stmt close = paper.prepare(
      "UPDATE sim_orders SET exit_ts = ?1, exit_price = ?2, pnl_pct = ?3,\n"
      "exit_reason = ?4, status = 'closed', updated_at = ?5\n"
      "WHERE id = ?6");
  ComboLegFinder legs(backtest, trades_table);
  WriteBatch batch(paper);
  ReadBatch reads(backtest);

  for (const OpenSimOrder& order : open) {
    reads.before_read();
    // A combo order that settle_combo_order declines goes on to the code below and is looked up by
    // its own key, like a timing order.
    if (order.source == "combo" &&
        settle_combo_order(order, follows.combo, legs, close, batch, module, refresh_time, counters))
      continue;

    struct Trade {
      std::optional<int64_t> exit_ts;
      std::optional<double> exit_price;
      std::optional<double> pnl_pct;
      std::optional<std::string> exit_reason;
    };
    std::optional<Trade> trade;
    if (trade_query) {
      sqlite::Stmt& q = *trade_query;
      try {
        q.bind_all(order.cache_key, order.entry_ts);
        // Takes the first row for this key and entry time; further rows are not read.
        if (q.step()) {
          Trade t{q.get<std::optional<int64_t>>(0), q.get<std::optional<double>>(1),
                  q.get<std::optional<double>>(2), q.get<std::optional<std::string>>(3)};
          trade = std::move(t);
        }
      } catch (const sqlite::SqliteError&) {
        trade.reset();
      }
      // Runs after success and after a caught failure alike, so the statement can be bound for the
      // next order.
      q.reset();
    }

    // Exit time, price and result must all be there to close an order. A trade lacking one of them
    // is handled like a missing trade: the order stays open and counts under no_mirror_trade.
    if (trade && trade->exit_ts && trade->exit_price && trade->pnl_pct) {
      if (trade->exit_reason && *trade->exit_reason == "endOfData") {
        if (++counters.end_of_data <= SettleCounters::kRecordLimit)
          log::debug(kPaperLogTarget,
                     fmt::format("paper refresh {}: {} still open (endOfData) key={} entry_ts={}", module,
                                 order.source, order.cache_key, order.entry_ts));
        continue;
      }
      batch.before_write();
      close.bind_all(*trade->exit_ts, *trade->exit_price, *trade->pnl_pct, trade->exit_reason, refresh_time,
                     order.id);
      close.execute();
      batch.after_write();
      ++counters.closed;
      log::debug(kPaperLogTarget,
                 fmt::format("paper refresh {}: close {} key={} entry_ts={} reason={} pnl={:.4f}", module,
                             order.source, order.cache_key, order.entry_ts, opt_text(trade->exit_reason),
                             *trade->pnl_pct));
    } else if (++counters.no_mirror_trade <= SettleCounters::kRecordLimit) {
      log::debug(kPaperLogTarget,
                 fmt::format("paper refresh {}: {} NO mirror trade (orphan suspect) key={} entry_ts={}",
                             module, order.source, order.cache_key, order.entry_ts));
    }
  }
  reads.end();
  batch.commit();
  log::info(
      kPaperLogTarget,
      fmt::format("paper refresh {}: close stats open_orders={} closed={} endOfData={} no_mirror_trade={}",
                  module, open.size(), counters.closed, counters.end_of_data, counters.no_mirror_trade));
}

// Logs row counts per source and status as they stand after settlement. It runs before the model
// import, so bars imported in the same refresh are not yet included.
void log_source_status(sqlite::Db& paper, std::string_view module) {
  sqlite::Stmt st = paper.prepare(
      "SELECT source, status, COUNT(*) FROM sim_orders\n"
      "WHERE module = ?1 GROUP BY source, status");
  st.bind_all(module);
  while (st.step()) {
    try {
      auto [source, status, count] = st.row<std::string, std::string, int64_t>();
      log::info(kPaperLogTarget, fmt::format("paper refresh {}: sim_orders source={} status={} count={}",
                                             module, source, status, count));
    } catch (const sqlite::SqliteError&) {
    }
  }
}

}  // namespace

RefreshOutcome refresh_account(std::string_view module, const rt::Clock& clock) {
  ensure_paper_module(module);
  // One connection to each database serves every step of the refresh.
  sqlite::Db paper = open_paper_db();
  const FollowSet follows = load_follow_set(paper, module);
  // Read once, so the rows written during this refresh carry the same updated_at.
  const int64_t refresh_time = clock.now_secs();

  std::size_t combo_groups = 0;
  for (const auto& c : follows.combo) combo_groups += c.strategies.size();
  log::info(kPaperLogTarget,
            fmt::format(
                "paper refresh start module={} follows(timing_all={}, timing={}, combo_groups={}, model={})",
                module, follows.timing_all, follows.timing.size(), combo_groups, follows.model));

  const std::unordered_set<std::string> combo_strategies = collect_followed_combo_strategies(follows.combo);
  sqlite::Db backtest = open_backtest_db();
  RefreshOutcome outcome;
  // The scan is skipped when neither timing nor combo is followed. Settlement below still runs, so
  // orders opened earlier can close after their follow was removed.
  if (follows.timing_all || !follows.timing.empty() || !combo_strategies.empty()) {
    ScanResult scan = scan_and_open(paper, backtest, module, follows, combo_strategies, refresh_time, clock);
    outcome.pool_timing = scan.pool_timing;
    outcome.pool_combo = scan.pool_combo;
  }
  settle_open_orders(paper, backtest, module, follows, refresh_time);
  log_source_status(paper, module);
  if (follows.model) import_model_orders(paper, backtest, module, refresh_time);
  return outcome;
}

// ---- stale position clean-up ----------------------------------------------------------------------

uint64_t cleanup_zombie_positions(std::string_view module, const rt::Clock& clock) {
  ensure_paper_module(module);
  // 172,800,000 ms is 48 hours (48 * 3600 * 1000). With the clock at 1,000,000,000 the cutoff is
  // 827,200,000, and an order entered exactly then is kept, because the query asks for strictly
  // earlier times.
  const int64_t cutoff = sat_sub(clock.now_ms(), 172'800'000);

  sqlite::Db paper = open_paper_db();
  std::vector<OpenSimOrder> candidates;
  {
    sqlite::Stmt st = paper.prepare(
        "SELECT id, cache_key, entry_ts, source, symbol, direction FROM sim_orders\n"
        "WHERE module = ?1 AND source IN ('timing', 'combo') AND status = 'open'\n"
        "AND entry_ts < ?2");
    st.bind_all(module, cutoff);
    // A failure while stepping is an error: the run is not made on part of the candidates.
    while (st.step())
      if (auto o = read_open_order(st)) candidates.push_back(std::move(*o));
  }
  // Returns before the backtest database is opened, so a run with nothing to check needs just the
  // paper database.
  if (candidates.empty()) return 0;

  const std::string trades_table(*paper_trades_table_for_module(module));
  const std::string signals_table(paper_signals_table_for_module(module)->table);
  sqlite::Db backtest = open_backtest_db();
  // A combo order is settled from any followed member's leg within its window, so such a leg keeps it
  // as its own trade keeps a timing order: the settlement's own search decides.
  const FollowSet follows = load_follow_set(paper, module);
  ComboLegFinder legs(backtest, trades_table);

  // A check that fails (a lock not obtained in time, a missing table) is not "no row": the candidate is
  // left for the next run.
  auto has_row = [&](std::optional<sqlite::Stmt>& st, const std::string& table, const std::string& key,
                     auto entry) -> std::optional<bool> {
    try {
      // Prepared on first use and kept in st for later candidates. If preparing fails, st stays
      // empty and the next candidate tries again.
      if (!st)
        st.emplace(
            backtest.prepare("SELECT 1 FROM " + table + " WHERE cache_key = ?1 AND entry_ts = ?2 LIMIT 1"));
      st->bind_all(key, entry);
      const bool found = st->step();
      st->reset();
      return found;
    } catch (const sqlite::SqliteError&) {
      if (st) st->reset();
      return std::nullopt;
    }
  };
  auto has_combo_leg = [&](const OpenSimOrder& order) -> std::optional<bool> {
    // Timing orders get a plain false here, and so does a combo order that is in no followed
    // group. Such an order is then judged by its own trade and signal rows.
    if (order.source != "combo") return false;
    try {
      const std::optional<ComboOrderLegs> found = find_combo_order_legs(order, follows.combo, legs);
      return found && found->has_leg;
    } catch (const sqlite::SqliteError&) {
      return std::nullopt;
    }
  };

  std::optional<sqlite::Stmt> trades_check, signals_check;
  sqlite::Stmt del = paper.prepare("DELETE FROM sim_orders WHERE id = ?1 AND status = 'open'");
  WriteBatch batch(paper);
  ReadBatch reads(backtest);
  uint64_t keep_in_trades = 0, keep_in_signals = 0, deleted = 0;
  for (const OpenSimOrder& c : candidates) {
    if (c.cache_key.empty()) continue;
    reads.before_read();
    auto in_trades = has_row(trades_check, trades_table, c.cache_key, c.entry_ts);
    // An absent answer is not the same as false. Treating it as false would let a failed look-up
    // lead to a deletion.
    if (!in_trades) continue;
    // The search over the combo members is the dearer check, so it runs just when the order has no
    // trade row of its own.
    if (!*in_trades) {
      in_trades = has_combo_leg(c);
      if (!in_trades) continue;
    }
    if (*in_trades) {
      if (++keep_in_trades <= 20)
        log::debug(kPaperLogTarget,
                   fmt::format("timeout cleanup {}: keep key={} entry_ts={} (has trades mirror row)", module,
                               c.cache_key, c.entry_ts));
      continue;
    }
    // Binds the entry time as text, where the trades check binds it as an integer; has_row takes
    // the value by a generic parameter to allow both. An order whose signal is still mirrored
    // stays, since its trade may arrive later.
    auto in_signals = has_row(signals_check, signals_table, c.cache_key, std::to_string(c.entry_ts));
    if (!in_signals) continue;
    if (*in_signals) {
      ++keep_in_signals;
      log::debug(
          kPaperLogTarget,
          fmt::format(
              "timeout cleanup {}: keep key={} entry_ts={} (still in signals mirror, trades not synced)",
              module, c.cache_key, c.entry_ts));
      continue;
    }
    // Only an order that is still open goes: one settled since the candidates were read stays.
    batch.before_write();
    del.bind_all(c.id);
    const int64_t n = del.execute();
    batch.after_write();
    // The row count decides what is counted as deleted, so an order that was closed in the
    // meantime adds nothing.
    if (n > 0) {
      deleted += static_cast<uint64_t>(n);
      log::debug(
          kPaperLogTarget,
          fmt::format(
              "timeout cleanup {}: DELETE zombie key={} entry_ts={} (age > {}h, no trades & no signals "
              "mirror)",
              module, c.cache_key, c.entry_ts, 48));
    }
  }
  reads.end();
  batch.commit();
  log::info(kPaperLogTarget,
            fmt::format("timeout cleanup module={}: stale={} keep_in_trades={} keep_in_signals={} deleted={}",
                        module, candidates.size(), keep_in_trades, keep_in_signals, deleted));
  return deleted;
}

uint64_t purge_timeout_records() {
  sqlite::Db paper = open_paper_db();
  // Has no module condition: it removes rows with this exit reason across the whole table and
  // returns how many there were.
  const int64_t n = paper.execute("DELETE FROM sim_orders WHERE exit_reason = 'timeout'");
  if (n > 0) log::info(kPaperLogTarget, fmt::format("cleaned up {} historic timeout records", n));
  return static_cast<uint64_t>(n);
}

}  // namespace corvane

namespace corvane {

// Always ends in a replay unless an exception other than AppError escapes, so a failed refresh
// still shows an account built from the orders already stored.
PaperAccount refresh_and_replay_account(std::string_view module, const rt::Clock& clock) {
  append_paper_debug_log(fmt::format("=== paper_refresh enter module={} ===", module));
  RefreshOutcome outcome;
  try {
    outcome = refresh_account(module, clock);
  } catch (const AppError& e) {
    append_paper_debug_log(fmt::format("refresh_account ERR: {}", e.message));
    // The scan counts are lost with the failed refresh, so both pools are passed as 0. The error
    // message goes into the account's warnings, where the reader of the account can see it.
    return replay_account(module, 0, 0, {"事实采集失败（已按现有记录重放展示）：" + e.message}, clock);
  }
  append_paper_debug_log(fmt::format("refresh_account OK warnings={} pool_timing={} pool_combo={}",
                                     outcome.warnings.size(), outcome.pool_timing, outcome.pool_combo));
  // The warnings are moved into the replay, so this call must stay after the log line that reads
  // their number.
  return replay_account(module, outcome.pool_timing, outcome.pool_combo, std::move(outcome.warnings), clock);
}

}  // namespace corvane
