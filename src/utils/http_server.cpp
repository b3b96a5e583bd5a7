#include "utils/http_server.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "utils/http_client.hpp"
#include "utils/runtime.hpp"
#include "utils/utf8.hpp"

namespace corvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t i = 1;
  while (true) {
    auto j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool is_local_host_name(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1";
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// ---- router ------------------------------------------------------------------------------------------

Router& Router::route(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
  r.tail = !r.segments.empty() && r.segments.back().starts_with("{*");
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return *this;
}

void Router::handle(Request& request, Responder respond) const {
  const auto parts = split_path(request.path);
  bool path_known = false;
  for (const auto& r : routes_) {
    std::vector<std::string> captures;
    bool match = true;
    const std::size_t fixed = r.tail ? r.segments.size() - 1 : r.segments.size();
    if (r.tail ? parts.size() < r.segments.size() : parts.size() != r.segments.size()) continue;
    for (std::size_t i = 0; i < fixed && match; ++i) {
      const auto& seg = r.segments[i];
      if (seg.size() > 1 && seg.front() == '{' && seg.back() == '}')
        captures.push_back(percent_decode(parts[i]));
      else
        match = seg == parts[i];
    }
    if (!match) continue;
    if (r.tail) {
      // Everything after the fixed segments and their slashes, as sent.
      std::size_t offset = 1;
      for (std::size_t i = 0; i < fixed; ++i) offset += parts[i].size() + 1;
      captures.push_back(percent_decode(std::string_view(request.path).substr(offset)));
    }
    path_known = true;
    const bool method_ok = r.method == request.method || (r.method == "GET" && request.method == "HEAD");
    if (!method_ok) continue;
    for (const auto& c : captures) {
      if (!is_valid_utf8(c)) {
        respond(Response::text(400, "Invalid URL: path segment is not valid UTF-8"));
        return;
      }
    }
    request.captures = std::move(captures);
    r.handler(request, std::move(respond));
    return;
  }
  respond(Response::empty(path_known ? 405 : 404));
}

Handler Router::handler() const {
  auto self = std::make_shared<Router>(*this);
  return [self](Request& request, Responder respond) { self->handle(request, std::move(respond)); };
}

// ---- origin policy -----------------------------------------------------------------------------------

bool is_local_origin(std::string_view origin) {
  if (origin == "corvane://localhost") return true;
  if (!origin.starts_with("http://")) return false;
  std::string_view rest = origin.substr(7);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    rest = rest.substr(0, colon);
  }
  return is_local_host_name(rest);
}

bool is_local_host(std::string_view host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  std::string name(host.substr(0, host.size() - suffix.size()));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return is_local_host_name(name);
}

bool is_local_request(const Request& request, uint16_t port) {
  if (auto host = request.header("Host")) return is_local_host(*host, port);
  return request.version == 10 && request.from_loopback;
}

// ---- server ------------------------------------------------------------------------------------------

std::stop_token Request::watch_client() {
  return client_watch ? client_watch->client_gone() : std::stop_token();
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
// How often the deadlines of the connections are looked at.
constexpr auto kSweepEvery = std::chrono::seconds(1);
// How long an answered connection that is being closed reads and drops what its client still sends.
constexpr auto kLinger = std::chrono::seconds(2);
// Waits after a failed accept (descriptors or memory ran out), doubled on each failure in a row.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryMost = std::chrono::milliseconds(1000);
// How long a connection must have waited for a request before it may be let go to make room.
constexpr auto kIdleEnough = std::chrono::milliseconds(250);

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t ns_after(std::chrono::milliseconds d) {
  return now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Descriptors of the servers are not handed to programs the process starts.
void close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool out_of_resources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

struct IoThreads::Impl {
  net::io_context io;
  // Keeps the threads running while no server has work for them (a context whose work runs out stops).
  std::optional<net::executor_work_guard<net::io_context::executor_type>> running;
  std::vector<std::thread> threads;

  void start(unsigned n) {
    n = n ? n : static_cast<unsigned>(rt::usable_cpu_count());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  void join() {
    for (auto& t : threads)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
};

IoThreads::IoThreads(unsigned threads) : impl(std::make_shared<Impl>()) {
  impl->running.emplace(impl->io.get_executor());
  impl->start(threads);
}

IoThreads::~IoThreads() {
  impl->running.reset();
  impl->io.stop();
  impl->join();
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handler handler;
  // The I/O threads: the server's own (made by start(), ended by the stop) or shared ones.
  std::shared_ptr<IoThreads::Impl> runtime;
  bool own_runtime = false;
  net::io_context& io;
  // On a strand of its own: the accept loop re-arms on one I/O thread while the stop closes it from
  // another. The sweep of deadlines and the accept back-off run there too.
  tcp::acceptor acceptor;
  net::steady_timer sweeper;
  net::steady_timer accept_retry;
  std::chrono::milliseconds accept_backoff{0};
  std::atomic<bool> stopping{false};
  uint16_t bound_port = 0;

  struct Conn;
  mutable std::mutex conns_mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  // The accept loop and the connections alive; the stop is complete when none is left.
  std::mutex live_mu;
  std::condition_variable live_cv;
  int live = 0;
  std::vector<std::function<void()>> stopped_actions;

  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        runtime(options.io ? options.io->impl : std::make_shared<IoThreads::Impl>()),
        own_runtime(!options.io),
        io(runtime->io),
        acceptor(net::make_strand(io)),
        sweeper(acceptor.get_executor()),
        accept_retry(acceptor.get_executor()) {}

  void accept();
  void on_accepted(tcp::socket socket);
  void accept_done() { leave(); }
  void sweep();
  void stop_all();
  // The connection that has waited longest for a request, when it has waited kIdleEnough at least: a
  // connection just made (its request may be on its way) is never let go for another.
  std::shared_ptr<Conn> longest_waiting();

  void enter() {
    std::lock_guard lock(live_mu);
    ++live;
  }
  void leave() {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(live_mu);
      if (--live > 0 || !stopping) return;
      actions.swap(stopped_actions);
    }
    live_cv.notify_all();
    // Nothing is left to sweep: the timer lets go of the server.
    net::post(acceptor.get_executor(), [self = shared_from_this()] { self->sweeper.cancel(); });
    for (auto& a : actions) a();
  }
  bool ended() {
    std::lock_guard lock(live_mu);
    return live == 0;
  }
};

struct Server::Impl::Conn : std::enable_shared_from_this<Conn>, Request::ClientWatch {
  std::shared_ptr<Server::Impl> server;
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  bool busy = false;        // a request is being read or answered
  bool keep_alive = false;  // of the answer in progress
  bool head_only = false;
  bool chunked = false;
  bool closed = false;
  bool awaiting = false;  // the handler's answer has not begun
  bool watch_wanted = false;
  std::optional<std::stop_source> gone;  // stopped when the client has gone (watch_client)
  std::shared_ptr<BodySource> stream;
  bool watching = false;  // a read that notices a client gone runs beside a stream or an awaited answer
  bool resume_after_watch = false;
  std::string out;  // bytes being written
  int file = -1;    // the file piece being sent
  uint64_t file_offset = 0;
  uint64_t file_left = 0;
  std::unique_ptr<std::array<char, 16384>> drain_buffer;  // made when the connection lingers
  std::size_t drain_left = 16 << 20;
  // Read by the sweep and the accept loop from other threads: when the current phase runs out, and
  // since when the connection has waited for a request (kNoDeadline: it is not waiting).
  std::atomic<int64_t> deadline{kNoDeadline};
  std::atomic<int64_t> waiting_since{kNoDeadline};

  Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock) : server(std::move(s)), socket(std::move(sock)) {
    server->enter();
  }
  // The entry leaves the server's list with the connection: a weak reference left behind would keep
  // the connection's memory for as long as the server runs.
  ~Conn() override {
    {
      std::lock_guard lock(server->conns_mu);
      server->conns.erase(this);
    }
    server->leave();
  }

  void start() { read_next(); }

  void set_deadline(std::chrono::milliseconds d) { deadline.store(ns_after(d), std::memory_order_relaxed); }
  void clear_deadline() { deadline.store(kNoDeadline, std::memory_order_relaxed); }

  // From the sweep, on the connection's strand: the phase ran out unless it was renewed meanwhile.
  void on_deadline() {
    if (closed || deadline.load(std::memory_order_relaxed) > now_ns()) return;
    close();
  }

  // Another connection needs the room: closed if it still waits for a request.
  void evict() {
    if (!closed && !busy) close();
  }

  std::stop_token client_gone() override {
    watch_wanted = true;
    if (!gone) gone.emplace();
    return gone->get_token();
  }

  void close() {
    if (closed) return;
    closed = true;
    clear_deadline();
    waiting_since.store(kNoDeadline, std::memory_order_relaxed);
    if (stream) {
      stream->cancel();
      stream.reset();
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    if (gone) gone->request_stop();
  }

  // Called on the connection's strand when the server stops.
  void on_stop() {
    if (!busy) close();
  }

  void read_next() {
    busy = false;
    watch_wanted = false;
    gone.reset();
    if (server->stopping || closed) return close();
    parser.emplace();
    parser->body_limit(server->options.body_limit);
    parser->header_limit(64 * 1024);
    waiting_since.store(now_ns(), std::memory_order_relaxed);
    if (buffer.size() > 0) return read_header();
    // Until the first bytes of the next request: the idle limit; from there, the head's.
    set_deadline(server->options.idle_timeout);
    socket.async_read_some(buffer.prepare(8192),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec || self->closed) return self->close();
                             self->buffer.commit(n);
                             self->read_header();
                           });
  }

  // The head from what has arrived (mostly all of it, in the first read), else the rest as it comes.
  void read_header() {
    beast::error_code ec;
    const std::size_t used = parser->put(buffer.data(), ec);
    buffer.consume(used);
    if (ec != bhttp::error::need_more) {
      if (ec || parser->is_header_done()) return on_header(ec);
    }
    set_deadline(server->options.header_timeout);
    bhttp::async_read_header(
        socket, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    waiting_since.store(kNoDeadline, std::memory_order_relaxed);
    // A declared length over the limit is known from the head: answered like a body over the limit.
    if (ec == bhttp::error::body_limit) return on_body(ec);
    if (ec == net::error::eof || ec == bhttp::error::end_of_stream || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || !socket.is_open() || closed)
      return close();
    if (ec) {
      // A request the reader cannot take: answered once, then the connection ends.
      busy = true;
      keep_alive = false;
      head_only = false;
      if (server->options.bad_request) {
        const auto raw = buffer.cdata();
        return write_response(
            server->options.bad_request(std::string_view(static_cast<const char*>(raw.data()), raw.size())));
      }
      return write_response(Response::empty(400));
    }
    busy = true;
    auto& req = parser->get();
    auto expect = req[bhttp::field::expect];
    if (iequals(expect, "100-continue") && !parser->is_done()) {
      out = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(server->options.idle_timeout);
      net::async_write(socket, net::buffer(out),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser->is_done()) return on_body({});
    set_deadline(server->options.idle_timeout);
    bhttp::async_read(socket, buffer, *parser,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    clear_deadline();
    if (closed) return;
    auto& msg = parser->get();
    Request request;
    if (ec == bhttp::error::body_limit) {
      request.body_too_large = true;
      request.body_error = "length limit exceeded";
    } else if (ec == net::error::eof || ec == bhttp::error::end_of_stream ||
               ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return close();
    } else if (ec) {
      request.body_error = ec.message();
    }
    request.method = std::string(msg.method_string());
    request.version = static_cast<int>(msg.version());
    beast::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    request.from_loopback = !peer_ec && peer.address().is_loopback();
    request.target = std::string(msg.target());
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& f : msg)
      request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!ec) request.body = std::move(msg.body());
    keep_alive = msg.keep_alive() && !request.body_error;
    head_only = request.method == "HEAD";

    auto guard = std::make_shared<net::executor_work_guard<net::any_io_executor>>(socket.get_executor());
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Responder respond = [self = shared_from_this(), guard, answered](Response response) {
      if (answered->exchange(true)) return;
      // Inline when the handler answers on the connection's own strand (a 404, a refusal).
      net::dispatch(self->socket.get_executor(),
                    [self, guard, r = std::move(response)]() mutable { self->write_response(std::move(r)); });
    };
    awaiting = true;
    request.client_watch = this;
    try {
      server->handler(request, respond);
    } catch (const std::exception& e) {
      respond(Response::text(500, e.what()));
    }
    // The answer is still to come and the handler wants to know whether anyone still waits for it.
    if (watch_wanted && awaiting && !closed && !watching) watch();
  }

  void write_response(Response r) {
    awaiting = false;
    if (closed) return;
    if (r.close) keep_alive = false;
    std::string head = "HTTP/1.1 " + http_status_text(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    chunked = false;
    const bool has_length = std::any_of(r.headers.begin(), r.headers.end(),
                                        [](const auto& h) { return iequals(h.first, "Content-Length"); });
    if (has_length)
      ;  // the handler placed it among its headers
    else if (r.stream && r.content_length)
      head += "Content-Length: " + std::to_string(*r.content_length) + "\r\n";
    else if (r.stream)
      chunked = true, head += "Transfer-Encoding: chunked\r\n";
    else
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!head_only) head += r.body;
    out = std::move(head);
    stream = head_only ? nullptr : r.stream;
    if (head_only && r.stream) r.stream->cancel();
    set_deadline(server->options.idle_timeout);
    net::async_write(socket, net::buffer(out),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->clear_deadline();
                       if (self->stream) {
                         if (!self->watching) self->watch();
                         self->pump();
                       } else {
                         self->finish();
                       }
                     });
  }

  // A read beside a stream or an awaited answer: the client's leaving ends the connection at once (and
  // stops what watch_client handed out). Bytes that arrive (a next request) are kept in the buffer for
  // the parser.
  void watch() {
    watching = true;
    socket.async_read_some(buffer.prepare(4096),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->watching = false;
                             if (!ec) {
                               self->buffer.commit(n);
                               if ((self->stream || self->awaiting) && self->buffer.size() < 64 * 1024)
                                 return self->watch();
                               if (self->resume_after_watch)
                                 self->resume_after_watch = false, self->read_next();
                               return;
                             }
                             if (ec == net::error::operation_aborted && self->resume_after_watch) {
                               self->resume_after_watch = false;
                               return self->read_next();
                             }
                             self->close();
                           });
  }

  void pump() {
    auto s = stream;
    if (!s || closed) return;
    auto guard = std::make_shared<net::executor_work_guard<net::any_io_executor>>(socket.get_executor());
    s->next([self = shared_from_this(), guard](Piece piece) {
      net::post(self->socket.get_executor(),
                [self, guard, p = std::move(piece)]() mutable { self->on_piece(std::move(p)); });
    });
  }

  void on_piece(Piece p) {
    if (closed || !stream) return;
    if (p.failed) return close();
    if (p.file >= 0) {
      if (chunked) return close();  // file pieces belong to sized bodies
      file = p.file;
      file_offset = p.file_offset;
      file_left = p.file_length;
      return send_file();
    }
    if (p.end) {
      stream.reset();
      if (!chunked) return finish();
      out = "0\r\n\r\n";
    } else if (chunked) {
      if (p.data.empty()) return pump();
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", p.data.size());
      out = size + p.data + "\r\n";
    } else {
      out = std::move(p.data);
    }
    set_deadline(server->options.idle_timeout);
    net::async_write(socket, net::buffer(out),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       // A stream that waits for its next piece (an idle event stream) has no limit.
                       self->clear_deadline();
                       if (self->stream)
                         self->pump();
                       else
                         self->finish();
                     });
  }

  // Sends the file piece straight from the file to the socket, as far as the socket takes it, then
  // waits until it takes more.
  void send_file() {
    constexpr uint64_t kStep = 4 << 20;
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    while (file_left > 0) {
      if (closed) return;
      off_t offset = static_cast<off_t>(file_offset);
      const ssize_t n = ::sendfile(socket.native_handle(), file, &offset,
                                   static_cast<std::size_t>(std::min(file_left, kStep)));
      if (n > 0) {
        file_offset += static_cast<uint64_t>(n);
        file_left -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A client that takes nothing more for the idle limit is let go.
        set_deadline(server->options.idle_timeout);
        socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->close();
          self->send_file();
        });
        return;
      }
      // A read error, or a file shorter than its piece.
      return close();
    }
    clear_deadline();
    file = -1;
    if (stream)
      pump();
    else
      finish();
  }

  // Ends the connection after an answer: the sending side first, then what the client still sends
  // (the rest of a refused body) is read and dropped for a short while, so that the client reads the
  // answer instead of a reset.
  void linger_close() {
    if (closed) return;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    set_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
    drain_buffer = std::make_unique<std::array<char, 16384>>();
    drain();
  }

  void drain() {
    socket.async_read_some(net::buffer(*drain_buffer),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec || n >= self->drain_left) return self->close();
                             self->drain_left -= n;
                             self->drain();
                           });
  }

  void finish() {
    if (!keep_alive || server->stopping) return linger_close();
    if (watching) {
      resume_after_watch = true;
      beast::error_code ec;
      socket.cancel(ec);
      return;
    }
    read_next();
  }
};

