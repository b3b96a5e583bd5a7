// Order-list replies read and written in both forms, and fetch_orders end to end against the fake
// order server on loopback (same process, its own server thread, a new client and connection a call).
//
//   read          MB/s   parse_order_response of a reply of N orders
//   read+text     MB/s   the reply read and written in its text form (what fetch_orders hands on)
//   text          MB/s   order_response_to_text
//   value         MB/s   order_response_to_value
//   value+dump    MB/s   order_response_to_value written out as text
//   fetch         p50/p99 microseconds of one fetch_orders call with 100 orders

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "peers/fake_order_server.hpp"
#include "services/orders/order_service.hpp"
#include "utils/json.hpp"

using namespace corvane;

namespace {

std::string reply_text(int orders) {
  return peers::generate_order_list(orders, 11).dump();
}

void BM_Read(benchmark::State& state) {
  const std::string body = reply_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_order_response(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["reply_bytes"] = static_cast<double>(body.size());
}

void BM_ReadAndText(benchmark::State& state) {
  const std::string body = reply_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(order_response_to_text(parse_order_response(body)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_Text(benchmark::State& state) {
  const std::string body = reply_text(static_cast<int>(state.range(0)));
  const OrderResponse r = parse_order_response(body);
  for (auto _ : state) benchmark::DoNotOptimize(order_response_to_text(r));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_Value(benchmark::State& state) {
  const std::string body = reply_text(static_cast<int>(state.range(0)));
  const OrderResponse r = parse_order_response(body);
  for (auto _ : state) benchmark::DoNotOptimize(order_response_to_value(r));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_ValueDump(benchmark::State& state) {
  const std::string body = reply_text(static_cast<int>(state.range(0)));
  const OrderResponse r = parse_order_response(body);
  for (auto _ : state) benchmark::DoNotOptimize(json::dump(order_response_to_value(r)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_FetchOrdersLoopback(benchmark::State& state) {
  peers::FakeOrderServer::Options options;
  options.orders = 100;
  options.record_requests = false;
  peers::FakeOrderServer server(options);
  const std::string url = server.url("/orders");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fetch_orders(url));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}

}  // namespace

BENCHMARK(BM_Read)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndText)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Value)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueDump)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchOrdersLoopback)->Iterations(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
