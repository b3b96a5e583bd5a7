/*
 * Rebuilds a module's paper account from its stored orders and keeps the result as a JSON
 * snapshot. Orders are read in entry order and run through two equity simulations, one simple and
 * one compound; positions, closed trades, summaries and curves are then derived from those runs,
 * for the whole account and again per source. The order of steps matters, because texts are moved
 * out of the orders into the lists, and later steps may use only the fields left behind. A
 * snapshot is served as stored, and a replay happens on that path only when its payload can't be
 * decoded.
 */
#include "services/paper/paper_account.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "services/paper/paper_refresh.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

namespace {

// Column numbers follow the SELECT in replay_account, so the two must change together. An
// SqliteError on any column gives none and drops just that row, while a failing step there aborts
// the replay.
std::optional<SimOrder> read_sim_order(const sqlite::Stmt& st) {
  try {
    SimOrder o;
    o.id = st.get<int64_t>(0);
    o.source = st.get<std::string>(1);
    o.strategy_name = st.get<std::optional<std::string>>(2);
    o.symbol = st.get<std::optional<std::string>>(3);
    o.interval = st.get<std::optional<std::string>>(4);
    o.direction = st.get<std::optional<int64_t>>(5);
    o.entry_ts = st.get<std::optional<int64_t>>(6);
    o.entry_price = st.get<std::optional<double>>(7);
    o.exit_ts = st.get<std::optional<int64_t>>(8);
    o.exit_price = st.get<std::optional<double>>(9);
    o.pnl_pct = st.get<std::optional<double>>(10);
    o.exit_reason = st.get<std::optional<std::string>>(11);
    o.status = st.get<std::string>(12);
    o.detail = st.get<std::optional<std::string>>(13);
    return o;
  } catch (const sqlite::SqliteError&) {
    return std::nullopt;
  }
}

// Returns are fractions despite the `pct` in their names: equity at 1.05 times kPaperStartEquity
// gives 0.05. Win and loss counts come from the simple run; open, closed and follow counts are
// left to the caller.
PaperSummary money_summary(const EquitySimulation& simple, const EquitySimulation& compound) {
  PaperSummary s;
  s.equity = simple.equity;
  s.equity_compound = compound.equity;
  s.realized_pnl = simple.equity - kPaperStartEquity;
  s.realized_pnl_compound = compound.equity - kPaperStartEquity;
  s.total_return_pct = simple.equity / kPaperStartEquity - 1.0;
  s.total_return_pct_compound = compound.equity / kPaperStartEquity - 1.0;
  s.win_count = static_cast<int64_t>(simple.win_count);
  s.loss_count = static_cast<int64_t>(simple.loss_count);
  return s;
}

// The orders of one source and their two simulations, shared by its summary and its curves.
struct SourceRun {
  // Points into the vector given to run_source, which must outlive this run and must not be
  // resized meanwhile.
  std::vector<const SimOrder*> orders;
  EquitySimulation simple;
  EquitySimulation compound;
};

SourceRun run_source(const std::vector<SimOrder>& orders, std::string_view source) {
  SourceRun run;
  for (const SimOrder& o : orders)
    if (o.source == source) run.orders.push_back(&o);
  run.simple = simulate_equity(run.orders, false);
  run.compound = simulate_equity(run.orders, true);
  return run;
}

PaperSummary source_summary(const SourceRun& run, const std::vector<PaperPosition>& open,
                            std::string_view source, uint64_t pool) {
  PaperSummary s = money_summary(run.simple, run.compound);
  // Counted from the position list rather than the orders, so a pending model position, which has
  // no order, is included.
  s.open_count =
      std::count_if(open.begin(), open.end(), [&](const PaperPosition& p) { return p.source == source; });
  s.closed_count = std::count_if(run.orders.begin(), run.orders.end(),
                                 [](const SimOrder* o) { return o->status == "closed"; });
  // Follow counts are filled only in the account-wide summary.
  s.followed_timing = 0;
  s.followed_model = false;
  s.followed_combo = 0;
  s.pool_signals_24h = static_cast<int64_t>(pool);
  return s;
}

EquityCurvesPair source_curves(const SourceRun& run) {
  return EquityCurvesPair{run.simple.points, run.compound.points};
}

// The fields an open position and a closed trade share, its texts moved out of the order; the stake is
// the one of the simple run.
template <class Entry>
Entry take_entry(SimOrder& o, const EquitySimulation& simple) {
  Entry e;
  e.id = o.id;
  e.source = o.source;
  e.strategy_name = std::move(o.strategy_name);
  e.symbol = std::move(o.symbol);
  e.interval = std::move(o.interval);
  e.direction = o.direction;
  e.entry_ts = o.entry_ts;
  e.entry_price = o.entry_price;
  auto it = simple.stakes.find(o.id);
  // An order without a recorded stake in the simple run is shown with the standard one.
  e.invest = it != simple.stakes.end() ? it->second : kPaperStake;
  e.detail = std::move(o.detail);
  return e;
}

// The pending position of the newest model signal bar, when that bar has no
// order yet.
std::optional<PaperPosition> pending_model_position(std::string_view module,
                                                    const std::vector<SimOrder>& orders) {
  // Dereferenced unchecked, so the module must already have passed ensure_paper_module, as it has
  // in replay_account.
  const std::string_view table = *paper_model_table_for_module(module);
  const std::vector<std::string> rows = load_mirror_raw_rows(table);
  std::optional<int64_t> best_ts;
  std::size_t best = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json::Value v;
    try {
      v = json::parse(rows[i]);
    } catch (const json::Error&) {
      continue;
    }
    if (!v.is_object()) continue;
    auto it = v.find("bar_time");
    if (it == v.end() || !it->is_string()) continue;
    std::optional<int64_t> ts = parse_bar_time_ms(it->get_ref<const std::string&>());
    if (!ts) continue;
    // The strict comparison keeps the first row in table order when two rows share the newest bar
    // time.
    if (!best_ts || *ts > *best_ts) {
      best_ts = ts;
      best = i;
    }
  }
  if (!best_ts) return std::nullopt;
  // An order of any status settles the question. `source` and `entry_ts` are still intact here
  // because take_entry copies them instead of moving them.
  for (const SimOrder& o : orders)
    if (o.source == "model" && o.entry_ts == best_ts) return std::nullopt;

