#pragma once
// The process runtime: a shared pool for asynchronous commands and tasks, a blocking pool for long
// blocking work, serial lanes, stoppable background threads, and an injectable clock and sleeper.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvane::rt {

using Task = std::function<void()>;

// Process-wide allocator settings, made once at start, before any thread. The heap keeps up to 4 MiB of
// free memory at its top instead of handing it back to the system at once: opening a database
// connection allocates and frees a few hundred KiB, and with connections opened per request on many
// threads the constant give-back and page faulting again was what bounded the local API. The threads
// share one arena per usable CPU (at least 2) instead of glibc's eight per core: no more threads than
// that allocate at one moment, and each arena keeps its free top (up to those 4 MiB), which
// return_freed_memory does not hand back.
void tune_allocator();

// Hands the free memory of every heap arena back to the system (malloc_trim). Called at the end of the
// large pieces of work that run now and then (a sync pass, a backup, a combination search): an arena
// keeps what its largest piece of work freed, so without this the process holds their peaks long
// after the work. Not after the views' answers: a trim costs milliseconds, and the next answer would
// fault the same pages in again (the portfolio's took twice as long).
void return_freed_memory();
// How often return_freed_memory has run since the process began (for tests).
std::size_t freed_memory_returns();

// Calls return_freed_memory() as it goes out of scope. Declared as the first local of a function, it
// runs once every other local is gone, however the function ends.
struct ReturnFreedMemoryAtEnd {
  ReturnFreedMemoryAtEnd() = default;
  ReturnFreedMemoryAtEnd(const ReturnFreedMemoryAtEnd&) = delete;
  ReturnFreedMemoryAtEnd& operator=(const ReturnFreedMemoryAtEnd&) = delete;
  ~ReturnFreedMemoryAtEnd() { return_freed_memory(); }
};

// Runs `task` on the shared async pool.
void spawn(Task task);
// Runs `task` on the blocking pool.
void spawn_blocking(Task task);

// Runs `f` on the blocking pool and waits for its result (exceptions are rethrown here).
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  spawn_blocking([promise, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

// The CPUs this process may use: the CPUs of its affinity mask, bounded by the CPU quota of its
// control group (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, rounded up) where
// one is set; at least 1. Threads are planned from this, not from the machine's count.
std::size_t usable_cpu_count();

namespace detail {
// Counts a thread start and tells whether the test seam refuses it.
bool thread_start_refused();
}  // namespace detail

// Starts a thread running `f`; nothing when it cannot be started (the system refuses one when the
// process's threads or address space run out, and the test seam below can refuse any). Threads that
// only speed work up start through here, so that a refusal means fewer threads, never an abort.
template <class F>
std::optional<std::jthread> try_start_thread(F&& f) {
  if (detail::thread_start_refused()) return std::nullopt;
  try {
    return std::jthread(std::forward<F>(f));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// For tests: from the `first`-th start through try_start_thread counted from now (1: the next one),
// `count` starts are refused (0: every start from then on). refuse_thread_starts(0) refuses none.
void refuse_thread_starts(std::size_t first, std::size_t count = 1);
// The number of starts asked of try_start_thread since the process began (refused ones included).
std::size_t thread_starts();

// Calls f(i) for each i in [0, n) on up to one thread per usable CPU (the calling thread among them)
// and returns once every call has; the first exception a call throws is rethrown here. Meant for a
// few large items (the runs of a view, the pieces of a large answer, buffers to free), each worth more
// than starting a thread. Threads that cannot be started leave their share to the others, down to the
// calling thread alone.
template <class F>
void for_each_in_parallel(std::size_t n, F&& f) {
  const std::size_t workers = std::min(n, usable_cpu_count());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    try {
      threads.reserve(workers);
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t k = 1; k < workers && threads.size() < threads.capacity(); ++k) {
      auto t = try_start_thread(work);
      if (!t) break;
      threads.push_back(std::move(*t));
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

// A pool of threads of its own, for one server's work: what waits or blocks there never takes a
// thread of the shared pools. With a queue limit, work beyond it is refused instead of queued. Threads
// are made as work needs them, up to `threads`, and end when they have had nothing to do for a while:
// a pool that is not in use holds no thread.
class WorkPool {
 public:
  // `queue_limit` 0: no limit. It counts the tasks that wait for a thread to come free.
  WorkPool(std::string name, unsigned threads, std::size_t queue_limit = 0);
  ~WorkPool();  // finishes queued tasks, then joins
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Queues `task`; false (and nothing queued) when `queue_limit` tasks already wait.
  bool try_post(Task task);
  // The threads alive now.
  unsigned threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs tasks one at a time, in the order they were posted, on a thread of its own.
class SerialLane {
 public:
  explicit SerialLane(std::string name = "lane");
  ~SerialLane();  // finishes queued tasks, then joins
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;
  void post(Task task);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool closing_ = false;
  std::thread thread_;
};

// A named thread that receives a stop token; stop() requests the stop, join() waits. The destructor
// does both.
class BackgroundThread {
 public:
  BackgroundThread() = default;
  BackgroundThread(std::string name, std::function<void(std::stop_token)> body);
  BackgroundThread(BackgroundThread&&) = default;
  BackgroundThread& operator=(BackgroundThread&&) = default;
  ~BackgroundThread();
  void stop();
  void join();
  bool running() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// Wall clock, injectable, with a steady clock beside it. The wall clock may be set back or forward
// while the program runs; lengths of time are measured on the steady one, which only moves on.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;
  int64_t now_secs() const { return now_ms() / 1000; }
  // Milliseconds from an arbitrary origin, never stepped: only differences of two readings mean anything.
  virtual int64_t steady_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
  int64_t steady_ms() const override;
};

// A clock that moves only when told to: advance_ms is time passing (both clocks move), set_ms a step
// of the wall clock alone.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 0) : now_(start_ms) {}
  int64_t now_ms() const override;
  int64_t steady_ms() const override;
  void set_ms(int64_t ms);
  void advance_ms(int64_t ms);

 private:
  mutable std::mutex mu_;
  int64_t now_;
  int64_t steady_ = 0;
};

const Clock& system_clock();

// Waits that a stop request ends early.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns true when the full time passed, false when `stop` was requested first.
  virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override;
};

// For tests: records every requested wait and returns at once (advancing a ManualClock if given).
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock* clock = nullptr) : clock_(clock) {}
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override;
  std::vector<std::chrono::milliseconds> waits() const;

 private:
  ManualClock* clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

RealSleeper& real_sleeper();

// Timer waits that hold no thread while they run: `task` runs once `delay` has passed. Tasks run on
// the timer's own thread and must be short; longer work is handed on from there.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual void after(std::chrono::milliseconds delay, Task task) = 0;
};

// One process-wide timer thread.
class SystemTimers final : public Timers {
 public:
  void after(std::chrono::milliseconds delay, Task task) override;
};

// For tests: records every requested wait and runs its task at once on the calling thread
// (advancing a ManualClock if given), so no test waits for real.
class RecordingTimers final : public Timers {
 public:
  explicit RecordingTimers(ManualClock* clock = nullptr) : clock_(clock) {}
  void after(std::chrono::milliseconds delay, Task task) override;
  std::vector<std::chrono::milliseconds> waits() const;

 private:
  ManualClock* clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

Timers& system_timers();

}  // namespace corvane::rt
