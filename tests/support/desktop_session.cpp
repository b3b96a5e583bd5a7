/*
 * Launches child processes with posix_spawn and steers the desktop program among them.
 * VirtualDisplay comes first: it changes this process's environment, which the spawn helpers pass
 * on through environ, and control() finds the socket folder through the same XDG_RUNTIME_DIR.
 * DesktopProgram then starts the program, and its queries and actions travel as JSON through
 * control(), with value() and eval() as the throwing variants. Exit statuses are collected by
 * wait_process, which polls so that a wait can end at its limit.
 */
#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "lib/app.hpp"
#include "lib/context.hpp"
#include "platform/single_instance.hpp"

extern char** environ;

namespace corvane::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// argv_in needs at least the program name, since argv[0] is what posix_spawnp looks up in PATH.
pid_t spawn_with(const std::vector<std::string>& argv_in, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv) {
  return spawn_with(argv, nullptr);
}

pid_t spawn_process_with_output(const std::vector<std::string>& argv, int& output) {
  output = -1;
  int fds[2];
  // Both pipe ends are close-on-exec, but dup2 clears that flag on its copies, so the child keeps
  // 1 and 2 and nothing else of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Once the child has its copies, the parent gives up its own writing end; while that stayed
  // open, a reader would never see end of file.
  const pid_t pid = spawn_with(argv, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (pid <= 0) {
    ::close(fds[0]);
    return -1;
  }
  output = fds[0];
  return pid;
}

// Reading and reaping share one deadline. With a limit of 5000 ms and output that ends after 4200
// ms, the exit has about 800 ms left.
std::optional<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn_with(argv, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (pid <= 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  ProcessOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // The pipe is drained before the child is waited for: a child that fills it blocks in its write
  // and would never exit.
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fds[0], POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the check above decides whether time
    // is left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Even at 0 ms wait_process looks once, so a child that has just ended is still collected.
  auto status = wait_process(pid, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now())));
  if (!status) {
    ::kill(pid, SIGKILL);
    // The killed child has to be reaped too, or it would stay behind as a zombie.
    wait_process(pid, 10s);
    return std::nullopt;
  }
  out.status = *status;
  return out;
}

// Polls with WNOHANG because waitpid takes no time limit. A child can be collected only once: a
// later call for the same pid gets an error from waitpid and returns nothing, so callers must keep
// the first status.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The variables are set in this process so that children spawned later inherit them. An early
// return leaves available_ false, which is also how a missing Xvfb shows.
VirtualDisplay::VirtualDisplay() {
  ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dirs_.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dirs_.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dirs_.path() / "config").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  for (auto d : {"run", "data", "cache", "config", "bus"}) fs::create_directories(dirs_.path() / d);
  // The XDG base directory rules require a runtime folder that only its owner can access.
  fs::permissions(runtime_dir(), fs::perms::owner_all);
  bus_ = std::make_unique<PrivateSessionBus>(dirs_.path() / "bus");
  if (bus_->available()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Xvfb writes the display number to the inherited end once it accepts clients. Without -noreset it
  // resets whenever its last client leaves, and a program started just then (a restart) cannot open
  // the display.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The number 3 must match the one given to -displayfd below.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  server_ =
      spawn_with({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp", "-noreset"},
                 &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  if (server_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char c;
    // The number arrives as text ended by a newline: "99\n" makes number "99" and DISPLAY ":99".
    // End of file, when Xvfb ends early, leaves the loop too, and the 200 ms polls keep the
    // deadline checked.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
  }
  ::close(fds[0]);
  if (number.empty()) return;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  available_ = true;
}

// SIGTERM comes first so that Xvfb can remove its lock file and socket; SIGKILL follows only when
// it has not ended within 10 s.
VirtualDisplay::~VirtualDisplay() {
  if (server_ <= 0) return;
  ::kill(server_, SIGTERM);
  if (!wait_process(server_, 10s)) {
    ::kill(server_, SIGKILL);
    wait_process(server_, 10s);
  }
}

// The child takes its environment at the spawn, so the hook variable must be settled before it.
// Unsetting it matters because an earlier program may have left it set here.
DesktopProgram::DesktopProgram(const std::string& program, bool test_hooks, std::vector<std::string> args) {
  if (test_hooks)
    ::setenv(kTestHooksVariable, "1", 1);
  else
    ::unsetenv(kTestHooksVariable);
  args.insert(args.begin(), program);
  pid_ = spawn_process(args);
}

DesktopProgram::~DesktopProgram() {
  // A stored status means that the child is already reaped and its pid may belong to another
  // process, so no signal is sent then.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_process(pid_, 10s);
  }
}

bool DesktopProgram::running() {
  if (pid_ <= 0) return false;
  if (!status_) status_ = wait_process(pid_, 0ms);
  return !status_;
}

// The first status is kept and returned by later calls, also when running() was the one that
// collected it.
std::optional<int> DesktopProgram::wait(std::chrono::milliseconds limit) {
  if (pid_ > 0 && !status_) status_ = wait_process(pid_, limit);
  return status_;
}

// Needs no object: the instance is found by runtime folder and application identifier, not by
// pid_, so whichever one listens there answers.
std::optional<json> DesktopProgram::control(const json& request) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return send_control_request(run ? fs::path(run) : single_instance_dir(), std::string(kAppIdentifier),
                              request, 60s);
}

