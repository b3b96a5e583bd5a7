#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "support/loopback_clients.hpp"
#include "support/raw_http_client.hpp"
#include "support/test_support.hpp"
#include "utils/http_server.hpp"
#include "utils/process.hpp"

namespace corvane {
namespace {

// A streamed body whose pieces the test hands over one at a time.
class HandFedSource final : public http::BodySource {
 public:
  void next(std::function<void(http::Piece)> deliver) override {
    std::lock_guard lock(mu_);
    waiting_ = std::move(deliver);
    cv_.notify_all();
  }
  void give(http::Piece piece) {
    std::function<void(http::Piece)> deliver;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return waiting_ != nullptr; });
      deliver = std::exchange(waiting_, nullptr);
    }
    deliver(std::move(piece));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(http::Piece)> waiting_;
};

TEST(HttpServerStop, AStreamInProgressGoesOnAfterTheStopAndEndsCleanly) {
  auto source = std::make_shared<HandFedSource>();
  http::ServerOptions options;
  options.threads = 1;
  auto server = std::make_shared<http::Server>(options, [source](http::Request&, http::Responder respond) {
    http::Response r;
    r.header("Content-Type", "text/event-stream");
    r.stream = source;
    respond(std::move(r));
  });
  ASSERT_FALSE(server->start());
  const uint16_t port = server->port();
  testing::RawConnection stream(port);
  stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  source->give(http::Piece{"data: a\n\n"});
  stream.read_until("data: a\n\n");

  server->shutdown();
  // The listener closed before the next piece was written (one I/O thread, in order).
  source->give(http::Piece{"data: b\n\n"});
  EXPECT_NE(stream.read_until("data: b\n\n").find("data: b\n\n"), std::string::npos);
  EXPECT_FALSE(testing::can_connect(port));
  EXPECT_FALSE(stream.closed_by_peer());

  source->give(http::Piece{{}, true});
  EXPECT_TRUE(stream.read_all().ends_with("0\r\n\r\n"));
  stream.close();
  server->wait();
}

// A connection that ends while the server stops must not keep the server (and with it the handler and
// everything the handler holds) alive once its threads are gone. The end of the connection and the stop
// race, so the pair is repeated.
TEST(HttpServerStop, LetsGoOfItsHandlerOnceStopped) {
  for (int i = 0; i < 200; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    http::ServerOptions options;
    options.threads = 2;
    auto server = std::make_shared<http::Server>(
        options, [held = std::move(held)](http::Request&, http::Responder respond) {
          respond(http::Response::text(200, "ok"));
        });
    ASSERT_FALSE(server->start());
    EXPECT_EQ(testing::request(server->port(), "GET", "/").status, 200);
    server->shutdown();
    server->wait();
    server.reset();
    ASSERT_TRUE(watch.expired()) << "round " << i;
  }
}

TEST(HttpServerFilePieces, AreSentFromTheFileAndAShortFileClosesTheConnection) {
  support::TempDir dir;
  const auto path = dir.path() / "f.bin";
  std::ofstream(path, std::ios::binary) << "0123456789";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto source = std::make_shared<HandFedSource>();
  http::ServerOptions options;
  options.threads = 1;
  http::Server server(options, [source](http::Request&, http::Responder respond) {
    http::Response r;
    r.stream = source;
    r.content_length = 16;  // announced longer than the file
    respond(std::move(r));
  });
  ASSERT_FALSE(server.start());
  testing::RawConnection c(server.port());
  c.send("GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  http::Piece first;
  first.file = fd, first.file_offset = 2, first.file_length = 4;
  source->give(std::move(first));
  c.read_until("2345");
  http::Piece rest;
  rest.file = fd, rest.file_offset = 6, rest.file_length = 12;
  source->give(std::move(rest));
  const std::string all = c.read_all();  // ends when the server closes
  EXPECT_TRUE(all.ends_with("\r\n\r\n23456789")) << all;
  EXPECT_NE(all.find("Content-Length: 16\r\n"), std::string::npos);
  ::close(fd);
}

// A body that never comes: the connection stays busy with its answer.
class Silent final : public http::BodySource {
 public:
  void next(std::function<void(http::Piece)>) override {}
};

// Polls `done` every 20 ms until it holds, for at most 60 s (a bound, not a measurement).
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// What the server does with a connection it takes: "/events" streams without end, the rest is answered.
http::Handler events_or_ok() {
  return [](http::Request& request, http::Responder respond) {
    if (request.path != "/events") return respond(http::Response::text(200, "ok"));
    http::Response r;
    r.header("Content-Type", "text/event-stream");
    r.stream = std::make_shared<Silent>();
    respond(std::move(r));
  };
}

TEST(HttpServerDeadlines, SlowHeadsAndIdleConnectionsAreClosedAndQuietStreamsAreNot) {
  http::ServerOptions options;
  options.threads = 1;
  options.header_timeout = std::chrono::seconds(1);
  options.idle_timeout = std::chrono::seconds(1);
  http::Server server(options, events_or_ok());
  ASSERT_FALSE(server.start());
  testing::RawConnection stream(server.port());
  stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  stream.read_until("\r\n\r\n");
  testing::RawConnection idle(server.port()), answered(server.port()), slow(server.port());
  answered.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answered.read_response().status, 200);
  // A head that comes a byte at a time never ends.
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::size_t dripped = 0;
  ASSERT_TRUE(eventually([&] {
    if (!slow.closed_by_peer()) {
      try {
        slow.send(std::string(1, dripped < head.size() ? head[dripped] : 'a'));
        ++dripped;
      } catch (const std::runtime_error&) {  // closed meanwhile
      }
    }
    return slow.closed_by_peer() && idle.closed_by_peer() && answered.closed_by_peer();
  }));
  // The stream, older than all of them, waits for its next piece as long as it takes. (The server
  // counts a connection gone once its closing has run, a moment after the client sees its end.)
  EXPECT_FALSE(stream.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return server.connections() == 1u; })) << server.connections();
  EXPECT_FALSE(stream.closed_by_peer());
}

