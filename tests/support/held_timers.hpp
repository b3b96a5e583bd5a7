#pragma once
// Timer waits that end only when the test says so (rt::Timers for the servers and the MCP sessions).

#include <chrono>
#include <mutex>
#include <vector>

#include "utils/runtime.hpp"

namespace corvane::support {

class HeldTimers final : public rt::Timers {
 public:
  void after(std::chrono::milliseconds delay, rt::Task task) override {
    std::lock_guard lock(mu_);
    waits_.push_back(delay);
    tasks_.push_back(std::move(task));
  }
  // Runs every task held so far, as if their times had come.
  void fire_all() {
    std::vector<rt::Task> due;
    {
      std::lock_guard lock(mu_);
      due.swap(tasks_);
    }
    for (auto& t : due) t();
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<rt::Task> tasks_;
};

}  // namespace corvane::support
