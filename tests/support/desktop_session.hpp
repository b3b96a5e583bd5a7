#pragma once
// Running the desktop program under a virtual display: Xvfb with private user folders, and the
// program started with its test hooks and driven through control requests on its single-instance
// socket. Shared by the window tests and the shell benchmark; every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/session_bus.hpp"
#include "support/test_support.hpp"

namespace corvane::support {

// Starts a process with the current environment; -1 when it cannot be started.
pid_t spawn_process(const std::vector<std::string>& argv);
// The same, with the process's standard output and standard error going to a pipe whose reading end
// (close-on-exec, for the caller to close) is put in `output`; -1 when it cannot be started.
pid_t spawn_process_with_output(const std::vector<std::string>& argv, int& output);
struct ProcessOutput {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;  // what it wrote on standard output
};
// Runs a program to its end (killed after `limit`) and keeps its standard output (its standard error is
// dropped); nothing when it could not be started or did not end in time.
std::optional<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds limit);
// Waits for a child up to `limit`; its exit status (128 + signal when killed), or nothing while it runs.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit);

// A virtual display (Xvfb) for this process and its children, with private XDG folders and a private
// session bus (the tray's indicator is reached over it; it offers no other service); DISPLAY, the XDG
// variables and DBUS_SESSION_BUS_ADDRESS point at them while the object lives.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool available() const { return available_; }
  std::filesystem::path runtime_dir() const { return dirs_.path() / "run"; }

 private:
  TempDir dirs_;
  std::unique_ptr<PrivateSessionBus> bus_;
  pid_t server_ = -1;
  bool available_ = false;
};

// The desktop program as a child process; killed when the object goes away while it still runs.
class DesktopProgram {
 public:
  // `test_hooks` sets CORVANE_TEST_HOOKS=1 for it (and for later children of this process).
  DesktopProgram(const std::string& program, bool test_hooks, std::vector<std::string> args = {});
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  bool started() const { return pid_ > 0; }
  bool running();
  std::optional<int> wait(std::chrono::milliseconds limit);

  // One control request to the running instance (see handle_control_request); nothing when no
  // instance answered.
  static std::optional<nlohmann::json> control(const nlohmann::json& request);
  // The value of a request that must succeed; throws std::runtime_error with the answer otherwise.
  static nlohmann::json value(const nlohmann::json& request);
  // Runs `script` as an async function body in the main window's page.
  static nlohmann::json eval(const std::string& script);

  // Polls `probe` until it holds; false when the limit passed or the program ended.
  bool wait_until(const std::function<bool()>& probe,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Until the main window shows the application's page and the page has shown its command's answer.
  bool wait_until_ready(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool window_visible();
  // Whether the lock screen covers the page (every start shows it).
  static bool locked();
  // Types the initial lock code into the lock screen and waits until it is gone.
  bool unlock();
  // Chooses "quit" in the tray menu and waits for the end; the exit status, nothing when it kept running.
  std::optional<int> quit_from_tray(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace corvane::support
