#pragma once
// Paper trading: the paper.db store, the module maps onto the mirror tables of backtest.db, the follow
// preferences, the stale position clean-up and the refresh debug log. The account (records, equity
// simulation, replay, snapshots) lives in paper_account.hpp, the refresh in paper_refresh.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

inline constexpr std::string_view kPaperLogTarget = "app_lib::services::paper_service";

// ---- store ----------------------------------------------------------------------------------------

// paper.db in the app data folder, with its five tables in place.
sqlite::Db open_paper_db();

// INVALID_MODULE unless `module` is one of "coin", "agu", "futures", "bond", "cb".
void ensure_paper_module(std::string_view module);

struct PaperSignalsTable {
  std::string_view table;
  bool cb_filter = false;  // keep only symbols beginning "11" or "12"
};
std::optional<PaperSignalsTable> paper_signals_table_for_module(std::string_view module);
std::optional<std::string_view> paper_model_table_for_module(std::string_view module);
std::optional<std::string_view> paper_trades_table_for_module(std::string_view module);
std::optional<std::string_view> paper_portfolio_table_for_module(std::string_view module);

// ---- follows --------------------------------------------------------------------------------------

struct ComboFollow {
  std::string board;
  std::vector<std::vector<std::string>> strategies;
  bool operator==(const ComboFollow&) const = default;
};

struct FollowSet {
  bool timing_all = false;
  std::vector<std::string> timing;
  bool model = false;
  std::vector<ComboFollow> combo;
  bool operator==(const FollowSet&) const = default;
};

// Stores one follow row; `kind` is "timing" or "model".
void upsert_follow_pref(std::string_view module, std::string_view kind, std::string_view cache_key,
                        bool enabled, const rt::Clock& clock = rt::system_clock());
// What the module follows, from its enabled rows.
FollowSet load_follow_set(std::string_view module);
// The same on an open paper.db connection.
FollowSet load_follow_set(sqlite::Db& paper, std::string_view module);
// Replaces the module's "auto" combo board with `lists` and switches its leaderboard follows off.
void write_auto_combo_follow(std::string_view module, const std::vector<std::vector<std::string>>& lists,
                             const rt::Clock& clock = rt::system_clock());

// ---- stale position clean-up ----------------------------------------------------------------------

// Deletes the module's open timing and combo orders older than 48 hours that neither the trades mirror
// nor the signals mirror knows; returns how many were deleted.
uint64_t cleanup_zombie_positions(std::string_view module, const rt::Clock& clock = rt::system_clock());
// Deletes every order whose exit reason is "timeout"; returns how many went.
uint64_t purge_timeout_records();

// ---- debug log ------------------------------------------------------------------------------------

// Appends "[HH:MM:SS.mmm] message" to paper_refresh_debug.log in the app data folder; never fails.
void append_paper_debug_log(std::string_view message);

// ---- helpers shared by the paper trading files ----------------------------------------------------

namespace paper_detail {

inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// Groups the writes of one stage into transactions so that a stage does not pay one sync per row.
// Writes made before a failure are kept: an unfinished batch is committed, not rolled back, when the
// batch is destroyed, as if every statement had committed by itself.
class WriteBatch {
 public:
  explicit WriteBatch(sqlite::Db& db, std::size_t max_writes = 5000) : db_(db), max_writes_(max_writes) {}
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Call before each write statement; opens a transaction when none is open.
  void before_write();
  // Call after each write statement; commits once the batch is full.
  void after_write();
  // Commits what is open.
  void commit();

 private:
  sqlite::Db& db_;
  std::size_t max_writes_;
  std::size_t pending_ = 0;
  bool open_ = false;
};

// Keeps one read transaction open over a run of lookups, so that a stage takes the shared lock of a
// database once per batch instead of once per statement; the transaction ends after `max_reads`
// lookups, letting writers of that database in between.
class ReadBatch {
 public:
  explicit ReadBatch(sqlite::Db& db, std::size_t max_reads = 2000) : db_(db), max_reads_(max_reads) {}
  ~ReadBatch();
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

  // Call before each lookup (or group of lookups).
  void before_read();
  void end();

 private:
  sqlite::Db& db_;
  std::size_t max_reads_;
  std::size_t reads_ = 0;
};

}  // namespace paper_detail

}  // namespace corvane

namespace corvane::json {

template <>
struct Record<ComboFollow> {
  static constexpr std::string_view name = "ComboFollow";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("board", &ComboFollow::board), field("strategies", &ComboFollow::strategies));
    return f;
  }
};

template <>
struct Record<FollowSet> {
  static constexpr std::string_view name = "FollowSet";
  static const auto& fields() {
    static const auto f =
        std::make_tuple(field("timing_all", &FollowSet::timing_all), field("timing", &FollowSet::timing),
                        field("model", &FollowSet::model), field("combo", &FollowSet::combo));
    return f;
  }
};

}  // namespace corvane::json