std::shared_ptr<Server::Impl::Conn> Server::Impl::longest_waiting() {
  std::shared_ptr<Conn> oldest;
  int64_t since = now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleEnough).count();
  std::lock_guard lock(conns_mu);
  for (const auto& [raw, weak] : conns) {
    auto c = weak.lock();  // none for a connection that is ending
    if (!c) continue;
    const int64_t s = c->waiting_since.load(std::memory_order_relaxed);
    if (s < since) {
      oldest = std::move(c);
      since = s;
    }
  }
  return oldest;
}

void Server::Impl::accept() {
  acceptor.async_accept(
      net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopping || !self->acceptor.is_open()) return self->accept_done();
        if (ec) {
          // Out of descriptors or memory the accept fails again at once: room is made by letting go of the
          // connection that has waited longest for a request, and the next try waits a little, longer after
          // each failure in a row, so that the loop never spins.
          if (out_of_resources(ec)) {
            if (auto idle = self->longest_waiting())
              net::post(idle->socket.get_executor(), [idle] { idle->evict(); });
          }
          self->accept_backoff = std::min<std::chrono::milliseconds>(
              kAcceptRetryMost, self->accept_backoff.count() ? self->accept_backoff * 2 : kAcceptRetryFirst);
          self->accept_retry.expires_after(self->accept_backoff);
          self->accept_retry.async_wait([self](beast::error_code ec) {
            if (ec || self->stopping || !self->acceptor.is_open()) return self->accept_done();
            self->accept();
          });
          return;
        }
        self->accept_backoff = std::chrono::milliseconds(0);
        self->on_accepted(std::move(socket));
        self->accept();
      });
}

