// The note workspace's hot paths: reading a streamed AI answer (1 MB of server-sent events in 1-byte
// chunks against one chunk: the line reader must stay linear) and expiring recycle-bin entries (5,000
// of 10,000 in one read and one write, against one full delete per entry).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "services/notes/ai_service.hpp"
#include "services/notes/recycle_service.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"

using namespace corvane;

namespace {

std::string sse_body(std::size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i)
    body += "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"第" + std::to_string(i) +
            "段 piece\"}}]}\r\n\r\n";
  return body + "data: [DONE]\n";
}

void read_stream(benchmark::State& state, std::size_t chunk) {
  const std::string body = sse_body(1 << 20);
  for (auto _ : state) {
    SseLineReader reader;
    std::size_t answer = 0;
    const SseLineReader::LineHandler on_line = [&](std::string_view line) {
      if (auto piece = stream_line_content(line)) answer += piece->size();
    };
    for (std::size_t at = 0; at < body.size(); at += chunk)
      reader.feed(std::string_view(body).substr(at, chunk), on_line);
    reader.finish(on_line);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_SseOneChunk(benchmark::State& state) {
  read_stream(state, std::size_t(-1));
}
void BM_SseOneByteChunks(benchmark::State& state) {
  read_stream(state, 1);
}
BENCHMARK(BM_SseOneChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseOneByteChunks)->Unit(benchmark::kMillisecond);

constexpr int kEntries = 10'000;
const UtcTime kNow{1'750'000'000, 0};

// 10,000 entries, every other one 30 days old, the rest 1 day old.
void write_bin() {
  std::vector<RecycleItem> items;
  for (int i = 0; i < kEntries; ++i)
    items.push_back(RecycleItem{"id-" + std::to_string(i), "note", "o", "标题", std::string(100, 'c'), "",
                                "{}", format_rfc3339(UtcTime{kNow.secs - (i % 2 ? 30 : 1) * 86400, 0})});
  write_file(app_data_dir() / "recycle.json", recycle_file_text(items));
}

void BM_ExpireHalfInOnePass(benchmark::State& state) {
  support::ScopedAppData data;
  for (auto _ : state) {
    state.PauseTiming();
    write_bin();
    state.ResumeTiming();
    benchmark::DoNotOptimize(cleanup_expired_items(15, kNow));
  }
  state.counters["expired"] = kEntries / 2;
}

// One full delete (read, parse, write) per expired entry; `range(0)` of them are timed (multiply by
// 5,000 / range(0) to compare with the one-pass run).
void BM_ExpireHalfOneDeleteEach(benchmark::State& state) {
  support::ScopedAppData data;
  const int deletes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    write_bin();
    state.ResumeTiming();
    for (int i = 1; i < 2 * deletes; i += 2) delete_recycle_item("id-" + std::to_string(i));
  }
}

BENCHMARK(BM_ExpireHalfInOnePass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExpireHalfOneDeleteEach)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
