#include "utils/runtime.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <unordered_map>

namespace corvane::rt {

void tune_allocator() {
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

namespace {

struct Pools {
  boost::asio::thread_pool async_pool;
  boost::asio::thread_pool blocking_pool;

  Pools()
      : async_pool(std::max<unsigned>(8, 2 * std::thread::hardware_concurrency())),
        blocking_pool(std::max<unsigned>(16, 2 * std::thread::hardware_concurrency())) {}
  ~Pools() {
    async_pool.join();
    blocking_pool.join();
  }
};

Pools& pools() {
  static Pools p;
  return p;
}

void set_thread_name(std::thread& t, const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(t.native_handle(), n.c_str());
}

}  // namespace

void spawn(Task task) {
  boost::asio::post(pools().async_pool, std::move(task));
}
void spawn_blocking(Task task) {
  boost::asio::post(pools().blocking_pool, std::move(task));
}

// The queue lives as long as its last thread: a pool dropped by one of its own tasks lets that thread
// finish on its own. Threads are made when work finds none free, up to the pool's size, and end after
// they have waited kIdleEnd for work, so a pool that is not used holds no thread.
struct WorkPool::State {
  std::string name;
  unsigned max_threads = 1;
  std::size_t queue_limit = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable ended;
  std::deque<Task> queue;
  // Threads alive, threads waiting for work, and tasks promised to waiting or new threads (each of
  // them takes one). Tasks beyond the promised ones wait for a thread to come free.
  unsigned live = 0;
  unsigned idle = 0;
  std::size_t promised = 0;
  bool closing = false;
  // Threads the pool may still join (a thread that ends on its own detaches itself).
  std::unordered_map<std::thread::id, std::thread> threads;
};

namespace {

constexpr auto kIdleEnd = std::chrono::seconds(20);

void work_pool_thread(const std::shared_ptr<WorkPool::State>& state) {
  {
    std::string n = state->name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
  }
  std::unique_lock lk(state->mu);
  // A new thread starts as a waiting one that was promised a task.
  for (;;) {
    const bool woken =
        state->cv.wait_for(lk, kIdleEnd, [&] { return state->promised > 0 || state->closing; });
    if (!woken || (state->promised == 0 && state->queue.empty())) {
      // Nothing came (or the pool closes with nothing left): this thread ends, unless a promise needs it.
      if (state->promised >= state->idle && !state->closing) continue;
      --state->idle;
      --state->live;
      if (auto it = state->threads.find(std::this_thread::get_id()); it != state->threads.end()) {
        it->second.detach();
        state->threads.erase(it);
      }
      state->ended.notify_all();
      return;
    }
    --state->idle;
    if (state->promised > 0) --state->promised;
    // Runs tasks as long as some wait beyond the promised ones.
    while (!state->queue.empty()) {
      Task task = std::move(state->queue.front());
      state->queue.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
      if (state->queue.size() <= state->promised) break;
    }
    ++state->idle;
  }
}

}  // namespace

WorkPool::WorkPool(std::string name, unsigned threads, std::size_t queue_limit)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = std::max(1u, threads);
  state_->queue_limit = queue_limit;
}

WorkPool::~WorkPool() {
  std::unordered_map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  for (auto& [id, t] : threads) {
    if (id == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

bool WorkPool::try_post(Task task) {
  bool spawn = false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closing) return false;
    if (state_->idle > state_->promised) {
      ++state_->promised;
    } else if (state_->live < state_->max_threads) {
      ++state_->live;
      ++state_->idle;
      ++state_->promised;
      spawn = true;
    } else if (state_->queue_limit > 0 && state_->queue.size() - state_->promised >= state_->queue_limit) {
      return false;
    }
    state_->queue.push_back(std::move(task));
    if (spawn) {
      std::thread t([state = state_] { work_pool_thread(state); });
      const auto id = t.get_id();
      state_->threads.emplace(id, std::move(t));
    }
  }
  if (!spawn) state_->cv.notify_one();
  return true;
}

unsigned WorkPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->live;
}

SerialLane::SerialLane(std::string name) {
  thread_ = std::thread([this] {
    for (;;) {
      Task task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  });
  set_thread_name(thread_, name);
}

SerialLane::~SerialLane() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialLane::post(Task task) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

BackgroundThread::BackgroundThread(std::string name, std::function<void(std::stop_token)> body)
    : thread_(std::move(body)) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(thread_.native_handle(), n.c_str());
}

BackgroundThread::~BackgroundThread() {
  stop();
  join();
}

void BackgroundThread::stop() {
  if (thread_.joinable()) thread_.request_stop();
}

void BackgroundThread::join() {
  if (thread_.joinable()) thread_.join();
}

int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static SystemClock c;
  return c;
}

int64_t ManualClock::now_ms() const {
  std::lock_guard lk(mu_);
  return now_;
}
void ManualClock::set_ms(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ = ms;
}
void ManualClock::advance_ms(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ += ms;
}

bool RealSleeper::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

RealSleeper& real_sleeper() {
  static RealSleeper s;
  return s;
}

namespace {

struct TimerThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  TimerThread() {
    thread = std::thread([this] { io.run(); });
    set_thread_name(thread, "timers");
  }
  ~TimerThread() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

TimerThread& timer_thread() {
  static TimerThread t;
  return t;
}

}  // namespace

void SystemTimers::after(std::chrono::milliseconds delay, Task task) {
  auto& t = timer_thread();
  auto timer = std::make_shared<boost::asio::steady_timer>(t.io, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) task();
  });
}

Timers& system_timers() {
  static SystemTimers t;
  return t;
}

void RecordingTimers::after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lk(mu_);
    waits_.push_back(delay);
  }
  if (clock_) clock_->advance_ms(delay.count());
  task();
}

std::vector<std::chrono::milliseconds> RecordingTimers::waits() const {
  std::lock_guard lk(mu_);
  return waits_;
}

bool RecordingSleeper::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
  }
  if (clock_) clock_->advance_ms(d.count());
  return !stop.stop_requested();
}

std::vector<std::chrono::milliseconds> RecordingSleeper::waits() const {
  std::lock_guard lk(mu_);
  return waits_;
}

}  // namespace corvane::rt
