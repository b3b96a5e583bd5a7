// The fake order server as a program, for trying the live-order commands by hand on loopback:
//
//   fake-order-server [--orders N] [--seed N] [--seconds N] [--delay-ms N]
//
// It serves --orders generated orders (default 20, from --seed, default 7) at /orders and accepts
// open, close and close-all requests (see fake_order_server.hpp). The first line on standard output is
// the order-list URL. With --delay-ms every answer comes that many milliseconds late (a slow order
// server). It stops on SIGINT/SIGTERM or after --seconds (default 3600).

#include <cstdio>
#include <string>

#include "peers/fake_order_server.hpp"
#include "peers/peer_program.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fake-order-server [--orders N] [--seed N] [--seconds N] [--delay-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::peers;
  FakeOrderServer::Options options;
  options.record_requests = false;
  long seconds = 3600;
  const bool ok = read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--orders")
      options.orders = std::stoi(value);
    else if (flag == "--seed")
      options.seed = std::stoull(value);
    else if (flag == "--seconds")
      seconds = std::stol(value);
    else if (flag == "--delay-ms")
      options.delay = std::chrono::milliseconds(std::stol(value));
    else
      return false;
    return true;
  });
  if (!ok) return usage();

  FakeOrderServer server(options);
  std::printf("%s\n", server.url("/orders").c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "open: POST %s, close: POST %s, close all: GET %s; stop with Ctrl-C\n",
               server.url("/orders/open").c_str(), server.url("/orders/close").c_str(),
               server.url("/orders/close_all").c_str());
  serve_until_stopped(seconds);
  return 0;
}