json DesktopProgram::value(const json& request) {
  auto answer = control(request);
  if (!answer || !answer->value("ok", false))
    throw std::runtime_error(request.dump() + " -> " + (answer ? answer->dump() : "no answer"));
  return (*answer)["value"];
}

json DesktopProgram::eval(const std::string& script) {
  return value({{"control", "eval"}, {"script", script}});
}

// The program is checked before each probe, so its end stops the wait at once. The limit is
// checked only between probes; a slow probe can overrun it.
bool DesktopProgram::wait_until(const std::function<bool()>& probe, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    if (probe()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool DesktopProgram::locked() {
  // Goes through control() and not eval(), so a missing answer reads as false instead of throwing.
  auto a = control({{"control", "eval"}, {"script", "return !!document.querySelector('.lockscreen');"}});
  return a && a->value("ok", false) && (*a)["value"] == true;
}

bool DesktopProgram::unlock() {
  const std::string code = CORVANE_INITIAL_LOCK_CODE;
  // UI libraries such as React track an input through a setter on the element itself and can miss
  // a plain assignment. The prototype's setter bypasses that, and the bubbling event then reports
  // the change.
  eval(R"JS(
    const input = document.querySelector('.lockscreen input[type=password]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(input, ')JS" +
       code + R"JS(');
    input.dispatchEvent(new Event('input', {bubbles: true}));
    input.form.requestSubmit();
    return true;
  )JS");
  return wait_until([] { return !locked(); });
}

bool DesktopProgram::wait_until_ready(std::chrono::milliseconds limit) {
  return wait_until(
      [] {
        // Each unmet stage returns false and is polled again. Absent fields count as not ready,
        // which is why "loading" defaults to true.
        auto a = control({{"control", "state"}});
        if (!a || !a->value("ok", false)) return false;
        const json& s = (*a)["value"];
        if (!s.value("visible", false) || s.value("loading", true) ||
            !s.value("url", "").starts_with("corvane://localhost/"))
          return false;
        // A page sets its ready mark once its first commands have answered.
        auto shown =
            control({{"control", "eval"},
                     {"script", "return document.querySelector('#root [data-ready]')?.dataset.ready || ''"}});
        return shown && shown->value("ok", false) && (*shown)["value"].is_string() &&
               !(*shown)["value"].get<std::string>().empty();
      },
      limit);
}

bool DesktopProgram::window_visible() {
  auto a = control({{"control", "state"}});
  return a && a->value("ok", false) && (*a)["value"].value("visible", false);
}

// The limit starts once the tray request is answered; a refused request returns nothing without
// waiting.
std::optional<int> DesktopProgram::quit_from_tray(std::chrono::milliseconds limit) {
  auto a = control({{"control", "tray"}, {"item", "quit"}});
  if (!a || !a->value("ok", false)) return std::nullopt;
  return wait(limit);
}

}  // namespace corvane::support
