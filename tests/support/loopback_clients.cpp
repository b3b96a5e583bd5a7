/*
 * Runs a helper program that holds connections and talks to it over two pipes. The constructor
 * spawns it and blocks until it reports "ready" with a count; finish() closes its input as the
 * sign to end, reads the "closed" count and reaps it. The free functions measure this process
 * itself.
 */
#include "support/loopback_clients.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace corvane::support {

LoopbackClients::LoopbackClients(const std::string& program, const Options& options) {
  // Close-on-exec keeps the parent's ends out of the child. If it inherited in[1], closing
  // to_child_ would never give it end of file.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = {program,
                                   "--port",
                                   std::to_string(options.port),
                                   "--count",
                                   std::to_string(options.count),
                                   "--mode",
                                   options.mode,
                                   "--path",
                                   options.path,
                                   "--leave-ms",
                                   std::to_string(options.leave_ms),
                                   "--seconds",
                                   "300"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    ::close(to_child_), ::close(from_child_);
    throw std::runtime_error("cannot start " + program);
  }
  const std::string line = read_line();
  if (!line.starts_with("ready ")) {
    // The destructor does not run when a constructor throws, so the child and the pipes are
    // released here.
    finish();
    throw std::runtime_error("loopback-clients said: " + line);
  }
  // In "ready 200" the count starts at index 6, which makes connected_ 200.
  connected_ = std::stoul(line.substr(6));
}

LoopbackClients::~LoopbackClients() {
  // std::stoul throws on a malformed count, and an exception leaving a destructor would end the
  // test process.
  try {
    finish();
  } catch (...) {
  }
}

std::string LoopbackClients::read_line() {
  std::string line;
  char c;
  while (true) {
    const ssize_t n = ::read(from_child_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

// The input must close before the read, since the read blocks until the child writes its line or
// exits. Resetting pid_ makes a second call, such as the destructor's, return 0 without touching
// the closed descriptors.
std::size_t LoopbackClients::finish() {
  if (pid_ < 0) return 0;
  ::close(to_child_);
  const std::string line = read_line();
  ::close(from_child_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return line.starts_with("closed ") ? std::stoul(line.substr(7)) : 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  // The error_code overloads end the count on a failure instead of throwing.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n > 0 ? n - 1 : 0;  // the listing's own
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // 2 s and 500000 microseconds give 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace corvane::support