void Server::Impl::on_accepted(tcp::socket socket) {
  close_on_exec(socket.native_handle());
  beast::error_code ignored;
  std::size_t open_now;
  {
    std::lock_guard lock(conns_mu);
    open_now = conns.size();
  }
  if (open_now >= options.max_connections) {
    // Room for the new one: the connection that has waited longest for a request goes. When every
    // connection is busy, the new one is told so.
    if (auto idle = longest_waiting()) {
      net::post(idle->socket.get_executor(), [idle] { idle->evict(); });
    } else {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: "
          "close\r\n\r\n";
      (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      socket.close(ignored);
      return;
    }
  }
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Conn>(shared_from_this(), std::move(socket));
  {
    std::lock_guard lock(conns_mu);
    conns[conn.get()] = conn;
  }
  net::dispatch(conn->socket.get_executor(), [conn] { conn->start(); });
}

void Server::Impl::sweep() {
  sweeper.expires_after(kSweepEvery);
  sweeper.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    const int64_t now = now_ns();
    std::vector<std::shared_ptr<Conn>> due;
    {
      std::lock_guard lock(self->conns_mu);
      for (const auto& [raw, weak] : self->conns) {
        auto c = weak.lock();
        if (c && c->deadline.load(std::memory_order_relaxed) <= now) due.push_back(std::move(c));
      }
    }
    for (auto& c : due) net::post(c->socket.get_executor(), [c] { c->on_deadline(); });
    if (self->stopping && self->ended()) return;
    self->sweep();
  });
}

