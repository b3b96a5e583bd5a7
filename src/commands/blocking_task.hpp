#pragma once
// Commands whose work runs on the runtime's blocking pool.

#include <exception>
#include <string>
#include <utility>

#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// Runs `work` on the blocking pool and waits; an AppError passes through, any other failure of the task
// becomes TASK_ERROR with its text.
template <class F>
auto on_blocking_pool(F work) {
  try {
    return rt::run_blocking(std::move(work));
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError("TASK_ERROR", std::string("task failed: ") + e.what());
  } catch (...) {
    throw AppError("TASK_ERROR", "task failed");
  }
}

}  // namespace corvane
