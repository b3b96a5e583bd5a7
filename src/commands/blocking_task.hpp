#pragma once
// Hands blocking work from an asynchronous command to the runtime's blocking pool.

#include <exception>
#include <string>
#include <utility>

#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// Runs `work` on the blocking pool and returns its result; its AppError passes through, and a job
// that ends without a result or an AppError is TASK_ERROR.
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
