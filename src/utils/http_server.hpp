#pragma once
// A small HTTP/1.1 server for the loopback servers of the program (local API, media): one listener,
// an I/O context run by a pool of threads, asynchronous handlers that answer from any thread, bodies
// sent whole or streamed piece by piece (server-sent events, files) without a thread per stream, and a
// graceful stop. Asio/Beast stay inside the .cpp.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent
  std::string path;    // the target before "?"
  std::string query;   // after "?", raw
  Headers headers;     // as sent, in order
  std::string body;
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool from_loopback = false;  // the peer's address is a loopback address
  // Set when the body could not be read: "length limit exceeded" when it is longer than the limit,
  // else the cause. The connection is closed after the answer.
  std::optional<std::string> body_error;
  bool body_too_large = false;
  // Captures of the matched route, percent-decoded, in pattern order.
  std::vector<std::string> captures;

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

  // For an answer that takes a while (one that waits for a peer): from now until the answer is
  // written, the connection looks out for its client, and the token is stopped once the client has
  // gone (closed or reset its connection) or the connection ended. Called during the handler's call;
  // without a connection (a request made in a test) the token never stops.
  std::stop_token watch_client();

  struct ClientWatch {
    virtual ~ClientWatch() = default;
    virtual std::stop_token client_gone() = 0;
  };
  ClientWatch* client_watch = nullptr;  // the connection, during the handler's call
};

// One piece of a streamed body: bytes, the end, or a failure (the connection is then closed).
struct Piece {
  std::string data;
  bool end = false;
  bool failed = false;
  // Set instead of `data` in a sized body: `file_length` bytes of the open file `file` from
  // `file_offset`, sent by the kernel without passing through the program. The source keeps the file
  // open until its next piece is asked for. A file that ends early closes the connection.
  int file = -1;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
};

// A body produced while it is sent. The connection asks for one piece at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Delivers the next piece through `deliver`, once, from any thread.
  virtual void next(std::function<void(Piece)> deliver) = 0;
  // The client went away (or the connection failed); no further next() follows.
  virtual void cancel() {}
};

struct Response {
  int status = 200;
  Headers headers;  // written in this order
  std::string body;
  // When set the body comes from here: with `content_length` as a sized body, else chunked. A
  // Content-Length among `headers` is written where it stands instead of after them.
  std::shared_ptr<BodySource> stream;
  std::optional<uint64_t> content_length;
  bool close = false;  // close the connection after the answer

  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status) { return Response{status, {}, {}, nullptr, std::nullopt, false}; }
  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Answers a request exactly once, from any thread.
using Responder = std::function<void(Response)>;
using Handler = std::function<void(Request&, Responder)>;

// ---- routing ---------------------------------------------------------------------------------------

// Routes matched on the exact path. A pattern segment "{name}" captures one path segment
// (percent-decoded); a last segment "{*name}" captures the rest of the path, slashes included, so
// "/media/{*path}" on "/media//a" captures "/a". A capture that is not UTF-8 after decoding is refused
// with 400. A GET route answers HEAD too (the connection drops the body). No path: 404; a known path
// with another method: 405; both with an empty body.
class Router {
 public:
  Router& route(std::string method, std::string pattern, Handler handler);
  void handle(Request& request, Responder respond) const;
  Handler handler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool tail = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// ---- loopback origin policy --------------------------------------------------------------------------

// The program's own origin ("corvane://localhost") and http origins on localhost or 127.0.0.1 (any
// port). "null" and everything else are foreign.
bool is_local_origin(std::string_view origin);
// "127.0.0.1:{port}" or "localhost:{port}"; host names compare without case.
bool is_local_host(std::string_view host, uint16_t port);
// Whether a loopback server on `port` serves the request: its Host names this server; an HTTP/1.0
// request, which need not send a Host, is served without one when it comes from loopback. Browsers
// always send Host, so a page of a foreign name (DNS rebinding) is still refused.
bool is_local_request(const Request& request, uint16_t port);

// ---- server ------------------------------------------------------------------------------------------

// I/O threads that servers share: the threads are made with the object and run until it ends, so that
// servers started one after another (and old ones still serving their last connections) add none.
class IoThreads {
 public:
  explicit IoThreads(unsigned threads = 0);  // 0: one per logical processor
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  unsigned threads = 0;           // I/O threads of the server's own; 0: one per logical processor
  std::shared_ptr<IoThreads> io;  // shared I/O threads instead of threads of its own
  uint64_t body_limit = 1 << 20;  // longer bodies end as body_error "length limit exceeded"
  // A connection is closed when the head of a request has not arrived in full `header_timeout` after
  // its first byte, when no request begins within `idle_timeout` (after the connection was made or
  // the last answer was written), and when a body read or an answer's write makes no progress for
  // `idle_timeout`. A handler's own wait and a streamed body that waits for its next piece (an event
  // stream) have no limit. Checked about once a second.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  // Open connections at most. A connection beyond them closes the one that has waited longest for a
  // request (a quarter of a second at least); when there is none, it is answered 503 and closed. When
  // descriptors run out, such a connection is let go as well, and the accept is tried again after a pause (10
  // ms, doubled up to 1 s while it keeps failing).
  std::size_t max_connections = 1024;
  // The answer to a request head that cannot be read, given the head's raw bytes as received (as far
  // as they arrived); none: 400 with an empty body. The connection ends after it.
  std::function<Response(std::string_view raw_head)> bad_request;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();  // shuts down and waits
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. Returns the system's error text when the bind fails.
  std::optional<std::string> start();
  // The port actually bound (after start()).
  uint16_t port() const;
  // Graceful stop: the listener closes at once, idle connections are closed, answers in progress
  // (streams included) go on until they end. Returns at once; safe to call more than once.
  void shutdown();
  // Waits until every connection has ended and the threads of its own have stopped.
  void wait();
  // Runs `action` once the server has stopped and its last connection has ended, on the thread that
  // ended it (or at once when that has happened).
  void when_stopped(std::function<void()> action);
  // Connections open now.
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A reference-counted stop notice: signal() is kept, so a signal given before anyone listens is not
// lost. Dropping a reference signals nothing.
class ShutdownSignal {
 public:
  void signal();
  bool signalled() const;
  // Runs `action` once the signal is given: at once when it has been, else on the thread that gives it.
  void on_signal(std::function<void()> action);

 private:
  mutable std::mutex mu_;
  bool signalled_ = false;
  std::vector<std::function<void()>> actions_;
};

// Serves until `signal` is given, then stops `server` gracefully; once its last connection has ended
// the server is released and `on_stopped` runs. No thread waits meanwhile.
void serve_until_signalled(std::shared_ptr<Server> server, std::shared_ptr<ShutdownSignal> signal,
                           std::function<void()> on_stopped = {});

}  // namespace corvane::http
