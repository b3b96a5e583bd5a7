/*
 * Declares the value types of a simulated trading account, the equity calculation over its orders,
 * and the calls that rebuild, store and load it. Orders enter as SimOrder rows and leave as
 * summaries, position lists and equity curves gathered in one PaperAccount, with the simple and
 * compound figures side by side. Load and replay take a clock, so the time source can be replaced
 * by the caller. The json::Record specialisations at the end tie members to JSON keys, so a member
 * added to a record also needs an entry there to become part of the JSON form.
 */
#pragma once
// The paper account of one module: its records and their JSON form, the equity simulation in the simple
// and the compound money mode, the replay that rebuilds the account from all orders, and the stored
// snapshot of the last replay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "services/paper/paper_service.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// ---- records --------------------------------------------------------------------------------------

struct PaperSummary {
  // A default summary has equity 0, not the 10000 a simulation starts from, so the equity fields
  // have to be filled in even for an account without orders. Names ending in _compound hold the
  // compound mode's figure, their partners the simple mode's.
  double equity = 0;
  double equity_compound = 0;
  double realized_pnl = 0;
  double realized_pnl_compound = 0;
  double total_return_pct = 0;
  double total_return_pct_compound = 0;
  int64_t open_count = 0;
  int64_t closed_count = 0;
  int64_t win_count = 0;
  int64_t loss_count = 0;
  int64_t followed_timing = 0;
  // The model is followed or not, hence a flag, while the timing and combo members beside it are
  // counts.
  bool followed_model = false;
  int64_t followed_combo = 0;
  int64_t pool_signals_24h = 0;
  // Compares the doubles exactly, without a tolerance. A summary holding a NaN is therefore
  // unequal even to itself, and so is an account that contains it.
  bool operator==(const PaperSummary&) const = default;
};

// One summary per order source; the member names match the source texts 'timing', 'combo' and
// 'model' that the refresh writes to sim_orders.
struct SummaryByCat {
  PaperSummary timing;
  PaperSummary combo;
  PaperSummary model;
  bool operator==(const SummaryByCat&) const = default;
};

struct PaperPosition {
  int64_t id = 0;
  std::string source;
  std::optional<std::string> strategy_name;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<int64_t> direction;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  double invest = 0;
  std::optional<std::string> detail;
  bool operator==(const PaperPosition&) const = default;
};

// The optional members matter for model rows: import_model_orders stores them as closed without
// symbol, interval, direction or prices, so code reading a closed trade must test these before
// use.
struct PaperClosedTrade {
  int64_t id = 0;
  std::string source;
  std::optional<std::string> strategy_name;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<int64_t> direction;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  std::optional<int64_t> exit_ts;
  std::optional<double> exit_price;
  std::optional<double> pnl_pct;
  double invest = 0;
  std::optional<double> pnl_amount;
  std::optional<std::string> exit_reason;
  std::optional<std::string> detail;
  bool operator==(const PaperClosedTrade&) const = default;
};

struct EquityPoint {
  int64_t ts = 0;
  double equity = 0;
  bool operator==(const EquityPoint&) const = default;
};

// The two money modes of a single source, kept apart because the compound curve cannot be derived
// from the simple one by a fixed factor.
struct EquityCurvesPair {
  std::vector<EquityPoint> simple;
  std::vector<EquityPoint> compound;
  bool operator==(const EquityCurvesPair&) const = default;
};

// Has simple and compound curves of its own next to a pair for each of the three sources.
struct EquityCurves {
  std::vector<EquityPoint> simple;
  std::vector<EquityPoint> compound;
  EquityCurvesPair timing;
  EquityCurvesPair combo;
  EquityCurvesPair model;
  bool operator==(const EquityCurves&) const = default;
};

// The unit that is serialised, stored as a snapshot and compared. It owns its contents by value,
// so a copy duplicates the lists and curves as well.
struct PaperAccount {
  std::string module;
  PaperSummary summary;
  SummaryByCat summaries;
  std::vector<PaperPosition> open;
  std::vector<PaperClosedTrade> closed;
  EquityCurves equity_curves;
  std::vector<std::string> warnings;
  bool operator==(const PaperAccount&) const = default;
};