TEST(HttpServerConnections, BeyondTheCapTheLongestIdleGoesOrTheNewcomerIsTurnedAway) {
  http::ServerOptions options;
  options.threads = 1;
  options.max_connections = 4;
  http::Server server(options, events_or_ok());
  ASSERT_FALSE(server.start());
  std::vector<std::unique_ptr<testing::RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<testing::RawConnection>(server.port()));
    idle.back()->send("G");
    ASSERT_TRUE(eventually([&] { return server.connections() == idle.size(); }));
  }
  // A fifth takes the place of the connection that has waited longest, once that has waited a while
  // (until then the newcomer is turned away).
  EXPECT_TRUE(eventually([&] { return testing::request(server.port(), "GET", "/").status == 200; }));
  EXPECT_TRUE(eventually([&] { return idle[0]->closed_by_peer(); }));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(idle[i]->closed_by_peer()) << i;

  // With every connection busy there is nobody to let go: the newcomer hears so.
  idle.clear();
  ASSERT_TRUE(eventually([&] { return server.connections() == 0; }));
  std::vector<std::unique_ptr<testing::RawConnection>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<testing::RawConnection>(server.port()));
    streams.back()->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    streams.back()->read_until("\r\n\r\n");
  }
  auto refused = testing::request(server.port(), "GET", "/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  for (auto& s : streams) EXPECT_FALSE(s->closed_by_peer());
}

// When descriptors run out, a failed accept is tried again after a pause rather than at once: the
// process does not spin, and once descriptors are there again the waiting connections are taken.
TEST(HttpServerConnections, AcceptWaitsWhileDescriptorsRunOut) {
  raise_descriptor_limit();
  http::ServerOptions options;
  options.threads = 2;
  http::Server server(options, events_or_ok());
  ASSERT_FALSE(server.start());
  const std::size_t before = support::open_descriptors();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A limit that leaves 20 descriptor numbers free (besides the pipes of the clients' program).
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(e.path().filename().string()));
  int limit = 0;
  for (int free = 0; free < 24; ++limit)
    if (!open.contains(limit)) ++free;
  // The clients' program runs with descriptors of its own; its pipes are made before the limit drops.
  support::LoopbackClients::Options clients_options{server.port(), 60, "leave", "/events", 600'000};
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(limit);
  std::unique_ptr<support::LoopbackClients> clients;
  {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    clients = std::make_unique<support::LoopbackClients>(CORVANE_LOOPBACK_CLIENTS, clients_options);
    ASSERT_EQ(clients->connected(), 60u);
    // Every descriptor the server could take is taken by a busy connection; the rest wait to be accepted.
    ASSERT_TRUE(eventually([&] { return server.connections() >= 15; })) << server.connections();
    const double cpu = support::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = support::process_cpu_seconds() - cpu;
    std::printf("CPU while accepts fail for want of descriptors: %.3f s in 2 s\n", used);
    EXPECT_LT(used, 1.0);
    EXPECT_LT(server.connections(), 60u);
  }
  EXPECT_TRUE(eventually([&] { return server.connections() == 60; })) << server.connections();
  clients->finish();
  EXPECT_TRUE(eventually([&] { return server.connections() == 0; })) << server.connections();
  EXPECT_TRUE(eventually([&] { return support::open_descriptors() <= before; }))
      << support::open_descriptors() << " open, " << before << " before";
}

TEST(HttpServerConnections, AHandlerLearnsThatItsClientHasGone) {
  struct Seen {
    std::mutex mu;
    std::vector<std::stop_token> tokens;
    std::vector<http::Responder> answers;
  };
  auto seen = std::make_shared<Seen>();
  http::ServerOptions options;
  options.threads = 1;
  http::Server server(options, [seen](http::Request& request, http::Responder respond) {
    std::lock_guard lock(seen->mu);
    seen->tokens.push_back(request.watch_client());
    seen->answers.push_back(std::move(respond));
  });
  ASSERT_FALSE(server.start());
  auto count = [&] {
    std::lock_guard lock(seen->mu);
    return seen->tokens.size();
  };
  {
    testing::RawConnection leaving(server.port());
    leaving.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return seen->tokens[0].stop_requested(); }));
  // A client that stays (and sends its next request meanwhile) is still there; its answer comes.
  testing::RawConnection staying(server.port());
  staying.send("GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_FALSE(seen->tokens[1].stop_requested());
  {
    std::lock_guard lock(seen->mu);
    seen->answers[1](http::Response::text(200, "b"));
  }
  EXPECT_EQ(staying.read_response().body, "b");
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  EXPECT_FALSE(seen->tokens[2].stop_requested());
  {
    std::lock_guard lock(seen->mu);
    seen->answers[2](http::Response::text(200, "c"));
  }
  EXPECT_EQ(staying.read_response().body, "c");
  // The answers not given hold their connections (and with them the server's stop).
  std::lock_guard lock(seen->mu);
  seen->answers.clear();
}

}  // namespace
}  // namespace corvane
