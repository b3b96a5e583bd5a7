#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/raw_http_client.hpp"
#include "support/test_support.hpp"
#include "utils/http_server.hpp"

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

}  // namespace
}  // namespace corvane
