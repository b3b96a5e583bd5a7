// The fake signal service as a program, for trying sign-in and the data sync by hand on loopback:
//
//   fake-signal-service [--email E] [--password P] [--seed N] [--runs N] [--trades N] [--signals N]
//                       [--bars N] [--now SECS] [--seconds N] [--port N]
//
// It serves one user (default demo@example.com / demo-password; a browser sign-in signs this user in
// at once) and sync data generated from the seed (default 7): per family --runs runs (default 50), each
// with --trades trades (default 20), --signals timing signals (default 20), three portfolio backtest
// runs of --bars daily bars each and a model signal for each bar of the newest run (default 30). The
// data lies before the service's present, --now Unix seconds (default: the time it starts), so that
// the newest trades are hours old and the newest portfolio bars a day or two; the same seed and --now
// give the same data. The only line on standard output is the base URL to put into the settings'
// api_base_url (what it is doing goes to standard error); --port keeps that URL the same from one
// start to the next (default: the system chooses a port). It stops on SIGINT/SIGTERM or after
// --seconds (default 3600).

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "peers/fake_signal_service.hpp"
#include "peers/fake_sync_routes.hpp"
#include "peers/peer_program.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake-signal-service [--email E] [--password P] [--seed N] [--runs N] [--trades N]\n"
               "                           [--signals N] [--bars N] [--now SECS] [--seconds N] [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::peers;
  std::string email = kDemoEmail;
  std::string password = kDemoPassword;
  uint64_t seed = 7;
  long seconds = 3600;
  int port = 0;
  SyncDataOptions data;
  data.runs_per_table = 50;
  data.trades_per_run = 20;
  data.signals_per_table = 20;
  data.bars_per_table = 30;
  data.now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const bool ok = read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--email")
      email = value;
    else if (flag == "--password")
      password = value;
    else if (flag == "--seed")
      seed = std::stoull(value);
    else if (flag == "--runs")
      data.runs_per_table = std::stoi(value);
    else if (flag == "--trades")
      data.trades_per_run = std::stoi(value);
    else if (flag == "--signals")
      data.signals_per_table = std::stoi(value);
    else if (flag == "--bars")
      data.bars_per_table = std::stoi(value);
    else if (flag == "--now")
      data.now_secs = std::stoll(value);
    else if (flag == "--seconds")
      seconds = std::stol(value);
    else if (flag == "--port")
      port = std::stoi(value);
    else
      return false;
    return true;
  });
  if (!ok) return usage();

  std::fprintf(stderr, "generating %d runs a family…\n", data.runs_per_table);
  FakeSyncService sync(generate_sync_data(seed, data));
  FakeSignalService::Options options;
  options.auto_complete_email = email;
  options.record_requests = false;
  options.port = port;
  std::optional<FakeSignalService> started;
  try {
    started.emplace(options, std::vector<FakeSignalService::RouteInstaller>{sync.installer()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-signal-service: %s (port %d)\n", e.what(), port);
    return 1;
  }
  FakeSignalService& service = *started;
  service.add_user(fake_user(1, email, "Demo", password));

  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "user %s / %s; %d runs, %d trades a run per family; stop with Ctrl-C\n", email.c_str(),
               password.c_str(), data.runs_per_table, data.trades_per_run);
  serve_until_stopped(seconds);
  return 0;
}
