#pragma once
// The remote signal service's sync routes, as the sync relies on them, installed on the fake signal
// service behind its signed-request checks: GET /api/client/sync/{table}
//   run tables     ?since={created_at}&after_key={cache_key}&limit={n}   rows after (since, after_key)
//   signal tables  ?cursor={opaque}&limit={n}                            404 INVALID_TABLE when not deployed
//   trade tables   ?cursor={opaque}&limit={n}                            the whole table (or a refusal)
//                  ?cache_key={key}&cursor={opaque}&limit={n}            the trades of one run
// Replies are {"has_more": bool, "next_cursor": text, "rows": [...]} (run pages without next_cursor);
// refusals are a non-2xx status with {"error": CODE}. Scripted faults can replace replies. The
// requests are recorded by the signal service (FakeSignalService::targets_matching).
//
//   FakeSyncService sync(generate_sync_data(7));
//   FakeSignalService service({sync.installer()});

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/fake_signal_service.hpp"

namespace corvane::peers {

struct FakeSyncData {
  std::map<std::string, std::vector<nlohmann::json>> run_tables;
  std::map<std::string, std::vector<nlohmann::json>> signal_tables;  // the deployed signal tables
  std::map<std::string, std::vector<nlohmann::json>> trade_tables;
};

struct SyncDataOptions {
  int runs_per_table = 6;
  int trades_per_run = 4;
  // Timing signals per table: the newest of each of the first runs, then the next of each, and so on.
  int signals_per_table = 5;
  // Daily bars of each portfolio backtest run, and model signals per table (those of the newest run's
  // bars).
  int bars_per_table = 4;
  int families = 4;        // how many of coin, stock, future, bond get rows (the others stay empty)
  int portfolio_runs = 3;  // portfolio backtest runs per table (none without bars), a day apart
  // The service's present (Unix seconds): the runs end minutes before it, their trades and signals lie
  // before it, the newest portfolio bars are a day or two old. The program passes the current time;
  // tests keep this fixed one.
  int64_t now_secs = 1'700'086'400;
};

// Realistic data from a seed and the service's present (`now_secs`), in the shapes the program reads:
// - runs with keys "{strategy}_{exchange}_{symbol}_{interval}_{tp}_{sl}_{start}_{end}" and millisecond
//   times: of every five runs two are "macd_cross", two "rsi_revert" and one another strategy; their
//   figures (wins, take-profit and stop-loss hits, return, drawdown, streaks, holding time) are those
//   of their trades;
// - the trades of every run, at the moves of its symbol's market that every strategy of the symbol
//   meets (so runs of different strategies resonate within minutes), mostly in the move's direction:
//   direction -1 long, 1 short; `pnl_pct` the result with the direction applied, the exit price
//   entry × (1 + pnl) for a long and entry × (1 − pnl) for a short; exit reason "tp" (at the run's
//   take-profit, a gain), "sl" (at its stop-loss, a loss), "signal" (a reverse signal, either way) or
//   "endOfData" (still open when the run's data ended, valued at its last bar);
// - timing signals of some runs with strategy names (also in Chinese), exchange, interval, direction,
//   entry time and price, a status and `updated_at` seconds: "closed" ones at a trade's
//   (cache_key, entry_ts), "open" ones at a trade still open at the end of the data, "pending" and
//   "expired" ones without a trade;
// - portfolio rows of several runs ("YYYY-MM-DD HH:MM:SS" `run_at` texts): the newest run's bar times
//   read "YYYY-MM-DD 00:00:00", the older runs' in the other forms a bar time may take
//   ("…T00:00:00", "…t00:00:00", "… 00:00:00.500", "…T00:00:00.250000"); baskets as lists or as
//   comma-joined texts;
// - model signals for the newest portfolio run's bars, baskets alternately as lists and as texts.
FakeSyncData generate_sync_data(uint64_t seed, const SyncDataOptions& options = {});

// A scripted reply for requests whose target (path and raw query) contains `match`.
struct SyncFault {
  enum Kind {
    Status,        // `status` with {"error": error_code} (no body member when error_code is empty)
    BadJson,       // 200 with a body that is not JSON
    MissingRows,   // 200 {"has_more": false}
    RepeatCursor,  // the normal page, but has_more true and next_cursor = `cursor`
    Hold,          // waits until release_held() (at most 10 s), then the normal page
    Slow,          // waits `delay_ms`, then the normal page
    Reset,         // announces a body and closes the connection without sending it
  };
  Kind kind = Status;
  int status = 500;
  std::string error_code;
  std::string cursor;
  int delay_ms = 0;
};

class FakeSyncService {
 public:
  explicit FakeSyncService(FakeSyncData data = {});
  ~FakeSyncService();
  FakeSyncService(const FakeSyncService&) = delete;
  FakeSyncService& operator=(const FakeSyncService&) = delete;

  // Adds the sync route, as a signed route, to a fake signal service. This object must outlive it.
  FakeSignalService::RouteInstaller installer();

  // Rows per page: the smaller of the request's limit and this cap.
  void set_page_cap(int cap);
  // Full-table trade requests are refused with `status` {"error": code} when unsupported.
  void set_fulltable_supported(bool supported, int status = 404, std::string code = "CACHE_KEY_REQUIRED");

  // `times` replies from the (skip+1)-th matching request on are replaced by `fault`.
  void add_fault(std::string match, SyncFault fault, int times = 1, int skip = 0);
  void clear_faults();
  void release_held();
  // Number of requests currently held by a Hold fault.
  int held_count() const;

  // Changes the served data under the service's lock.
  template <class F>
  void edit(F&& f) {
    std::lock_guard lk(mu_);
    drop_indexes();
    f(data_);
  }
  FakeSyncData data() const {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  struct TableIndex;
  struct ScriptedFault {
    std::string match;
    SyncFault fault;
    int times;
    int skip;
  };
  struct Page {
    int status = 200;
    std::string error_code;
    std::vector<const std::string*> rows;  // the rows' JSON texts
    bool has_more = false;
    std::optional<std::string> next_cursor;
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  Page page_for(const std::string& table, const std::map<std::string, std::string>& params);
  static std::string page_text(const Page& page);
  TableIndex& index_of(const std::string& table, const std::vector<nlohmann::json>& rows);
  void drop_indexes();

  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  FakeSyncData data_;
  // Serving order, lookup and row texts of each table, built on first use and dropped by edit().
  std::map<std::string, std::unique_ptr<TableIndex>> indexes_;
  int page_cap_ = 1000000;
  bool fulltable_supported_ = true;
  int refusal_status_ = 404;
  std::string refusal_code_ = "CACHE_KEY_REQUIRED";
  std::vector<ScriptedFault> faults_;
  bool released_ = false;
  int held_ = 0;
};

}  // namespace corvane::peers
