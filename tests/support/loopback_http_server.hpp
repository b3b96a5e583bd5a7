#pragma once
// An HTTP server (cpp-httplib) on 127.0.0.1 with a port the system chooses, running on a thread of
// its own until stop() or destruction. Nagle's algorithm is off (no pauses between a reply's head and
// body), connections are kept alive and each has a thread of its own (no client waits for a free
// worker), and the listen queue is the system's largest; stopping does not wait for idle kept-alive
// connections to time out, it closes them.
//
// Either pass the routes to the constructor (the server starts listening at once), or construct it
// idle, add routes to server() and call start().

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace corvane::support {

class LoopbackHttpServer {
 public:
  // Idle: add routes to server(), then start().
  LoopbackHttpServer();
  // Runs `routes` on the server, then starts listening.
  explicit LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds a loopback port (system-chosen when `port` is 0) and listens on a thread of its own. Throws
  // when no port binds. `host` is another loopback address where a test needs a second host.
  void start(int port = 0, const std::string& host = "127.0.0.1");
  // Stops listening, closes open connections and joins the thread. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://{host}:{port}"
  std::string base_url() const;

 private:
  httplib::Server server_;
  std::string host_ = "127.0.0.1";
  int port_ = -1;
  std::thread thread_;
};

// A host the user did not configure, on the loopback address `host`: it counts every request that reaches
// it and answers 401 with a session-ending code, as a foreign host could.
struct RecordingHost {
  std::atomic<int> requests{0};
  LoopbackHttpServer server;
  explicit RecordingHost(const std::string& host) {
    auto record = [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 401;
      res.set_content(R"({"error":"SESSION_KICKED"})", "application/json");
    };
    server.server().Get(".*", record);
    server.server().Post(".*", record);
    server.start(0, host);
  }
};

// A loopback port on which nothing listens (bound once by the system, then released).
int unused_loopback_port();

}  // namespace corvane::support