// Compact JSON text; non-finite floats are written as null.
std::string serialize_paper_account(const PaperAccount& account);
// Strict reading; throws json::Error on the first fault.
PaperAccount deserialize_paper_account(std::string_view text);

// ---- equity simulation ----------------------------------------------------------------------------

inline constexpr double kPaperStartEquity = 10000.0;
// Equal to the starting equity, so in simple mode one position already stakes the full starting
// amount. Two positions open together stake 20000 while the account began with 10000; the stakes
// are not limited by the equity.
inline constexpr double kPaperStake = 10000.0;

// One row of sim_orders as the replay reads it.
struct SimOrder {
  // Besides the id, only source and status are plain members. The others can be absent, so an
  // absent price or exit time stays distinct from a real 0.
  int64_t id = 0;
  std::string source;
  std::optional<std::string> strategy_name;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<int64_t> direction;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  std::optional<int64_t> exit_ts;
  std::optional<double> exit_price;
  std::optional<double> pnl_pct;
  std::optional<std::string> exit_reason;
  std::string status;
  std::optional<std::string> detail;
};

// Scoped enumerators compare in the order they are declared, so Close < ModelBar < Open. Changing
// their order changes the result of any sort that uses the kind to break ties between events of
// the same time.
enum class SimEventKind { Close, ModelBar, Open };

// A fresh result stands at the starting equity of 10000 with no points, no stakes and both counts
// at zero.
struct EquitySimulation {
  std::vector<EquityPoint> points;
  std::unordered_map<int64_t, double> stakes;
  double equity = kPaperStartEquity;
  uint64_t win_count = 0;
  uint64_t loss_count = 0;
};

// Simple mode (compound false): a fixed stake of 10000 per position. Compound mode: positions opened
// at the same millisecond share the current equity, a model bar takes all of it.
EquitySimulation simulate_equity(const std::vector<SimOrder>& orders, bool compound);
// The same over orders held elsewhere.
EquitySimulation simulate_equity(const std::vector<const SimOrder*>& orders, bool compound);

// ---- replay ---------------------------------------------------------------------------------------

// Rebuilds the module's account from all its orders, stores it as the module's snapshot and returns it.
PaperAccount replay_account(std::string_view module, uint64_t pool_timing, uint64_t pool_combo,
                            std::vector<std::string> warnings, const rt::Clock& clock = rt::system_clock());

PaperSummary summarize_source(const std::vector<SimOrder>& orders, const std::vector<PaperPosition>& open,
                              std::string_view source, uint64_t pool);
EquityCurvesPair source_equity_curves(const std::vector<SimOrder>& orders, std::string_view source);

// "%Y-%m-%d %H:%M:%S" read as UTC, in Unix milliseconds; the whole text must match.
std::optional<int64_t> parse_bar_time_ms(std::string_view text);

// ---- snapshots ------------------------------------------------------------------------------------

struct AccountSnapshot {
  // The snapshot time is in seconds, but order times such as entry_ts are handled in milliseconds;
  // comparing the two needs a factor of 1000.
  PaperAccount account;
  int64_t updated_at = 0;  // Unix seconds
};

// The stored account of the module (rebuilt by a replay when it no longer reads), or none.
std::optional<AccountSnapshot> load_account_snapshot(std::string_view module,
                                                     const rt::Clock& clock = rt::system_clock());

}  // namespace corvane

