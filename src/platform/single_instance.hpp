#pragma once
// One running instance per user: the first launch takes a lock file and listens on a Unix socket
// beside it; a later launch finds the lock taken, hands its arguments and working folder to the
// running instance over the socket and ends.
//
// The same socket carries control requests of a test driver ({"control": ...}, one JSON line, answered
// with one JSON line) once the running instance accepts them; otherwise they are refused. The socket is
// private to the user and every peer's user id is checked.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace corvane {

// Where the lock and the socket lie: $XDG_RUNTIME_DIR when set, else the app data folder.
std::filesystem::path single_instance_dir();

class SingleInstance {
 public:
  using Handler = std::function<void(const SecondLaunch&)>;
  // Answers a control request with {"ok": true, "value": ...} or {"ok": false, "error": "..."}; once,
  // from any thread.
  using ControlReply = std::function<void(nlohmann::json answer)>;
  using ControlHandler = std::function<void(const nlohmann::json& request, ControlReply reply)>;

  enum class Outcome {
    Primary,     // this process is the running instance
    HandedOver,  // another instance runs and has taken the launch
    Unreachable  // another instance holds the lock but did not answer in time
  };

  struct Result {
    Outcome outcome;
    std::unique_ptr<SingleInstance> instance;  // set for Primary
  };

  // `name` is the file stem of the lock ("<name>.lock") and the socket ("<name>.sock") in `dir`.
  static Result acquire(const std::filesystem::path& dir, const std::string& name, const SecondLaunch& launch,
                        std::chrono::milliseconds answer_timeout = std::chrono::seconds(5));

  ~SingleInstance();  // stops listening, removes the socket, releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the listening thread for each later launch. Launches received before a handler was set
  // are handed to it when it is set.
  void set_handler(Handler handler);

  // Accepts control requests from now on. The handler is called on the listening thread; a request
  // that gets no answer within `answer_timeout`, or whose reply is dropped unanswered, is answered
  // with an error.
  void set_control_handler(ControlHandler handler,
                           std::chrono::milliseconds answer_timeout = std::chrono::seconds(60));

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve();
  void serve_client(int fd);
  void deliver(SecondLaunch launch);
  void serve_control(int fd, const nlohmann::json& request);

  int lock_fd_;
  int listen_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::mutex mu_;
  Handler handler_;
  std::vector<SecondLaunch> waiting_;
  ControlHandler control_;
  std::chrono::milliseconds control_timeout_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends one control request to the instance running in `dir` under `name` and returns its answer;
// nothing when no instance of the same user answered within `timeout`.
std::optional<nlohmann::json> send_control_request(const std::filesystem::path& dir, const std::string& name,
                                                   const nlohmann::json& request,
                                                   std::chrono::milliseconds timeout);

// The wire form of a launch (one JSON line) and its reading; exposed for tests.
std::string encode_second_launch(const SecondLaunch& launch);
bool decode_second_launch(std::string_view line, SecondLaunch& out);

}  // namespace corvane