void Server::Impl::stop_all() {
  std::vector<std::shared_ptr<Conn>> live_conns;
  {
    std::lock_guard lock(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (auto c = it->second.lock()) {
        live_conns.push_back(std::move(c));
        ++it;
      } else {
        it = conns.erase(it);
      }
    }
  }
  for (auto& c : live_conns) net::post(c->socket.get_executor(), [c] { c->on_stop(); });
}

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->handler = std::move(handler);
}

Server::~Server() {
  shutdown();
  wait();
}

std::optional<std::string> Server::start() {
  beast::error_code ec;
  const auto address = net::ip::make_address(impl_->options.address, ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(address, impl_->options.port);
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(acc.native_handle());
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return ec.message();
  }
  impl_->bound_port = acc.local_endpoint(ec).port();
  impl_->enter();  // the accept loop
  if (impl_->own_runtime) impl_->runtime->running.emplace(impl_->io.get_executor());
  net::dispatch(acc.get_executor(), [impl = impl_] {
    impl->accept();
    impl->sweep();
  });
  if (impl_->own_runtime) impl_->runtime->start(impl_->options.threads);
  return std::nullopt;
}

uint16_t Server::port() const {
  return impl_->bound_port;
}

std::size_t Server::connections() const {
  std::lock_guard lock(impl_->conns_mu);
  return impl_->conns.size();
}

