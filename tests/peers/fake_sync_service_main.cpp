// The fake remote sync service as a program, for trying the sync by hand:
//   fake-sync-service [seed] [seconds]
// serves generated data on 127.0.0.1 (port chosen by the system, printed on the first line) and stops
// after `seconds` (default 600) or on SIGINT/SIGTERM.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "peers/fake_sync_routes.hpp"
#include "peers/loopback_server.hpp"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
  g_stop = true;
}
}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = argc > 1 ? std::stoull(argv[1]) : 7;
  int seconds = argc > 2 ? std::stoi(argv[2]) : 600;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  corvane::peers::FakeSyncService service(corvane::peers::generate_sync_data(seed));
  corvane::peers::LoopbackHttpServer server([&](httplib::Server& s) { service.register_routes(s); });
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  for (int i = 0; i < seconds * 10 && !g_stop; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
