/*
 * Runs a dbus-daemon for as long as one object lives. The constructor writes a configuration,
 * starts the daemon and waits for the address it prints; when a step fails, address_ stays empty
 * and available() is false. The destructor ends the process.
 */
#include "support/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

extern char** environ;

namespace corvane::support {

namespace fs = std::filesystem;

PrivateSessionBus::PrivateSessionBus(const fs::path& dir) {
  const fs::path config = dir / "session-bus.conf";
  // The temporary stream closes the file at the end of the statement, before the daemon is
  // started.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << dir.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  // The daemon writes its address to the inherited end once it accepts clients.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Needs a name of its own because argv points into it until the spawn.
  const std::string config_arg = "--config-file=" + config.string();
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                             const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
  // Looks dbus-daemon up in PATH. On failure pid_ is -1, which skips both the read loop and the
  // destructor's work.
  if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives. As the
  // parent has closed its write end, a daemon that exits early gives end of file and ends the
  // loop.
  while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (const auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateSessionBus::~PrivateSessionBus() {
  // Depends on the pid and not on the address, so a daemon that never reported one is still ended
  // and reaped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace corvane::support