void Server::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  auto impl = impl_;
  if (impl->ended()) {
    // Never started, or its start failed: nothing runs a posted close, which would then hold the server
    // in its own queue for good.
    beast::error_code ec;
    impl->acceptor.close(ec);
    return;
  }
  net::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_retry.cancel();
  });
  impl->stop_all();
  if (impl->own_runtime) impl->runtime->running.reset();
}

void Server::wait() {
  {
    std::unique_lock lock(impl_->live_mu);
    impl_->live_cv.wait(lock, [&] { return impl_->live == 0; });
  }
  if (impl_->own_runtime) impl_->runtime->join();
}

void Server::when_stopped(std::function<void()> action) {
  {
    std::lock_guard lock(impl_->live_mu);
    if (impl_->live > 0 || !impl_->stopping) {
      impl_->stopped_actions.push_back(std::move(action));
      return;
    }
  }
  action();
}

void ShutdownSignal::signal() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    if (signalled_) return;
    signalled_ = true;
    actions.swap(actions_);
  }
  for (auto& a : actions) a();
}

bool ShutdownSignal::signalled() const {
  std::lock_guard lock(mu_);
  return signalled_;
}

void ShutdownSignal::on_signal(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    if (!signalled_) {
      actions_.push_back(std::move(action));
      return;
    }
  }
  action();
}

