#pragma once
// One running instance per user: the first launch takes a lock file and listens on a Unix socket
// beside it; a later launch finds the lock taken, hands its arguments and working folder to the
// running instance over the socket and ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace corvane {

// Where the lock and the socket lie: $XDG_RUNTIME_DIR when set, else the app data folder.
std::filesystem::path single_instance_dir();

class SingleInstance {
 public:
  using Handler = std::function<void(const SecondLaunch&)>;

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

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve();
  void serve_client(int fd);
  void deliver(SecondLaunch launch);

  int lock_fd_;
  int listen_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::mutex mu_;
  Handler handler_;
  std::vector<SecondLaunch> waiting_;
  std::thread thread_;
};

// The wire form of a launch (one JSON line) and its reading; exposed for tests.
std::string encode_second_launch(const SecondLaunch& launch);
bool decode_second_launch(std::string_view line, SecondLaunch& out);

}  // namespace corvane
