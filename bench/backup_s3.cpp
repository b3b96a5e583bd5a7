// Backups to and restores from an S3-compatible store (s3rver from tests/peers/s3, on 127.0.0.1) of an
// app data folder that holds one incompressible file of 50 MB (and, with CORVANE_BENCH_LARGE=1, one of
// 500 MB): the whole backup and restore with the peak resident memory of each, and the upload and
// download of a file of that size beside curl moving the same file with the same signed headers.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peers/s3rver.hpp"
#include "services/backup/backup_archive.hpp"
#include "services/backup/backup_config.hpp"
#include "services/backup/s3_backup.hpp"
#include "services/backup/s3_client.hpp"
#include "services/backup/s3_store.hpp"
#include "support/backup_bench.hpp"
#include "utils/crypto.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr const char* kBucket = "corvane-bench";
constexpr const char* kPassword = "bench password";

bench::BackupBenchEnv& env() {
  static bench::BackupBenchEnv e("corvane-bench-backup-s3");
  return e;
}

peers::S3rver* store() {
  static std::unique_ptr<peers::S3rver> peer = [] {
    env();  // its folder lives in the benchmark's temp folder
    return peers::S3rver::start(kBucket);
  }();
  return peer.get();
}

int prepared_mb = 0;

// The app data folder with one incompressible file of `mb` MB and the S3 settings of the store.
bool prepare(benchmark::State& state, int mb) {
  if (!store()) {
    state.SkipWithError("s3rver is not installed (scripts/setup)");
    return false;
  }
  if (prepared_mb == mb) return true;
  fs::path app = app_data_dir();
  fs::remove_all(app);
  fs::create_directories(app);
  std::mt19937_64 rng(7);
  write_file(app / "market.bin", bench::random_bytes_of(static_cast<std::size_t>(mb) << 20, rng));
  write_file(app / "notes.txt", "notes");
  BackupConfig c;
  c.s3.enabled = true;
  c.s3.endpoint = store()->url();
  c.s3.bucket = kBucket;
  c.s3.access_key = "S3RVER";
  c.s3.secret_key = "S3RVER";
  save_backup_config(c);
  prepared_mb = mb;
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// curl with the headers our client signs for the same request; `io` is "-T file" or "-o file".
double curl_seconds(const std::string& method, const std::string& key, const std::string& payload_sha256,
                    const std::string& io) {
  const S3BackupConfig s3 = load_backup_config().s3;
  const S3Client::Target target = S3Client(s3).target_of(key);
  const std::string path = target.url.substr(target.url.find('/', target.url.find("://") + 3));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char amz_date[20];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  SigV4Request sig{
      method,
      path,
      {},
      {{"host", target.host}, {"x-amz-date", amz_date}, {"x-amz-content-sha256", payload_sha256}},
      payload_sha256};
  const SigV4Signature s = sign_s3_request(sig, s3.access_key, s3.secret_key, s3.region, amz_date);
  std::string cmd = "curl -sS -f --noproxy '*' -H 'Expect:' -H " +
                    quoted(std::string("x-amz-date: ") + amz_date) + " -H " +
                    quoted("x-amz-content-sha256: " + payload_sha256) + " -H " +
                    quoted("Authorization: " + s.authorization) + " " + io + " " + quoted(target.url);
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("curl failed: " + cmd);
  return seconds_since(t0);
}

void BM_S3Backup(benchmark::State& state) {
  const int mb = static_cast<int>(state.range(0));
  if (!prepare(state, mb)) return;
  double rss = 0;
  uint64_t size = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    BackupEntry e = run_s3_backup(kPassword);
    rss = std::max(rss, bench::peak_rss_mb());
    size = e.file_size;
  }
  state.counters["backup_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_rss_MB"] = rss;
}

void BM_S3Restore(benchmark::State& state) {
  const int mb = static_cast<int>(state.range(0));
  if (!prepare(state, mb)) return;
  const BackupEntry e = run_s3_backup(kPassword);
  double rss = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    restore_s3_backup(e.filename, kPassword);
    rss = std::max(rss, bench::peak_rss_mb());
  }
  state.counters["backup_MB"] = static_cast<double>(e.file_size) / 1e6;
  state.counters["peak_rss_MB"] = rss;
}

// The upload and the download of a file of the backup's kind (incompressible) by our client and by curl,
// taking turns twice; the faster of the two times of each counts (the machine may be shared).
void BM_S3TransferVsCurl(benchmark::State& state) {
  const int mb = static_cast<int>(state.range(0));
  if (!prepare(state, mb)) return;
  fs::path files = env().root / "files";
  fs::create_directories(files);
  const fs::path file = files / "upload.bak";
  std::mt19937_64 rng(11);
  const std::string bytes = bench::random_bytes_of(static_cast<std::size_t>(mb) << 20, rng);
  write_file(file, bytes);
  const uint64_t size = bytes.size();
  const std::string sha256 = crypto::sha256_hex(bytes);
  const S3Client client = build_s3_client(load_backup_config().s3);
  double up = 1e9, up_curl = 1e9, down = 1e9, down_curl = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      client.put_object("bench/ours.bak", file, size, sha256);
      up = std::min(up, seconds_since(t0));
      up_curl =
          std::min(up_curl, curl_seconds("PUT", "bench/curl.bak", sha256, "-T " + quoted(file.string())));

      const fs::path ours = files / "ours.download";
      UniqueFd fd(::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      t0 = std::chrono::steady_clock::now();
      client.get_object("bench/ours.bak", [&](std::string_view chunk) { write_all(fd.get(), chunk); });
      fd.close_checked();
      down = std::min(down, seconds_since(t0));
      down_curl = std::min(down_curl, curl_seconds("GET", "bench/curl.bak", std::string(kEmptyPayloadSha256),
                                                   "-o " + quoted((files / "curl.download").string())));
      fs::remove(ours);
      fs::remove(files / "curl.download");
    }
    state.SetIterationTime(up + down);
  }
  fs::remove(file);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["upload_s"] = up;
  state.counters["upload_curl_s"] = up_curl;
  state.counters["upload_vs_curl"] = up / up_curl;
  state.counters["download_s"] = down;
  state.counters["download_curl_s"] = down_curl;
  state.counters["download_vs_curl"] = down / down_curl;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(50);
  if (std::getenv("CORVANE_BENCH_LARGE")) b->Arg(500);
}

BENCHMARK(BM_S3Backup)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_S3Restore)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_S3TransferVsCurl)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