  // Parsing can't fail now: this same text was parsed in the loop above, which kept only its
  // index.
  const json::Value row = json::parse(rows[best]);
  json::Value detail = json::Value::object();
  // A missing key becomes null, so `detail` has both sides whatever the row holds.
  auto member = [&](const char* key) {
    auto it = row.find(key);
    return it != row.end() ? *it : json::Value(nullptr);
  };
  detail["long"] = member("long_symbols");
  detail["short"] = member("short_symbols");

  PaperPosition p;
  // No stored order stands behind this position, hence the placeholder id and the standard stake
  // instead of a simulated one.
  p.id = 0;
  p.source = "model";
  p.strategy_name = "AI策略（待回测结算）";
  p.entry_ts = best_ts;
  p.invest = kPaperStake;
  p.detail = json::dump(detail);
  return p;
}

}  // namespace

PaperSummary summarize_source(const std::vector<SimOrder>& orders, const std::vector<PaperPosition>& open,
                              std::string_view source, uint64_t pool) {
  return source_summary(run_source(orders, source), open, source, pool);
}

EquityCurvesPair source_equity_curves(const std::vector<SimOrder>& orders, std::string_view source) {
  return source_curves(run_source(orders, source));
}

PaperAccount replay_account(std::string_view module, uint64_t pool_timing, uint64_t pool_combo,
                            std::vector<std::string> warnings, const rt::Clock& clock) {
  ensure_paper_module(module);
  sqlite::Db db = open_paper_db();
  const FollowSet follows = load_follow_set(db, module);

  // Every order of the module. A failure while stepping is an error: an account
  // built from part of the orders would be stored as if it were the whole.
  std::vector<SimOrder> orders;
  {
    sqlite::Stmt st = db.prepare(
        "SELECT id, source, strategy_name, symbol, interval, "
        "direction, entry_ts, entry_price,\n"
        "exit_ts, exit_price, pnl_pct, exit_reason, status, detail\n"
        "FROM sim_orders WHERE module = ?1 ORDER BY entry_ts");
    st.bind_all(module);
    while (st.step()) {
      if (auto o = read_sim_order(st)) orders.push_back(std::move(*o));
    }
  }

  // Both simulations must run before the lists are built, since take_entry looks up stakes in the
  // simple one.
  EquitySimulation simple = simulate_equity(orders, false);
  EquitySimulation compound = simulate_equity(orders, true);

  PaperAccount account;
  account.module = std::string(module);

  // The texts move from the orders into the lists; the simulations below read only ids, sources,
  // statuses, times and results.
  for (SimOrder& o : orders) {
    if (o.status == "open") account.open.push_back(take_entry<PaperPosition>(o, simple));
  }
  if (follows.model) {
    // Appended after the simulations, so it raises the open counts but leaves equity and curves
    // untouched.
    if (auto pending = pending_model_position(module, orders)) account.open.push_back(std::move(*pending));
  }

  account.closed.reserve(orders.size());
  for (SimOrder& o : orders) {
    // An order has one status, so its texts are moved out at most once across the two loops.
    if (o.status != "closed") continue;
    PaperClosedTrade c = take_entry<PaperClosedTrade>(o, simple);
    c.exit_ts = o.exit_ts;
    c.exit_price = o.exit_price;
    c.pnl_pct = o.pnl_pct;
    // The result is a fraction of the stake: 0.05 on a stake of 1000 books 50. Without a result
    // the amount keeps its default.
    if (o.pnl_pct) c.pnl_amount = c.invest * *o.pnl_pct;
    c.exit_reason = std::move(o.exit_reason);
    account.closed.push_back(std::move(c));
  }
  // Latest exit first, trades without an exit time last. Being stable, the sort leaves ties in
  // entry order.
  std::stable_sort(account.closed.begin(), account.closed.end(),
                   [](const PaperClosedTrade& a, const PaperClosedTrade& b) {
                     if (!a.exit_ts) return false;
                     if (!b.exit_ts) return true;
                     return *a.exit_ts > *b.exit_ts;
                   });

  PaperSummary& s = account.summary;
  s = money_summary(simple, compound);
  s.open_count = static_cast<int64_t>(account.open.size());
  s.closed_count = static_cast<int64_t>(account.closed.size());
  // Following all timing signals counts as one more follow: three single follows plus that switch
  // give 4.
  s.followed_timing = static_cast<int64_t>(follows.timing.size()) + (follows.timing_all ? 1 : 0);
  s.followed_model = follows.model;
  s.followed_combo = static_cast<int64_t>(follows.combo.size());
  s.pool_signals_24h = static_cast<int64_t>(pool_timing + pool_combo);

  // Each source is simulated alone over its own orders and measured against the full starting
  // equity.
  const SourceRun timing = run_source(orders, "timing");
  const SourceRun combo = run_source(orders, "combo");
  const SourceRun model = run_source(orders, "model");
  account.summaries.timing = source_summary(timing, account.open, "timing", pool_timing);
  account.summaries.combo = source_summary(combo, account.open, "combo", pool_combo);
  account.summaries.model = source_summary(model, account.open, "model", 0);

  // The points can be moved now because the summary and the stakes have already been taken from
  // these runs.
  account.equity_curves.simple = std::move(simple.points);
  account.equity_curves.compound = std::move(compound.points);
  account.equity_curves.timing = source_curves(timing);
  account.equity_curves.combo = source_curves(combo);
  account.equity_curves.model = source_curves(model);

  account.warnings = std::move(warnings);

  try {
    // One row per module: a later replay overwrites the earlier payload and time. Warnings are set
    // beforehand so that they are stored too.
    db.execute(
        "INSERT INTO account_snapshots (module, payload, updated_at) "
        "VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT(module) DO UPDATE SET payload = excluded.payload, "
        "updated_at = excluded.updated_at",
        module, serialize_paper_account(account), clock.now_secs());
  } catch (const AppError&) {
    // The account is still the answer; the previous snapshot stays.
  }
  return account;
}

