#pragma once
// The loopback-clients program (tests/peers/loopback_clients_main.cpp) run beside a test: idle, dripping
// or vanishing connections held by another process, with descriptors of its own. And what a test reads
// of its own process while they run: open descriptors and CPU time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::support {

class LoopbackClients {
 public:
  struct Options {
    uint16_t port = 0;
    int count = 1;
    std::string mode = "idle";  // "idle", "drip" or "leave"
    std::string path = "/";
    long leave_ms = 1000;
  };
  // Starts `program` and waits until its connections are made (throws when it cannot be started).
  LoopbackClients(const std::string& program, const Options& options);
  ~LoopbackClients();
  LoopbackClients(const LoopbackClients&) = delete;
  LoopbackClients& operator=(const LoopbackClients&) = delete;

  // The connections made.
  std::size_t connected() const { return connected_; }
  // Ends the clients (their connections close) and returns how many of them the server had closed.
  std::size_t finish();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::size_t connected_ = 0;
  std::string read_line();
};

// Descriptors open in this process now.
std::size_t open_descriptors();
// CPU time this process has used, user and system, in seconds.
double process_cpu_seconds();

}  // namespace corvane::support
