#pragma once
// The paper refresh: the reader of mirrored rows, the timing orders opened from followed signals, the
// combo orders of followed strategy combinations, the settlement from the trades mirror and the import
// of the model portfolio's settled bars.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "services/paper/paper_account.hpp"
#include "services/paper/paper_service.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

// ---- shared records -------------------------------------------------------------------------------

// One timing signal as the remote service delivered it; every field optional.
struct SignalRow {
  std::optional<std::string> cache_key;
  std::optional<std::string> strategy_name;
  std::optional<std::string> strategy_name_zh;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<int64_t> direction;
  std::optional<int64_t> entry_ts;
  std::optional<double> entry_price;
  bool operator==(const SignalRow&) const = default;
};

// A raw signal text read as a SignalRow; none when it is unreadable.
std::optional<SignalRow> parse_signal_row(std::string_view raw);

// An open order as the settlement reads it.
struct OpenSimOrder {
  int64_t id = 0;
  std::string cache_key;
  int64_t entry_ts = 0;
  std::string source;
  std::optional<std::string> symbol;
  std::optional<int64_t> direction;
};

// Counters of one settlement stage, shared by the timing and the combo rule.
struct SettleCounters {
  static constexpr uint64_t kRecordLimit = 20;  // per-order records of each kept-open kind
  uint64_t closed = 0;
  uint64_t end_of_data = 0;
  uint64_t no_mirror_trade = 0;
};

// The raw JSON texts of all rows of a backtest.db mirror table, in table order. `table` must come from
// the fixed module maps. A failure while stepping through the rows is an error.
std::vector<std::string> load_mirror_raw_rows(std::string_view table);
// The same on an open backtest.db connection.
std::vector<std::string> load_mirror_raw_rows(sqlite::Db& backtest, std::string_view table);

// ---- refresh --------------------------------------------------------------------------------------

inline constexpr int64_t kPoolHorizonMs = 86'400'000;
inline constexpr int64_t kComboWindowMs = 1'800'000;

struct RefreshOutcome {
  std::vector<std::string> warnings;
  uint64_t pool_timing = 0;
  uint64_t pool_combo = 0;
};

// Opens orders for new followed signals, settles open orders from the trades mirror and imports the
// model portfolio's settled bars when the model is followed.
RefreshOutcome refresh_account(std::string_view module, const rt::Clock& clock = rt::system_clock());

// ---- combo orders ---------------------------------------------------------------------------------

inline constexpr double kMissingTpSl = std::numeric_limits<double>::max();

struct ComboCluster {
  std::string symbol;
  std::vector<SignalRow> members;
  int64_t direction = 0;
};

using DisplayNames = std::unordered_map<std::string, std::string>;

std::unordered_set<std::string> collect_followed_combo_strategies(const std::vector<ComboFollow>& combos);
// Take-profit and stop-loss from the 4th and 3rd parts from the end of a run cache key.
std::optional<std::pair<double, double>> parse_tp_sl(std::string_view cache_key);
// Whether signal `a` ranks before signal `b` (smaller take-profit, stop-loss, entry).
bool combo_signal_ranks_before(const SignalRow& a, const SignalRow& b);
std::vector<ComboCluster> cluster_combo_signals(std::vector<SignalRow> candidates, int64_t window_ms);
bool combo_group_covered(const std::vector<std::string>& list, const std::unordered_set<std::string>& names);
std::optional<std::string> combo_order_label(const std::vector<ComboFollow>& combos,
                                             const DisplayNames& names, const SignalRow& representative);
std::optional<std::vector<std::string>> find_followed_combo(const std::optional<std::string>& strategy_name,
                                                            const std::vector<ComboFollow>& combos);

// Opens (or moves) one combo order per cluster of the candidates that covers a followed combination.
void open_combo_orders(std::vector<SignalRow> candidates, const DisplayNames& names,
                       const std::vector<ComboFollow>& combos, std::string_view module, int64_t refresh_time,
                       uint64_t timing_opened, sqlite::Db& paper);

