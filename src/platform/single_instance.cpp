/*
 * Uses an flock on a lock file to decide which launch keeps running, and passes one JSON line and
 * one answer line per connection over a Unix socket. acquire either returns an object that owns
 * the lock and the listener, or sends its launch to the owner through exchange. The owner's thread
 * accepts clients one at a time, and serve_client sorts each line into a control request or a
 * launch. mu_ guards the handlers and the queue of launches that arrived before a handler;
 * handlers are called outside it.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace corvane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "app_lib::platform::single_instance";
constexpr size_t kMaxLine = 64 * 1024;
// Answers to control requests may carry a page's data.
constexpr size_t kMaxAnswer = 16 * 1024 * 1024;
// Time a connected client has to send its whole line. Clients are served one after another, so a
// silent one would otherwise block those behind it.
constexpr int kClientTimeoutMs = 2000;

// sun_path must also hold the terminating null, so with Linux's 108 bytes a path of 107 characters
// fits and one of 108 is refused rather than cut short.
bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative timeout makes poll wait without limit; with 0 it still reports
// data that has already arrived.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads up to and including the first line feed, within the deadline; false on timeout, error or
// an over-long line.
bool read_line(int fd, std::string& line, Clock::time_point deadline, size_t max = kMaxLine) {
  line.clear();
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The peer closing before a line feed counts as failure too, so a partial line is not taken
    // for a whole one.
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return true;
    }
    if (line.size() > max) return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a departed peer into an error return instead of a SIGPIPE,
    // which by default ends the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Indent -1 keeps the text on one line, and JSON escapes line feeds inside strings, so the only
// raw line feed is the terminator added by the caller. Invalid UTF-8 is replaced instead of making
// dump throw.
std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Connects to a running instance of the same user, writes one line and reads the answer line.
std::optional<std::string> exchange(const fs::path& socket_path, const std::string& line,
                                    Clock::time_point deadline, size_t max_answer) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_same_user(fd) &&
      write_all(fd, line + "\n")) {
    std::string reply;
    if (read_line(fd, reply, deadline, max_answer)) answer = std::move(reply);
  }
  ::close(fd);
  return answer;
}

// Connects to a running instance and hands the launch over; true when it confirmed.
bool hand_over(const fs::path& socket_path, const SecondLaunch& launch, Clock::time_point deadline) {
  auto reply = exchange(socket_path, encode_second_launch(launch), deadline, kMaxLine);
  return reply && *reply == "ok";
}

nlohmann::json control_error(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

// One control request's answer slot: filled once; a reply dropped unanswered fills it with an error.
struct ControlSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<nlohmann::json> answer;

  void fill(nlohmann::json a) {
    std::lock_guard lk(mu);
    if (answer) return;
    answer = std::move(a);
    cv.notify_all();
  }
};

// Not copyable, so the destructor runs once per request; std::function needs a copyable target,
// which is why serve_control holds this through a shared_ptr. After a real answer, the
// destructor's error finds the slot filled and changes nothing.
class ControlReplyOnce {
 public:
  explicit ControlReplyOnce(std::shared_ptr<ControlSlot> slot) : slot_(std::move(slot)) {}
  ControlReplyOnce(const ControlReplyOnce&) = delete;
  ControlReplyOnce& operator=(const ControlReplyOnce&) = delete;
  ~ControlReplyOnce() { slot_->fill(control_error("the request was dropped without an answer")); }
  void operator()(nlohmann::json answer) const { slot_->fill(std::move(answer)); }

 private:
  std::shared_ptr<ControlSlot> slot_;
};

}  // namespace

fs::path single_instance_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    if (fs::is_directory(run, ec)) return fs::path(run);
  }
  return app_data_dir();
}

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::json v = {{"args", launch.args}, {"cwd", launch.cwd}};
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing or wrongly typed member stays empty and arguments that are not strings are skipped:
// {"args":["a",1]} gives one argument and an empty cwd. The output is written only on success.
bool decode_second_launch(std::string_view line, SecondLaunch& out) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  SecondLaunch l;
  if (auto a = v.find("args"); a != v.end() && a->is_array()) {
    for (const auto& s : *a)
      if (s.is_string()) l.args.push_back(s.get<std::string>());
  }
  if (auto c = v.find("cwd"); c != v.end() && c->is_string()) l.cwd = c->get<std::string>();
  out = std::move(l);
  return true;
}

SingleInstance::Result SingleInstance::acquire(const fs::path& dir, const std::string& name,
                                               const SecondLaunch& launch,
                                               std::chrono::milliseconds answer_timeout) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path lock_path = dir / (name + ".lock");
  const fs::path socket_path = dir / (name + ".sock");

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) throw io_error(std::error_code(errno, std::system_category()));
  // The kernel drops the lock when the holder's process dies, so a leftover lock file does not
  // block a new start. O_CLOEXEC above keeps programs that this one executes from inheriting the
  // lock.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) throw io_error(std::error_code(err, std::system_category()));
    // Another instance holds the lock. It binds its socket right after taking the lock, so a connect
    // that fails is retried for a moment.
    const auto deadline = Clock::now() + answer_timeout;
    while (true) {
      // Tried at least once even with a zero timeout; the attempts share one deadline, so a later
      // one waits for its answer only as long as is left.
      if (hand_over(socket_path, launch, deadline)) return {Outcome::HandedOver, nullptr};
      if (Clock::now() >= deadline) return {Outcome::Unreachable, nullptr};
      std::this_thread::sleep_for(20ms);
    }
  }

  // This process is the running instance; a socket left by one that died is replaced.
  int listen_fd = -1;
  // Holding the lock means the old socket file has no running owner, and bind would fail if it
  // still existed. Failure to listen is only logged: this process is still Primary, and later
  // launches end as Unreachable.
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) {
    log::warn(kLogTarget, "socket path too long: " + socket_path.string());
  } else {
    ::unlink(socket_path.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Private to the user; connections are checked for the user's id as well.
    if (bound) ::chmod(socket_path.c_str(), 0600);
    if (!bound || ::listen(listen_fd, 8) != 0) {
      log::warn(kLogTarget, std::string("cannot listen for later launches: ") + std::strerror(errno));
      if (listen_fd >= 0) ::close(listen_fd);
      listen_fd = -1;
    }
  }
  return {Outcome::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(
                                lock_fd, listen_fd, listen_fd >= 0 ? socket_path : fs::path()))};
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  if (listen_fd_ < 0) return;
  // The pipe is what interrupts the thread's endless poll. Without it the thread could not be told
  // to stop and the join would hang, so none is started.
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    wake_fds_[0] = wake_fds_[1] = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

// The flag is set first so that a wait for a control answer ends within about 50 ms; the byte then
// wakes poll, and the join ensures the thread no longer uses the descriptors closed below. A
// handler that is still running delays the join. The socket is removed while the lock is still
// held, because otherwise a new instance could bind its own socket and lose it to this unlink.
SingleInstance::~SingleInstance() {
  stopping_.store(true);
  if (thread_.joinable()) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_fds_[1], &c, 1);
    thread_.join();
  }
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  ::close(lock_fd_);  // releases the lock
}

// Queued launches are delivered in arrival order on the caller's thread, outside the lock because
// deliver takes mu_ itself. Setting an empty handler puts them back in the queue.
void SingleInstance::set_handler(Handler handler) {
  std::vector<SecondLaunch> waiting;
  {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
    waiting.swap(waiting_);
  }
  for (auto& l : waiting) deliver(std::move(l));
}

void SingleInstance::set_control_handler(ControlHandler handler, std::chrono::milliseconds answer_timeout) {
  std::lock_guard lk(mu_);
  control_ = std::move(handler);
  control_timeout_ = answer_timeout;
}

void SingleInstance::deliver(SecondLaunch launch) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    if (!handler_) {
      waiting_.push_back(std::move(launch));
      return;
    }
    // Calling a copy after the lock is released lets the handler call set_handler without
    // deadlock, and keeps a replaced handler alive until its call returns.
    h = handler_;
  }
  h(launch);
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_client(fd);
    ::close(fd);
  }
}

void SingleInstance::serve_client(int fd) {
  if (!peer_is_same_user(fd)) {
    log::warn(kLogTarget, "refused a launch hand-over from another user");
    return;
  }
  std::string line;
  if (!read_line(fd, line, Clock::now() + std::chrono::milliseconds(kClientTimeoutMs))) return;
  if (auto v = nlohmann::json::parse(line, nullptr, false); v.is_object() && v.contains("control")) {
    serve_control(fd, v);
    return;
  }
  SecondLaunch launch;
  if (!decode_second_launch(line, launch)) return;
  // Confirmed before delivery, so the other process can end without waiting for the handler, or
  // for one to be set.
  write_all(fd, "ok\n");
  deliver(std::move(launch));
}

void SingleInstance::serve_control(int fd, const nlohmann::json& request) {
  ControlHandler handler;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lk(mu_);
    handler = control_;
    timeout = control_timeout_;
  }
  if (!handler) {
    log::warn(kLogTarget, "refused a control request: control requests are not enabled");
    write_all(fd, dump(control_error("control requests are not enabled")) + "\n");
    return;
  }
  // Shared with the reply, so an answer that arrives after the wait below has ended still has a
  // live slot to go to, and is simply not read.
  auto slot = std::make_shared<ControlSlot>();
  {
    // Kept until the handler's failure, if any, has been answered.
    auto once = std::make_shared<const ControlReplyOnce>(slot);
    ControlReply reply = [once](nlohmann::json answer) { (*once)(std::move(answer)); };
    // From here only the closure and its copies own the object. When the last copy goes without
    // answering, the destructor fills the slot and the wait below need not run to its deadline.
    once.reset();
    try {
      handler(request, reply);
    } catch (const std::exception& e) {
      slot->fill(control_error(e.what()));
    }
  }
  // Waits in slices so that the instance can go away meanwhile.
  const auto deadline = Clock::now() + timeout;
  nlohmann::json answer;
  {
    std::unique_lock lk(slot->mu);
    while (!slot->answer && !stopping_.load() && Clock::now() < deadline) slot->cv.wait_for(lk, 50ms);
    answer = slot->answer ? *slot->answer : control_error("no answer in time");
  }
  write_all(fd, dump(answer) + "\n");
}

// A failed connection, a timeout and an answer that is not JSON all give nothing. A refusal is a
// normal return value, so callers have to look at "ok".
std::optional<nlohmann::json> send_control_request(const fs::path& dir, const std::string& name,
                                                   const nlohmann::json& request,
                                                   std::chrono::milliseconds timeout) {
  auto reply = exchange(dir / (name + ".sock"), dump(request), Clock::now() + timeout, kMaxAnswer);
  if (!reply) return std::nullopt;
  auto v = nlohmann::json::parse(*reply, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace corvane
