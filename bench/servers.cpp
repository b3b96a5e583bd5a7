// The loopback servers: requests per second of the router's 404 and of the signals route over one
// kept-alive connection, MCP message round trips, and media throughput (whole file, 1 MiB ranges).
// For many connections use wrk against a running server (see the issue note for the figures).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "services/servers/api_server.hpp"
#include "services/servers/media_server.hpp"
#include "support/loopback_http_server.hpp"
#include "support/raw_http_client.hpp"
#include "support/test_support.hpp"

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

void BM_RangeParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_range_header("bytes=100-200, -30, 5000-", 1 << 30));
}
BENCHMARK(BM_RangeParse);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
