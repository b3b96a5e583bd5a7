// Clients that hold connections to a loopback server the way careless or hostile ones do, for the server
// tests and bench/servers:
//
//   loopback-clients --port P --count N --mode idle|drip|leave [--path /target] [--leave-ms M]
//                    [--seconds S]
//
//   idle   each connection sends one byte of a request, then nothing
//   drip   each connection sends a request head one byte a second and never ends it
//   leave  each connection sends a whole GET of --path and closes after --leave-ms (default 1000)
//          without reading the answer
//
// Connects to 127.0.0.1 only. Prints "ready N" (N: the connections made) once they are made, and
// "closed K" (K: the connections the server has closed) when its standard input closes or after
// --seconds (default 300); then it closes the rest and ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "peers/peer_program.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: loopback-clients --port P --count N --mode idle|drip|leave [--path /target] "
               "[--leave-ms M] [--seconds S]\n");
  return 2;
}

int connect_once(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};  // a connect that finds the backlog full gives up after this
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, count = 0;
  long seconds = 300, leave_ms = 1000;
  std::string mode, path = "/";
  const bool ok =
      corvane::peers::read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
        if (flag == "--port")
          port = std::stoi(value);
        else if (flag == "--count")
          count = std::stoi(value);
        else if (flag == "--mode")
          mode = value;
        else if (flag == "--path")
          path = value;
        else if (flag == "--leave-ms")
          leave_ms = std::stol(value);
        else if (flag == "--seconds")
          seconds = std::stol(value);
        else
          return false;
        return true;
      });
  if (!ok || port <= 0 || count <= 0 || (mode != "idle" && mode != "drip" && mode != "leave")) return usage();

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string head = "GET " + path + " HTTP/1.1\r\n" + host + "X-Drip: ";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_once(port);
    if (fd < 0) continue;
    if (mode == "idle")
      send_all(fd, "G");
    else if (mode == "leave")
      send_all(fd, "GET " + path + " HTTP/1.1\r\n" + host + "\r\n");
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);

  std::size_t sent = 0;  // bytes of the dripped head so far
  std::size_t closed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const auto leave_at = Clock::now() + std::chrono::milliseconds(leave_ms);
  auto next_drip = Clock::now();
  bool left = false;
  std::vector<char> open(fds.size(), 1);
  char buf[4096];
  for (;;) {
    if (Clock::now() >= end) break;
    if (mode == "leave" && !left && Clock::now() >= leave_at) {
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (open[i]) ::close(fds[i]), open[i] = 0;
      left = true;
    }
    if (mode == "drip" && Clock::now() >= next_drip) {
      const char c = sent < head.size() ? head[sent] : 'a';
      ++sent;
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (open[i] && ::send(fds[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
          ::close(fds[i]), open[i] = 0, ++closed;
      next_drip += std::chrono::seconds(1);
    }
    // Standard input and the connections: a connection the server ends reads as an end (after the bytes
    // of any answer).
    std::vector<pollfd> watch;
    watch.push_back({STDIN_FILENO, POLLIN, 0});
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) watch.push_back({fds[i], POLLIN | POLLRDHUP, 0});
    if (::poll(watch.data(), watch.size(), 200) < 0 && errno != EINTR) break;
    if (watch[0].revents) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
    }
    for (std::size_t w = 1; w < watch.size(); ++w) {
      if (!watch[w].revents) continue;
      ssize_t n;
      while ((n = ::recv(watch[w].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        for (std::size_t i = 0; i < fds.size(); ++i)
          if (fds[i] == watch[w].fd && open[i]) ::close(fds[i]), open[i] = 0, ++closed;
      }
    }
  }
  std::printf("closed %zu\n", closed);
  std::fflush(stdout);
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (open[i]) ::close(fds[i]);
  return 0;
}
