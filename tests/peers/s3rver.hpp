#pragma once
// A real s3rver (npm, tests/peers/s3, installed by scripts/setup) on 127.0.0.1 with one bucket, started
// for a test or a benchmark and stopped when the object goes away. Its objects live in a temporary folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace corvane::peers {

class S3rver {
 public:
  // Nothing when s3rver is not installed or does not come up.
  static std::unique_ptr<S3rver> start(const std::string& bucket) {
    const std::string program = CORVANE_S3RVER;
    if (::access(program.c_str(), X_OK) != 0) return nullptr;
    std::unique_ptr<S3rver> peer(new S3rver());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    const std::string dir = peer->dir_.path().string();
    pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
      ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-a", "127.0.0.1", "-p", "0",
              "--configure-bucket", bucket.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    peer->pid_ = pid;
    std::string text;
    const std::string marker = "listening on 127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      size_t at = text.find(marker);
      if (at == std::string::npos) continue;
      size_t end = text.find_first_not_of("0123456789", at + marker.size());
      if (end == std::string::npos) continue;
      peer->port_ = std::stoi(text.substr(at + marker.size(), end - at - marker.size()));
      break;
    }
    // Its request log is read and dropped, so that a full pipe never holds it up.
    peer->drain_ = std::thread([fd = out[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    if (peer->port_ <= 0) return nullptr;
    return peer;
  }

  ~S3rver() {
    stop_process();
    if (drain_.joinable()) drain_.join();
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  S3rver() = default;
  void stop_process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::thread drain_;
  support::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace corvane::peers
