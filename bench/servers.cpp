// The loopback servers: requests per second of the router's 404 and of the signals route over one
// kept-alive connection, MCP message round trips, and media throughput (whole file, 1 MiB ranges).
//
// For many connections, `bench_servers --serve` starts both servers on a private app data folder (a
// small mirror, a 2 GiB sparse video, the coin order server URL pointing at a stalled fake order
// server), prints "api_port=N media_port=M" and serves until its standard input closes; drive it with
// wrk, e.g.
//   wrk -t4 -c64 -d20s http://127.0.0.1:N/nothing
//   wrk -t4 -c64 -d20s http://127.0.0.1:N/api/trade/coin/signals
//   wrk -t4 -c16 -d20s -s bench/servers_ranges.lua http://127.0.0.1:M/media/media/big.mp4
// CORVANE_BENCH_IO_THREADS sets the servers' I/O threads (default: the servers' own choice).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "peers/fake_order_server.hpp"
#include "services/servers/api_server.hpp"
#include "services/servers/media_server.hpp"
#include "services/settings/settings.hpp"
#include "services/sync/backtest_db.hpp"
#include "support/loopback_clients.hpp"
#include "support/loopback_http_server.hpp"
#include "support/raw_http_client.hpp"
#include "support/test_support.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct ApiFixture {
  support::ScopedAppData data;
  uint16_t port = static_cast<uint16_t>(support::unused_loopback_port());
  ApiServerHandle handle = std::get<ApiServerHandle>(start_api_server(port, {"127.0.0.1", 4}));
  ~ApiFixture() { handle->signal(); }
};