namespace corvane::json {

// The key texts are the stored format. Renaming one makes snapshots written earlier differ from
// what the reader expects, even if the C++ member keeps its name.
template <>
struct Record<PaperSummary> {
  static constexpr std::string_view name = "PaperSummary";
  static const auto& fields() {
    using S = PaperSummary;
    // Built once on the first call, with initialisation that C++ makes thread-safe, and handed out
    // by reference for the rest of the program. followed_combo is the one entry here that carries
    // the defaulted marker.
    static const auto f = std::make_tuple(
        field("equity", &S::equity), field("equity_compound", &S::equity_compound),
        field("realized_pnl", &S::realized_pnl), field("realized_pnl_compound", &S::realized_pnl_compound),
        field("total_return_pct", &S::total_return_pct),
        field("total_return_pct_compound", &S::total_return_pct_compound),
        field("open_count", &S::open_count), field("closed_count", &S::closed_count),
        field("win_count", &S::win_count), field("loss_count", &S::loss_count),
        field("followed_timing", &S::followed_timing), field("followed_model", &S::followed_model),
        field("followed_combo", &S::followed_combo, defaulted),
        field("pool_signals_24h", &S::pool_signals_24h));
    return f;
  }
};

// The specialisations of member types stand before those of the types that contain them. C++
// requires an explicit specialisation to be declared before a use that would instantiate the
// template for the same type.
template <>
struct Record<SummaryByCat> {
  static constexpr std::string_view name = "SummaryByCat";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("timing", &SummaryByCat::timing), field("combo", &SummaryByCat::combo),
                        field("model", &SummaryByCat::model));
    return f;
  }
};

template <>
struct Record<PaperPosition> {
  static constexpr std::string_view name = "PaperPosition";
  static const auto& fields() {
    using P = PaperPosition;
    static const auto f = std::make_tuple(
        field("id", &P::id), field("source", &P::source), field("strategy_name", &P::strategy_name),
        field("symbol", &P::symbol), field("interval", &P::interval), field("direction", &P::direction),
        field("entry_ts", &P::entry_ts), field("entry_price", &P::entry_price), field("invest", &P::invest),
        field("detail", &P::detail));
    return f;
  }
};

// Has the keys of PaperPosition and adds those that describe the exit and its result, so a change
// to a shared key usually belongs in both lists.
template <>
struct Record<PaperClosedTrade> {
  static constexpr std::string_view name = "PaperClosedTrade";
  static const auto& fields() {
    using C = PaperClosedTrade;
    static const auto f = std::make_tuple(
        field("id", &C::id), field("source", &C::source), field("strategy_name", &C::strategy_name),
        field("symbol", &C::symbol), field("interval", &C::interval), field("direction", &C::direction),
        field("entry_ts", &C::entry_ts), field("entry_price", &C::entry_price), field("exit_ts", &C::exit_ts),
        field("exit_price", &C::exit_price), field("pnl_pct", &C::pnl_pct), field("invest", &C::invest),
        field("pnl_amount", &C::pnl_amount), field("exit_reason", &C::exit_reason),
        field("detail", &C::detail));
    return f;
  }
};

template <>
struct Record<EquityPoint> {
  static constexpr std::string_view name = "EquityPoint";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("ts", &EquityPoint::ts), field("equity", &EquityPoint::equity));
    return f;
  }
};

// The same two key names occur directly in EquityCurves too, where they sit one level higher.
template <>
struct Record<EquityCurvesPair> {
  static constexpr std::string_view name = "EquityCurvesPair";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("simple", &EquityCurvesPair::simple),
                                          field("compound", &EquityCurvesPair::compound));
    return f;
  }
};

template <>
struct Record<EquityCurves> {
  static constexpr std::string_view name = "EquityCurves";
  static const auto& fields() {
    using E = EquityCurves;
    static const auto f =
        std::make_tuple(field("simple", &E::simple), field("compound", &E::compound),
                        field("timing", &E::timing), field("combo", &E::combo), field("model", &E::model));
    return f;
  }
};

// Uses the records above for its nested members, so this one entry point covers the whole account
// tree.
template <>
struct Record<PaperAccount> {
  static constexpr std::string_view name = "PaperAccount";
  static const auto& fields() {
    using A = PaperAccount;
    static const auto f = std::make_tuple(
        field("module", &A::module), field("summary", &A::summary), field("summaries", &A::summaries),
        field("open", &A::open), field("closed", &A::closed), field("equity_curves", &A::equity_curves),
        field("warnings", &A::warnings));
    return f;
  }
};

}  // namespace corvane::json
