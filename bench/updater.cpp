// The updater's hot paths, one run each: the signature check of a 100 MB installer (prehashed and
// legacy), a 200 MB download from the fake feed against a plain stream of the same file to
// /dev/null, and a download resumed from 50 %. Reports MB/s and the peak resident memory's growth.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "peers/fake_update_feed.hpp"
#include "support/test_support.hpp"
#include "updater/signature.hpp"
#include "updater/update_flow.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr std::size_t kMB = 1000 * 1000;

// Repeatable pseudo-random bytes from a 64-bit xorshift, one step per byte, keeping the low byte.
// The start value must not be zero, since the shifts and xors would then yield only zeros.
std::string payload(std::size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A high-water mark for the whole process: it never falls when memory is freed, so only the
// difference between two readings tells what a step added.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A throwaway key pair made by the minisign command, which must be on the PATH; a failing command
// aborts the program. The public key and the signatures are handed out as base64 of the whole
// minisign file, comment lines included.
struct Keys {
  support::TempDir dir;
  std::string pub_b64;
  Keys() {
    const std::string d = dir.path().string();
    // -W leaves the secret key without a password, so that sign() can run unattended.
    if (std::system(
            ("minisign -G -W -f -p '" + d + "/k.pub' -s '" + d + "/k.sec' >/dev/null 2>&1").c_str()) != 0)
      std::abort();
    pub_b64 = crypto::base64_encode(read_file(dir.path() / "k.pub"));
  }
  std::string sign(const fs::path& file, bool legacy) const {
    const std::string d = dir.path().string();
    std::string cmd = "minisign -S -s '" + d + "/k.sec' -m '" + file.string() + "' -x '" + file.string() +
                      ".minisig' </dev/null >/dev/null 2>&1";
    // The flag lands after the redirections, but the shell still passes it to minisign as an
    // argument.
    if (legacy) cmd += " -l";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return crypto::base64_encode(read_file(file.string() + ".minisig"));
  }
};

void BM_VerifySignature(benchmark::State& state) {
  const bool legacy = state.range(0) == 1;
  // Key generation, the payload and the signing all happen before the loop, so only the check is
  // timed.
  Keys keys;
  const std::string bytes = payload(100 * kMB);
  const fs::path file = keys.dir.path() / "installer.run";
  write_file(file, bytes);
  const std::string sig = keys.sign(file, legacy);
  for (auto _ : state) verify_update_signature(bytes, sig, keys.pub_b64);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(legacy ? "legacy" : "prehashed");
}
BENCHMARK(BM_VerifySignature)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Feed {
  peers::FakeUpdateFeed feed;
  std::size_t size;
  explicit Feed(std::size_t n) : size(n) { feed.set_installer(payload(n)); }
};

// Built on the first call and then shared, so the 200 MB payload is generated once for all
// download runs.
Feed& feed_200() {
  static Feed f(200 * kMB);
  return f;
}

// 0: plain stream to /dev/null; 1: download_with_resume from empty; 2: resumed from 50 %.
void BM_Download(benchmark::State& state) {
  Feed& f = feed_200();
  support::TempDir dir;
  const fs::path partial = dir.path() / "corvane-update-9.9.9.exe.partial";
  UpdaterEnvironment env;
  const auto client = std::make_shared<const HttpClient>(make_update_client(env));
  rt::RecordingTimers timers;
  // Read after the feed exists, so its payload already counts in the baseline. A run that stays
  // below an earlier peak of the process reports a growth of 0.
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(partial);
    if (state.range(0) == 2) {
      // Half the file, written in pieces so that the set-up does not raise the peak memory.
      FILE* out = std::fopen(partial.c_str(), "wb");
      const std::string piece(1 << 20, '\0');
      // Half of 200,000,000 bytes takes 95 full pieces of 1,048,576 bytes and a last one of
      // 385,280; the min() cuts that last piece so the file ends exactly at the half.
      for (std::size_t done = 0; done < f.size / 2; done += piece.size())
        std::fwrite(piece.data(), 1, std::min(piece.size(), f.size / 2 - done), out);
      std::fclose(out);
    }
    state.ResumeTiming();
    if (state.range(0) == 0) {
      FILE* null = std::fopen("/dev/null", "wb");
      client->stream(HttpRequest::get(f.feed.installer_url()), [&](std::string_view c) {
        return std::fwrite(c.data(), 1, c.size(), null) == c.size();
      });
      std::fclose(null);
    } else {
      std::promise<void> finished;
      download_with_resume(client, f.feed.installer_url(), partial, timers, [&](std::exception_ptr e) {
        if (e)
          finished.set_exception(e);
        else
          finished.set_value();
      });
      // Blocks until the completion callback has run, which keeps `finished` alive for the
      // callback's reference to it, and rethrows a download error here.
      finished.get_future().get();
    }
  }
  // A resumed run is credited with the 100 MB still to fetch, not the half written while the timer
  // was paused.
  const std::size_t moved = state.range(0) == 2 ? f.size / 2 : f.size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * moved));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  state.SetLabel(state.range(0) == 0 ? "plain stream"
                                     : (state.range(0) == 1 ? "download" : "resume from 50%"));
}
// The plain stream is registered both before and after the two downloads, so a drift in speed
// during the program shows up as a gap between its two results.
BENCHMARK(BM_Download)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