void round_trips(benchmark::State& state, const std::string& request_text, uint16_t port) {
  testing::RawConnection c(port);
  for (auto _ : state) {
    c.send(request_text);
    auto r = c.read_response();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Api404(benchmark::State& state) {
  ApiFixture f;
  round_trips(state, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n\r\n",
              f.port);
}
BENCHMARK(BM_Api404)->UseRealTime();

void BM_ApiSignalsEmptyMirror(benchmark::State& state) {
  ApiFixture f;
  round_trips(
      state, "GET /api/trade/coin/signals HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n\r\n",
      f.port);
}
BENCHMARK(BM_ApiSignalsEmptyMirror)->UseRealTime();

void BM_McpToolsList(benchmark::State& state) {
  ApiFixture f;
  const std::string body = R"({"jsonrpc":"2.0","method":"tools/list","id":1})";
  round_trips(state,
              "POST /mcp/message?session=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body,
              f.port);
}
BENCHMARK(BM_McpToolsList)->UseRealTime();

struct MediaFixture {
  support::TempDir dir;
  uint16_t port = 0;
  MediaServerHandle handle;
  uint64_t size;
  explicit MediaFixture(uint64_t bytes) : size(bytes) {
    fs::create_directories(dir.path() / "media");
    // Sparse: no disk space is used, the reads measure the server.
    int fd = ::open((dir.path() / "media/big.mp4").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    (void)::ftruncate(fd, static_cast<off_t>(bytes));
    ::close(fd);
    MediaServerOptions options;
    options.root = MediaRoot{[d = dir.path()] { return d; }};
    auto started = std::get<MediaServerStarted>(start_media_server(options));
    port = started.port;
    handle = started.handle;
  }
  ~MediaFixture() { handle->signal(); }
};

void BM_MediaWholeFile(benchmark::State& state) {
  MediaFixture f(256ull << 20);
  for (auto _ : state) {
    auto r = testing::request(f.port, "GET", "/media/media/big.mp4");
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_MediaWholeFile)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MediaRandomRanges(benchmark::State& state) {
  MediaFixture f(2ull << 30);
  std::mt19937_64 rng(7);
  testing::RawConnection c(f.port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
  for (auto _ : state) {
    const uint64_t start = rng() % (f.size - (1 << 20));
    c.send("GET /media/media/big.mp4 HTTP/1.1\r\n" + host + "Range: bytes=" + std::to_string(start) + "-" +
           std::to_string(start + (1 << 20) - 1) + "\r\n\r\n");
    auto r = c.read_response();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (1 << 20)));
}
BENCHMARK(BM_MediaRandomRanges)->UseRealTime();

// 1-byte ranges of a note picture, one request per connection as the page's loads are, while 0 or 32
// orders requests of the local API wait for an order server that answers late; p50 and p99 latency.
void BM_MediaPictureBesideStalledOrders(benchmark::State& state) {
  const int stalled = static_cast<int>(state.range(0));
  MediaFixture media(4096);
  support::ScopedAppData data;
  std::optional<peers::FakeOrderServer> orders;
  orders.emplace(
      peers::FakeOrderServer::Options{.delay = std::chrono::seconds(120), .record_requests = false});
  Settings settings = load_settings();
  settings.coin_settings.order_server_url = orders->url("/orders");
  store_settings(settings);
  const auto api_port = static_cast<uint16_t>(support::unused_loopback_port());
  auto handle = std::get<ApiServerHandle>(start_api_server(api_port, {"127.0.0.1", 4}));
  std::vector<std::thread> waiting;
  for (int i = 0; i < stalled; ++i)
    waiting.emplace_back([api_port] { testing::request(api_port, "GET", "/api/trade/coin/orders"); });
  // The orders requests have reached the order server before the first measurement.
  if (stalled > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = testing::request(media.port, "GET", "/media/media/big.mp4", {"Range: bytes=0-0"});
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 206) state.SkipWithError("the range was not served");
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
  handle->signal();
  orders.reset();  // ends the held answers at once
  for (auto& t : waiting) t.join();
}
BENCHMARK(BM_MediaPictureBesideStalledOrders)->Arg(0)->Arg(32)->Iterations(200)->UseRealTime();

// Fresh requests (a signals request, a 1-byte media range, an MCP tools/list, each on a connection of
// its own) while other clients hold connections from a process of their own: none (0), 1,100 that sent
// one byte on each server (1), 200 that drip a request head on each server (2), or 256 that asked for
// orders from a stalled order server and left after a second (3). p50/p99 of each kind, and the CPU
// seconds the servers' process used per second of the run.
void BM_FreshRequestsBesideHostileClients(benchmark::State& state) {
  raise_descriptor_limit();
  const int kind = static_cast<int>(state.range(0));
  MediaFixture media(4096);
  support::ScopedAppData data;
  peers::FakeOrderServer orders(
      peers::FakeOrderServer::Options{.delay = std::chrono::seconds(120), .record_requests = false});
  Settings settings = load_settings();
  settings.coin_settings.order_server_url = orders.url("/orders");
  store_settings(settings);
  const auto api_port = static_cast<uint16_t>(support::unused_loopback_port());
  auto handle = std::get<ApiServerHandle>(start_api_server(api_port));
  std::vector<std::unique_ptr<support::LoopbackClients>> clients;
  auto hold = [&](uint16_t port, int count, const char* mode, const char* path) {
    clients.push_back(std::make_unique<support::LoopbackClients>(
        CORVANE_LOOPBACK_CLIENTS, support::LoopbackClients::Options{port, count, mode, path, 1000}));
  };
  if (kind == 1) hold(api_port, 1100, "idle", "/"), hold(media.port, 1100, "idle", "/");
  if (kind == 2) hold(api_port, 200, "drip", "/"), hold(media.port, 200, "drip", "/");
  if (kind == 3) hold(api_port, 256, "leave", "/api/trade/coin/orders");
  // Measured once the held connections have waited a moment (in the first quarter of a second after a
  // flood that fills a server, a newcomer is turned away with 503; counted below).
  if (kind != 0) std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string mcp = R"({"jsonrpc":"2.0","method":"tools/list","id":1})";
  std::vector<double> signals_us, media_us, mcp_us;
  auto timed = [](std::vector<double>& into, auto&& send) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = send();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return r.status;
  };
  const double cpu0 = support::process_cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  int refused = 0;
  for (auto _ : state) {
    const int a =
        timed(signals_us, [&] { return testing::request(api_port, "GET", "/api/trade/coin/signals"); });
    const int b = timed(media_us, [&] {
      return testing::request(media.port, "GET", "/media/media/big.mp4", {"Range: bytes=0-0"});
    });
    const int c = timed(mcp_us, [&] {
      return testing::request(api_port, "POST", "/mcp/message", {"Content-Type: application/json"}, mcp);
    });
    refused += (a == 503) + (b == 503) + (c == 503);
    if ((a != 200 && a != 503) || (b != 206 && b != 503) || (c != 200 && c != 503))
      state.SkipWithError("a request was not answered as it should be");
  }
  state.counters["refused"] = refused;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  state.counters["cpu_per_s"] = (support::process_cpu_seconds() - cpu0) / wall;
  auto percentiles = [&](const char* name, std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
    state.counters[std::string(name) + "_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  percentiles("signals", signals_us);
  percentiles("media", media_us);
  percentiles("mcp", mcp_us);
  clients.clear();
  handle->signal();
}
BENCHMARK(BM_FreshRequestsBesideHostileClients)->DenseRange(0, 3)->Iterations(200)->UseRealTime();

// CPU of the servers' process while 1,100 connections on each server wait and nothing else happens.
void BM_IdleConnectionsCpu(benchmark::State& state) {
  raise_descriptor_limit();
  MediaFixture media(4096);
  support::ScopedAppData data;
  const auto api_port = static_cast<uint16_t>(support::unused_loopback_port());
  auto handle = std::get<ApiServerHandle>(start_api_server(api_port));
  support::LoopbackClients on_api(CORVANE_LOOPBACK_CLIENTS, {api_port, 1100, "idle", "/", 1000});
  support::LoopbackClients on_media(CORVANE_LOOPBACK_CLIENTS, {media.port, 1100, "idle", "/", 1000});
  for (auto _ : state) {
    const double cpu0 = support::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["cpu_s_in_5s"] = support::process_cpu_seconds() - cpu0;
  }
  handle->signal();
}
BENCHMARK(BM_IdleConnectionsCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_RangeParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_range_header("bytes=100-200, -30, 5000-", 1 << 30));
}
BENCHMARK(BM_RangeParse);

void make_sparse(const fs::path& file, uint64_t bytes) {
  fs::create_directories(file.parent_path());
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  (void)::ftruncate(fd, static_cast<off_t>(bytes));
  ::close(fd);
}

int serve() {
  support::ScopedAppData data;
  unsigned threads = 0;
  if (const char* t = std::getenv("CORVANE_BENCH_IO_THREADS")) threads = static_cast<unsigned>(std::atoi(t));
  {
    sqlite::Db db = open_backtest_db();
    db.exec("BEGIN");
    for (int i = 0; i < 30; ++i) {
      const std::string key =
          "2024-05-" + std::to_string(10 + i % 20) + " 0" + std::to_string(i % 10) + ":00:00";
      db.execute(
          "INSERT OR REPLACE INTO model_signals_crypto VALUES (?1, ?2)", key,
          R"({"bar_time":")" + key + R"(","long_symbols":["BTCUSDT","ETHUSDT"],"short_symbols":"SOLUSDT"})");
    }
    for (int i = 0; i < 10; ++i)
      db.execute("INSERT OR REPLACE INTO portfolio_backtest_crypto VALUES (?1, ?2, ?3)",
                 "b" + std::to_string(i), "r",
                 R"({"run_at":"r","bar_time":"b)" + std::to_string(i) + R"(","bar_pnl":0.5,"equity":1.5})");
    db.exec("COMMIT");
  }
  peers::FakeOrderServer orders(peers::FakeOrderServer::Options{.record_requests = false});
  Settings settings = load_settings();
  settings.coin_settings.order_server_url = orders.url("/stall");
  store_settings(settings);
  make_sparse(data.app_dir() / "media/big.mp4", 2ull << 30);

  const auto api_port = static_cast<uint16_t>(support::unused_loopback_port());
  auto api = start_api_server(api_port, {"127.0.0.1", threads});
  if (auto* error = std::get_if<std::string>(&api)) {
    std::cerr << *error << "\n";
    return 1;
  }
  MediaServerOptions media_options;
  media_options.threads = threads;
  media_options.root = MediaRoot{[d = data.app_dir()] { return d; }};
  auto media = start_media_server(media_options);
  if (auto* error = std::get_if<std::string>(&media)) {
    std::cerr << *error << "\n";
    return 1;
  }
  std::cout << "api_port=" << api_port << " media_port=" << std::get<MediaServerStarted>(media).port
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  std::get<ApiServerHandle>(api)->signal();
  std::get<MediaServerStarted>(media).handle->signal();
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  corvane::rt::tune_allocator();  // as the program does
  if (argc > 1 && std::string_view(argv[1]) == "--serve") {
    const int code = corvane::serve();
    // As the program ends: the servers' threads end with the process, nothing is torn down under
    // requests still in progress.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
