#include "utils/runtime.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace corvane::rt {

void tune_allocator() {
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_ARENA_MAX, static_cast<int>(std::max<std::size_t>(2, usable_cpu_count())));
}

namespace {
std::atomic<std::size_t> g_freed_memory_returns{0};
}  // namespace

void return_freed_memory() {
  ::malloc_trim(0);
  ++g_freed_memory_returns;
}

std::size_t freed_memory_returns() {
  return g_freed_memory_returns.load();
}

namespace {

struct Pools {
  boost::asio::thread_pool async_pool;
  boost::asio::thread_pool blocking_pool;

  Pools()
      : async_pool(std::max<std::size_t>(8, 2 * usable_cpu_count())),
        blocking_pool(std::max<std::size_t>(16, 2 * usable_cpu_count())) {}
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

// ---- CPUs and threads ----------------------------------------------------------------------------------

namespace {

std::size_t affinity_cpu_count() {
  // Sets grown until the kernel's fits (machines with more than 1024 CPUs).
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::size_t>(std::max(count, 1));
    if (errno != EINVAL) break;
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool has_item(const std::string& list, std::string_view item) {
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t comma = std::min(list.find(',', from), list.size());
    if (std::string_view(list).substr(from, comma - from) == item) return true;
    from = comma + 1;
  }
  return false;
}

// The quota in CPUs (rounded up) of the files of one control group folder; nothing without one.
std::optional<std::size_t> folder_quota(const std::filesystem::path& dir, bool v2) {
  double quota = -1, period = 0;
  if (v2) {
    std::ifstream in(dir / "cpu.max");
    std::string q;
    if (!(in >> q >> period) || q == "max") return std::nullopt;
    quota = std::atof(q.c_str());
  } else {
    std::ifstream qf(dir / "cpu.cfs_quota_us"), pf(dir / "cpu.cfs_period_us");
    if (!(qf >> quota) || !(pf >> period)) return std::nullopt;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max(1.0, std::ceil(quota / period)));
}

// The least CPU quota of this process's control groups and their parents, in CPUs; nothing when none
// is set (or the control group files cannot be read).
std::optional<std::size_t> cgroup_cpu_quota() {
  // Where each hierarchy is mounted: (root within the hierarchy, mount point), cgroup2 and cpu v1.
  struct Mount {
    std::string root, point;
    bool v2;
  };
  std::vector<Mount> mounts;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    const std::vector<std::string> w = words(line);
    const auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() < 5 || dash == w.end() || w.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (type == "cgroup2")
      mounts.push_back({w[3], w[4], true});
    else if (type == "cgroup" && has_item(dash[3], "cpu"))
      mounts.push_back({w[3], w[4], false});
  }
  std::optional<std::size_t> least;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2 && !has_item(controllers, "cpu")) continue;
    for (const Mount& m : mounts) {
      if (m.v2 != v2) continue;
      // The group's path as seen below the mount point (inside a container the mount is its own group).
      std::string rel = path;
      if (m.root != "/" && rel.compare(0, m.root.size(), m.root) == 0) rel = rel.substr(m.root.size());
      const std::filesystem::path top(m.point);
      std::filesystem::path dir = top / std::filesystem::path(rel).relative_path();
      std::error_code ec;
      if (!std::filesystem::is_directory(dir, ec)) dir = top;
      // The group and each parent up to the mount point: the least quota among them binds.
      for (std::filesystem::path at = dir;; at = at.parent_path()) {
        if (auto q = folder_quota(at, v2); q && (!least || *q < *least)) least = q;
        if (at == top || !at.has_relative_path() || at.parent_path() == at) break;
      }
    }
  }
  return least;
}

}  // namespace

std::size_t usable_cpu_count() {
  // Control group limits are read once; the affinity mask, which a thread may change, every time.
  static const std::optional<std::size_t> quota = cgroup_cpu_quota();
  const std::size_t cpus = affinity_cpu_count();
  return std::max<std::size_t>(1, quota ? std::min(*quota, cpus) : cpus);
}

namespace {

std::atomic<std::size_t> g_thread_starts{0};
// Starts numbered from 1 by g_thread_starts: [refuse_from, refuse_to) are refused (refuse_to 0: no
// end); refuse_from 0: none.
std::atomic<std::size_t> g_refuse_from{0};
std::atomic<std::size_t> g_refuse_to{0};

}  // namespace

bool detail::thread_start_refused() {
  const std::size_t n = ++g_thread_starts;
  const std::size_t from = g_refuse_from.load();
  const std::size_t to = g_refuse_to.load();
  return from != 0 && n >= from && (to == 0 || n < to);
}

void refuse_thread_starts(std::size_t first, std::size_t count) {
  if (first == 0) {
    g_refuse_from = 0;
    return;
  }
  const std::size_t base = g_thread_starts.load();
  g_refuse_to = count == 0 ? 0 : base + first + count;
  g_refuse_from = base + first;
}

std::size_t thread_starts() {
  return g_thread_starts.load();
}

// ---- pools ---------------------------------------------------------------------------------------------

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

int64_t SystemClock::steady_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static SystemClock c;
  return c;
}

int64_t ManualClock::now_ms() const {
  std::lock_guard lk(mu_);
  return now_;
}
int64_t ManualClock::steady_ms() const {
  std::lock_guard lk(mu_);
  return steady_;
}
void ManualClock::set_ms(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ = ms;
}
void ManualClock::advance_ms(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ += ms;
  steady_ += ms;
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