namespace {

// The servers that serve until their signal: held here, not by their signals, so that dropping every
// reference to a signal leaves its server serving.
struct Serving {
  std::mutex mu;
  std::unordered_map<Server*, std::shared_ptr<Server>> servers;
};

Serving& serving() {
  static auto* s = new Serving();
  return *s;
}

}  // namespace

void serve_until_signalled(std::shared_ptr<Server> server, std::shared_ptr<ShutdownSignal> signal,
                           std::function<void()> on_stopped) {
  Server* key = server.get();
  {
    std::lock_guard lock(serving().mu);
    serving().servers.emplace(key, std::move(server));
  }
  signal->on_signal([key, on_stopped = std::move(on_stopped)]() mutable {
    std::shared_ptr<Server> stopping;
    {
      std::lock_guard lock(serving().mu);
      auto it = serving().servers.find(key);
      if (it == serving().servers.end()) return;
      stopping = it->second;
    }
    stopping->shutdown();
    // The last connection may end on one of the server's own I/O threads, which the release of the
    // server joins: a short-lived thread of its own releases it.
    stopping->when_stopped([key, on_stopped = std::move(on_stopped)]() mutable {
      std::thread([key, on_stopped = std::move(on_stopped)] {
        std::shared_ptr<Server> released;
        {
          std::lock_guard lock(serving().mu);
          auto it = serving().servers.find(key);
          if (it != serving().servers.end()) {
            released = std::move(it->second);
            serving().servers.erase(it);
          }
        }
        released.reset();
        if (on_stopped) on_stopped();
      }).detach();
    });
  });
}

}  // namespace corvane::http
