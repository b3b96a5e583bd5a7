#include "utils/http_server.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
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

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handler handler;
  net::io_context io;
  // On a strand of its own: the accept loop re-arms on one I/O thread while the stop closes it from
  // another.
  tcp::acceptor acceptor{net::make_strand(io)};
  std::vector<std::thread> threads;
  // Keeps the I/O threads running until shutdown() has posted its last close: a close posted after they
  // ran out of work would never run, and its connection, holding the server, would hold it for good.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> running;
  std::atomic<bool> stopping{false};
  uint16_t bound_port = 0;

  struct Conn;
  std::mutex conns_mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  void accept();
  void stop_all();
};

struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  std::shared_ptr<Server::Impl> server;
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  bool busy = false;        // a request is being read or answered
  bool keep_alive = false;  // of the answer in progress
  bool head_only = false;
  bool chunked = false;
  bool closed = false;
  std::shared_ptr<BodySource> stream;
  bool watching = false;  // a read that notices a client gone runs beside a stream
  bool resume_after_watch = false;
  std::string out;  // bytes being written
  int file = -1;    // the file piece being sent
  uint64_t file_offset = 0;
  uint64_t file_left = 0;
  std::optional<net::steady_timer> linger_timer;
  std::unique_ptr<std::array<char, 16384>> drain_buffer;  // made when the connection lingers
  std::size_t drain_left = 16 << 20;

  Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock) : server(std::move(s)), socket(std::move(sock)) {}
  // The entry leaves the server's list with the connection: a weak reference left behind would keep
  // the connection's memory for as long as the server runs.
  ~Conn() {
    std::lock_guard lock(server->conns_mu);
    server->conns.erase(this);
  }

  void start() { read_next(); }

  void close() {
    if (closed) return;
    closed = true;
    if (stream) {
      stream->cancel();
      stream.reset();
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Called on the connection's strand when the server stops.
  void on_stop() {
    if (!busy) close();
  }

  void read_next() {
    busy = false;
    if (server->stopping || closed) return close();
    parser.emplace();
    parser->body_limit(server->options.body_limit);
    parser->header_limit(64 * 1024);
    bhttp::async_read_header(
        socket, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    // A declared length over the limit is known from the head: answered like a body over the limit.
    if (ec == bhttp::error::body_limit) return on_body(ec);
    if (ec == net::error::eof || ec == bhttp::error::end_of_stream || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || !socket.is_open())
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
    bhttp::async_read(socket, buffer, *parser,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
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
    try {
      server->handler(request, respond);
    } catch (const std::exception& e) {
      respond(Response::text(500, e.what()));
    }
  }

  void write_response(Response r) {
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
    net::async_write(socket, net::buffer(out),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       if (self->stream) {
                         self->watch();
                         self->pump();
                       } else {
                         self->finish();
                       }
                     });
  }

  // A read beside the stream: the client's leaving ends the stream at once. Bytes that arrive (a next
  // request) are kept in the buffer for the parser.
  void watch() {
    watching = true;
    socket.async_read_some(buffer.prepare(4096),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->watching = false;
                             if (!ec) {
                               self->buffer.commit(n);
                               if (self->stream && self->buffer.size() < 64 * 1024) return self->watch();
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
    net::async_write(socket, net::buffer(out),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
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
        socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->close();
          self->send_file();
        });
        return;
      }
      // A read error, or a file shorter than its piece.
      return close();
    }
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
    linger_timer.emplace(socket.get_executor());
    linger_timer->expires_after(std::chrono::seconds(2));
    linger_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    drain_buffer = std::make_unique<std::array<char, 16384>>();
    drain();
  }

  void drain() {
    socket.async_read_some(net::buffer(*drain_buffer),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec || n >= self->drain_left) {
                               if (self->linger_timer) self->linger_timer->cancel();
                               return self->close();
                             }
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

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(io),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec) {
                            if (self->stopping || !self->acceptor.is_open()) return;
                            return self->accept();
                          }
                          if (self->stopping) return;
                          beast::error_code ignored;
                          socket.set_option(tcp::no_delay(true), ignored);
                          auto conn = std::make_shared<Conn>(self, std::move(socket));
                          {
                            std::lock_guard lock(self->conns_mu);
                            self->conns[conn.get()] = conn;
                          }
                          net::dispatch(conn->socket.get_executor(), [conn] { conn->start(); });
                          self->accept();
                        });
}

void Server::Impl::stop_all() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (auto c = it->second.lock()) {
        live.push_back(std::move(c));
        ++it;
      } else {
        it = conns.erase(it);
      }
    }
  }
  for (auto& c : live) net::post(c->socket.get_executor(), [c] { c->on_stop(); });
}

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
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
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return ec.message();
  }
  impl_->bound_port = acc.local_endpoint(ec).port();
  impl_->running.emplace(impl_->io.get_executor());
  impl_->accept();
  unsigned n =
      impl_->options.threads ? impl_->options.threads : static_cast<unsigned>(rt::usable_cpu_count());
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
  return std::nullopt;
}

uint16_t Server::port() const {
  return impl_->bound_port;
}

void Server::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  auto impl = impl_;
  if (impl->threads.empty()) {
    // Never started, or its start failed: no loop would run a posted close, which would then hold the
    // server in its own queue for good.
    beast::error_code ec;
    impl->acceptor.close(ec);
    return;
  }
  net::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  impl->stop_all();
  impl->running.reset();
}

void Server::wait() {
  for (auto& t : impl_->threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void ShutdownSignal::signal() {
  {
    std::lock_guard lock(mu_);
    signalled_ = true;
  }
  cv_.notify_all();
}

void ShutdownSignal::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return signalled_; });
}

bool ShutdownSignal::signalled() const {
  std::lock_guard lock(mu_);
  return signalled_;
}

void serve_until_signalled(std::shared_ptr<Server> server, std::shared_ptr<ShutdownSignal> signal,
                           std::function<void()> on_stopped) {
  std::thread([server = std::move(server), signal = std::move(signal), on_stopped = std::move(on_stopped)] {
    signal->wait();
    server->shutdown();
    server->wait();
    if (on_stopped) on_stopped();
  }).detach();
}

}  // namespace corvane::http
