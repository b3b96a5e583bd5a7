// The fake order server as a program, for trying the live-order commands by hand on loopback:
//
//   fake-order-server [--orders N] [--seed N] [--seconds N]
//
// It serves --orders generated orders (default 20, from --seed, default 7) at /orders and accepts
// open, close and close-all requests (see fake_order_server.hpp). The first line on standard output is
// the order-list URL. It stops on SIGINT/SIGTERM or after --seconds (default 3600).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "peers/fake_order_server.hpp"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) {
  g_stop = true;
}

int usage() {
  std::fprintf(stderr, "usage: fake-order-server [--orders N] [--seed N] [--seconds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::peers;
  FakeOrderServer::Options options;
  options.record_requests = false;
  long seconds = 3600;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      if (flag == "--orders")
        options.orders = std::stoi(value);
      else if (flag == "--seed")
        options.seed = std::stoull(value);
      else if (flag == "--seconds")
        seconds = std::stol(value);
      else
        return usage();
    }
  } catch (const std::exception&) {
    return usage();
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  FakeOrderServer server(options);
  std::printf("%s\n", server.url("/orders").c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "open: POST %s, close: POST %s, close all: GET %s; stop with Ctrl-C\n",
               server.url("/orders/open").c_str(), server.url("/orders/close").c_str(),
               server.url("/orders/close_all").c_str());
  for (long i = 0; i < seconds * 10 && !g_stop; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