// Looks up the legs of combo orders in a trades table. The cache keys of the table are read once and
// matched against each member name once; a leg is then read through the table's primary key.
class ComboLegFinder {
 public:
  ComboLegFinder(sqlite::Db& backtest, std::string_view trades_table);

  struct Leg {
    std::string cache_key;
    std::optional<int64_t> exit_ts;
    std::optional<double> exit_price;
    std::optional<double> pnl_pct;
    std::optional<std::string> exit_reason;
  };
  // The legs of `member` on `symbol` entering in [from, to] with `direction`.
  std::vector<Leg> find(const std::string& member, const std::string& symbol, int64_t from, int64_t to,
                        int64_t direction);

 private:
  struct Key {
    std::string key;
    std::string folded;  // ASCII letters lower-cased, as LIKE compares them
    std::optional<std::string> symbol;
  };
  void load_keys();
  const std::vector<std::size_t>& keys_of(const std::string& member);

  sqlite::Db& db_;
  std::string table_;
  bool loaded_ = false;
  std::vector<Key> keys_;  // sorted by `folded`
  std::unordered_map<std::string, std::vector<std::size_t>> by_member_;
  std::optional<sqlite::Stmt> leg_stmt_;
};

// What the settlement finds for an open combo order: whether any followed member has a leg (a trade on
// the order's symbol and direction entering within the combo window from its entry), and the leg that
// closes it (the earliest exit among the legs with exit values whose reason is not "endOfData").
struct ComboOrderLegs {
  bool has_leg = false;
  std::optional<ComboLegFinder::Leg> closing;
};
// The legs of the order's followed members; none when the combo rule does not apply to the order (no
// followed combination of two or more names holds its strategy, or it has no symbol or direction), in
// which case it is settled by its own cache key and entry time as a timing order.
std::optional<ComboOrderLegs> find_combo_order_legs(const OpenSimOrder& order,
                                                    const std::vector<ComboFollow>& combos,
                                                    ComboLegFinder& legs);

// Settles one open combo order by its earliest closing leg through `close`, the settlement's prepared
// UPDATE of sim_orders (?1 exit_ts, ?2 exit_price, ?3 pnl_pct, ?4 exit_reason, ?5 updated_at, ?6 id);
// false when the combo rule does not apply.
bool settle_combo_order(const OpenSimOrder& order, const std::vector<ComboFollow>& combos,
                        ComboLegFinder& legs, sqlite::Stmt& close, paper_detail::WriteBatch& batch,
                        std::string_view module, int64_t refresh_time, SettleCounters& counters);

// ---- model import ---------------------------------------------------------------------------------

// Books every settled bar of the latest model portfolio run as one closed model order.
void import_model_orders(std::string_view module, int64_t refresh_time);
// The same on open connections to paper.db and backtest.db.
void import_model_orders(sqlite::Db& paper, sqlite::Db& backtest, std::string_view module,
                         int64_t refresh_time);

}  // namespace corvane

namespace corvane::json {

template <>
struct Record<SignalRow> {
  static constexpr std::string_view name = "SignalRow";
  static const auto& fields() {
    using S = SignalRow;
    static const auto f =
        std::make_tuple(field("cache_key", &S::cache_key), field("strategy_name", &S::strategy_name),
                        field("strategy_name_zh", &S::strategy_name_zh), field("symbol", &S::symbol),
                        field("interval", &S::interval), field("direction", &S::direction),
                        field("entry_ts", &S::entry_ts), field("entry_price", &S::entry_price));
    return f;
  }
};

}  // namespace corvane::json

namespace corvane {

// The front end's refresh: runs the refresh and then the replay of the module, writing the debug log.
// A failed refresh still yields the replayed account, with one warning saying so.
PaperAccount refresh_and_replay_account(std::string_view module, const rt::Clock& clock = rt::system_clock());

}  // namespace corvane
