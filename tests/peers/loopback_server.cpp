/*
 * Binds an httplib server in the constructor, runs its accept loop on a member thread, and ends
 * both through stop(), which the destructor also calls.
 */
#include "peers/loopback_server.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace corvane::peers {

LoopbackHttpServer::LoopbackHttpServer(const std::function<void(httplib::Server&)>& configure)
    : server_(std::make_unique<httplib::Server>()) {
  if (configure) configure(*server_);
  // Binding before the thread starts fixes port_ for base_url() and lets a failure throw with no
  // thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that is already running: wait for the accept loop (bounded).
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

void LoopbackHttpServer::stop() {
  if (server_) server_->stop();
  // After a join the thread is no longer joinable, so a repeated stop() skips this.
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace corvane::peers