// ---- snapshots ------------------------------------------------------------------------------------

std::optional<AccountSnapshot> load_account_snapshot(std::string_view module, const rt::Clock& clock) {
  ensure_paper_module(module);
  sqlite::Db db = open_paper_db();
  std::string payload;
  int64_t updated_at = 0;
  {
    sqlite::Stmt st = db.prepare("SELECT payload, updated_at FROM account_snapshots WHERE module = ?1");
    st.bind_all(module);
    // A module never replayed yields none; no rebuild is tried.
    if (!st.step()) return std::nullopt;
    payload = st.get<std::string>(0);
    updated_at = st.get<int64_t>(1);
  }
  try {
    return AccountSnapshot{deserialize_paper_account(payload), updated_at};
  } catch (const json::Error& e) {
    log::warn(kPaperLogTarget,
              fmt::format("stale account_snapshot for module {} (rebuilding): {}", module, e.message()));
  }
  try {
    // No refresh runs here, so the rebuilt account reports zero pool signals and no warnings. The
    // replay also overwrites the undecodable row, so the next load can normally read it directly.
    PaperAccount account = replay_account(module, 0, 0, {}, clock);
    return AccountSnapshot{std::move(account), clock.now_secs()};
  } catch (const AppError& e) {
    log::warn(kPaperLogTarget, fmt::format("rebuild stale snapshot for {} failed: {}", module, e.to_text()));
    return std::nullopt;
  }
}

}  // namespace corvane
