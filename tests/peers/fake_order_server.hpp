#pragma once
// A stand-in for an order server on 127.0.0.1 (port chosen by the system), for tests and trial runs.
// Plain JSON over HTTP without authentication:
//
//   GET  /orders             the order list: {"orders": [...], "summary": {...}, "updated_at": "..."}
//   POST /orders/open        opens an order from an OpenOrderRequest body; {"success":true,"id":N}
//   POST /orders/close       closes the order of a CloseOrderRequest body; {"success":true,"id":N}
//   GET  /orders/close_all   ?user=&direction=; {"success":true,"closed":N}
//
// and, for the failure paths of a client, to any method:
//
//   /hops/{n}                redirects to /hops/{n-1}; /hops/0 answers the order list
//   /late                    answers the order list after `late_delay`
//   /stall                   sends a head announcing a body and part of it, then nothing more
//
// With `delay` set, every request (scripted ones too) is answered only after that long: an order
// server that accepts at once and answers late. Many such requests are held at the same time.
//
// Any method and path can be scripted to answer another status and body. Every request is recorded
// with its method, raw target (query as sent), headers and body. Waiting handlers end at once when the
// server stops.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/fake_signal_service.hpp"
#include "support/loopback_http_server.hpp"

namespace corvane::peers {

// An order list in the order servers' wire form: `count` orders generated from `seed` (open ones
// without close_time or prices, some without strategy_description) and their summary.
nlohmann::ordered_json generate_order_list(int count, uint64_t seed = 7);

class FakeOrderServer {
 public:
  struct Options {
    int orders = 20;
    uint64_t seed = 7;
    std::chrono::milliseconds late_delay{2000};
    std::chrono::milliseconds delay{0};  // before every answer
    bool record_requests = true;         // off for long runs (benchmarks, trials)
  };

  FakeOrderServer();
  explicit FakeOrderServer(Options options);
  ~FakeOrderServer();
  FakeOrderServer(const FakeOrderServer&) = delete;
  FakeOrderServer& operator=(const FakeOrderServer&) = delete;

  int port() const { return http_.port(); }
  std::string base_url() const { return http_.base_url(); }
  // base_url() + path_and_query
  std::string url(const std::string& path_and_query) const { return base_url() + path_and_query; }

  // The body that /orders (and the end of /hops, /late) answers.
  void set_order_list(std::string body);
  std::string order_list() const;

  // Scripted replies for a method and decoded path ("POST", "/orders/open"), ahead of the routes.
  void script(const std::string& method, const std::string& path, ScriptedReply reply);
  void clear_scripts();

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  void install_routes();
  void handle(const httplib::Request& req, httplib::Response& res);
  // Waits up to `limit`; false when the server stops first.
  bool wait_for(std::chrono::milliseconds limit);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string order_list_;
  int64_t next_id_ = 1;
  std::vector<std::pair<std::string, ScriptedReply>> scripts_;  // key "METHOD path"
  std::vector<RecordedRequest> requests_;
  support::LoopbackHttpServer http_;  // last: stopped before the state its handlers use goes away
};

}  // namespace corvane::peers
