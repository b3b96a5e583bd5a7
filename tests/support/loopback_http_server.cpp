#include "support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvane::support {

namespace {

// Calls `each(fd, listening)` for every socket of this process whose local end is `host`:`port`.
template <typename Each>
void for_each_socket_on(const std::string& host, int port, Each each) {
  in_addr local{};
  if (::inet_pton(AF_INET, host.c_str(), &local) != 1) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        addr.sin_addr.s_addr != local.s_addr || ntohs(addr.sin_port) != port)
      continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    each(fd, ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening != 0);
  }
}

// Shuts down the connections that the server accepted on `host`:`port` (every socket of this process
// whose local end is that address and that is not a listening socket). A worker waiting on an idle
// kept-alive connection then sees its end at once instead of after the keep-alive time-out.
void shut_down_accepted_connections(const std::string& host, int port) {
  for_each_socket_on(host, port, [](int fd, bool listening) {
    if (!listening) ::shutdown(fd, SHUT_RDWR);
  });
}

// The library listens with a backlog of 5: a browser that opens its connections while the accept
// loop waits for a busy machine's CPU finds the queue full, and its connections fail. Listening again
// on the bound socket takes the system's largest backlog.
void widen_listen_backlog(const std::string& host, int port) {
  for_each_socket_on(host, port, [](int fd, bool listening) {
    if (listening) ::listen(fd, SOMAXCONN);
  });
}

// A thread for each connection: a handler that waits long (a held answer, an event stream, a call
// queued behind others) never keeps another client's connection waiting for a free worker, however
// many are open. shutdown() waits for every connection's thread to end.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(1000);  // a client may keep its connection for a whole sync pass
  server_.new_task_queue = [] { return new ThreadPerConnection; };
}

LoopbackHttpServer::LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes)
    : LoopbackHttpServer() {
  if (routes) routes(server_);
  start();
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

void LoopbackHttpServer::start(int port, const std::string& host) {
  if (thread_.joinable()) return;
  host_ = host;
  if (port > 0)
    port_ = server_.bind_to_port(host_, port) ? port : -1;
  else
    port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  widen_listen_backlog(host_, port_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server that is already running: wait for the accept loop (the limit only
  // catches a hang).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  shut_down_accepted_connections(host_, port_);
  thread_.join();
}

std::string LoopbackHttpServer::base_url() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvane::support
