#pragma once
// An HTTP server (cpp-httplib) on 127.0.0.1 with a port the system chooses, running on a thread of
// its own from construction to destruction. Tests register their routes in the set-up function.

#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

namespace corvane::support {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once by the system, then released).
int unused_loopback_port();

}  // namespace corvane::support
