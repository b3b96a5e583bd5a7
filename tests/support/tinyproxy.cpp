/*
 * Runs tinyproxy as a child process and hands out an object only once the chosen loopback port
 * accepts a TCP connection. Each of up to three attempts picks a new port and rewrites the
 * configuration. A failed attempt and the destructor share one stop routine, which also reaps the
 * child.
 */
#include "support/tinyproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/loopback_http_server.hpp"

namespace corvane::support {

namespace fs = std::filesystem;

std::string tinyproxy_program() {
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

namespace {

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// SIGTERM first, then about one second of polling (200 times 5 ms), then SIGKILL and a blocking
// wait. The guard matters: kill with pid -1 would signal every process the user may signal, and 0
// the whole process group.
void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<Tinyproxy> Tinyproxy::start() {
  const std::string program = tinyproxy_program();
  if (program.empty()) return nullptr;
  std::unique_ptr<Tinyproxy> proxy(new Tinyproxy());
  // A free port can be taken by someone else before tinyproxy binds it; try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = unused_loopback_port();
    const fs::path conf = proxy->dir_.path() / "tinyproxy.conf";
    {
      // The inner scope closes the stream, so the configuration is on disk before the child reads
      // it.
      std::ofstream out(conf);
      out << "Port " << port << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 30\n"
          << "MaxClients 20\n"
          << "Allow 127.0.0.1\n"
          << "LogLevel Critical\n";
    }
    const fs::path log = proxy->dir_.path() / "tinyproxy.log";
    pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    // The child only redirects its output and execs; _exit skips the exit handlers and buffers
    // inherited from the test. With -d tinyproxy stays in the foreground, so the forked pid
    // remains the proxy's.
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
      }
      ::execl(program.c_str(), program.c_str(), "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to about two seconds. An exited child is already reaped here, and -1 turns the
    // later stop_process into a no-op.
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;  // exited (port taken?)
        break;
      }
      if (accepts_connections(port)) {
        proxy->pid_ = pid;
        proxy->port_ = port;
        return proxy;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_process(pid);
  }
  return nullptr;
}

Tinyproxy::~Tinyproxy() {
  stop_process(pid_);
}

std::string Tinyproxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace corvane::support
