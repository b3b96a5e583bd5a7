#pragma once
// The remote signal service's sync routes, as the sync relies on them: GET /api/client/sync/{table}
//   run tables     ?since={created_at}&after_key={cache_key}&limit={n}   rows after (since, after_key)
//   signal tables  ?cursor={opaque}&limit={n}                            404 INVALID_TABLE when not deployed
//   trade tables   ?cursor={opaque}&limit={n}                            the whole table (or a refusal)
//                  ?cache_key={key}&cursor={opaque}&limit={n}            the trades of one run
// Replies are {"rows": [...], "has_more": bool, "next_cursor": text}; refusals are a non-2xx status
// with {"error": CODE}. Every request is recorded, and scripted faults can replace replies.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace corvane::peers {

struct FakeSyncData {
  std::map<std::string, std::vector<nlohmann::json>> run_tables;
  std::map<std::string, std::vector<nlohmann::json>> signal_tables;  // the deployed signal tables
  std::map<std::string, std::vector<nlohmann::json>> trade_tables;
};

struct SyncDataOptions {
  int runs_per_table = 6;
  int trades_per_run = 4;
  int signals_per_table = 5;
  int bars_per_table = 4;
};

// Realistic data from a seed: run keys "{strategy}_{exchange}_{symbol}_{interval}_{tp}_{sl}_{start}_{end}",
// millisecond times, trades of every run, timing signals of some runs, portfolio and model rows.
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

  // Adds the sync route to a server (before it starts).
  void register_routes(httplib::Server& server);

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

  // The received request targets (path with its raw query), in order.
  std::vector<std::string> requests() const;
  std::vector<std::string> requests_matching(const std::string& part) const;
  void clear_requests();

  // Changes the served data under the service's lock.
  template <class F>
  void edit(F&& f) {
    std::lock_guard lk(mu_);
    f(data_);
  }
  FakeSyncData data() const {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  struct ScriptedFault {
    std::string match;
    SyncFault fault;
    int times;
    int skip;
  };
  struct Page {
    nlohmann::json reply;
    int status = 200;
  };
  Page page_for(const std::string& table, const std::map<std::string, std::string>& params);

  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  FakeSyncData data_;
  int page_cap_ = 1000000;
  bool fulltable_supported_ = true;
  int refusal_status_ = 404;
  std::string refusal_code_ = "CACHE_KEY_REQUIRED";
  std::vector<ScriptedFault> faults_;
  std::vector<std::string> requests_;
  bool released_ = false;
  int held_ = 0;
};

}  // namespace corvane::peers
