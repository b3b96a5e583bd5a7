/*
 * Walks the command line two arguments at a time, and waits in short sleeps until a signal handler
 * sets a shared flag or the time is used up.
 */
#include "peers/peer_program.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <thread>

namespace corvane::peers {

namespace {

// Nothing clears it, so after one signal a later wait returns at once.
std::atomic<bool> g_stop{false};
void on_signal(int) {
  g_stop = true;
}

}  // namespace

bool read_flags(int argc, char** argv,
                const std::function<bool(const std::string& flag, const std::string& value)>& take) {
  try {
    for (int i = 1; i < argc; i += 2) {
      if (i + 1 >= argc || !take(argv[i], argv[i + 1])) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void serve_until_stopped(long seconds) {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Ten sleeps per second asked for: 3 seconds make 30, and a signal is noticed between two of
  // them.
  for (long i = 0; i < seconds * 10 && !g_stop; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace corvane::peers
