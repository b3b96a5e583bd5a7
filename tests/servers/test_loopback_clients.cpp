// The loopback servers outlast clients that idle, drip their requests or leave before the answer: while
// they hold their connections (from a program of their own), a fresh signals request, a media range and
// the MCP endpoint are answered, the process does not spin, and its descriptors come back when they go.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "peers/fake_order_server.hpp"
#include "queries/query_fixture.hpp"
#include "services/servers/api_server.hpp"
#include "services/servers/media_server.hpp"
#include "services/settings/settings.hpp"
#include "support/loopback_clients.hpp"
#include "support/loopback_http_server.hpp"
#include "support/picture_media_server.hpp"
#include "support/raw_http_client.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::request;

class LoopbackClientsTest : public query_test::QueryFixture {
 protected:
  void SetUp() override {
    raise_descriptor_limit();
    Settings s = load_settings();
    s.coin_settings.order_server_url = stalled->url("/orders");
    store_settings(s);
    api_port = static_cast<uint16_t>(support::unused_loopback_port());
    // As the program starts it: the shared I/O threads, the pools' own sizes.
    auto api = start_api_server(api_port);
    ASSERT_TRUE(std::holds_alternative<ApiServerHandle>(api));
    api_handle = std::get<ApiServerHandle>(api);

    const auto media = support::start_picture_media_server(app_data.app_dir());
    ASSERT_NE(media.port, 0);
    media_port = media.port;
    media_handle = media.handle;
  }
  void TearDown() override {
    stalled.reset();
    if (api_handle) api_handle->signal();
    if (media_handle) media_handle->signal();
  }

  support::LoopbackClients clients(uint16_t port, int count, std::string mode, std::string path = "/") {
    return support::LoopbackClients(CORVANE_LOOPBACK_CLIENTS,
                                    {port, count, std::move(mode), std::move(path), 1000});
  }

  // A request as a careful client sends it: again after the Retry-After of a 503 (a server full of
  // connections that have only just come turns newcomers away for a moment), a few times at most.
  static testing::RawResponse patient(const std::function<testing::RawResponse()>& send) {
    auto r = send();
    for (int i = 0; i < 10 && r.status == 503 && r.header("Retry-After"); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(std::stoi(*r.header("Retry-After"))));
      r = send();
    }
    return r;
  }

  // What a user of the servers does meanwhile: all of it is answered.
  void expect_served(const std::string& during) {
    SCOPED_TRACE(during);
    auto signals = patient([&] { return request(api_port, "GET", "/api/trade/coin/signals"); });
    EXPECT_EQ(signals.status, 200);
    EXPECT_EQ(json::parse(signals.body, nullptr, false).value("success", false), true) << signals.body;
    auto media = patient(
        [&] { return request(media_port, "GET", support::kPictureUrl, {"Range: bytes=0-0"}); });
    EXPECT_EQ(media.status, 206);
    EXPECT_EQ(media.body, "x");
    std::unique_ptr<testing::RawConnection> stream;
    std::string head;
    for (int i = 0; i < 10 && head.find("session=") == std::string::npos; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
      stream = std::make_unique<testing::RawConnection>(api_port);
      stream->send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api_port) + "\r\n\r\n");
      head = stream->read_until("\n\n");
    }
    const auto at = head.find("session=");
    ASSERT_NE(at, std::string::npos) << head;
    auto reply = patient([&] {
      return request(api_port, "POST", "/mcp/message?session=" + head.substr(at + 8, 36),
                     {"Content-Type: application/json"}, R"({"jsonrpc":"2.0","method":"tools/list","id":5})");
    });
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(stream->read_until(R"("id":5)").find(R"("id":5)"), std::string::npos);
  }

  // An order server that takes requests at once and answers after a minute (or when it stops).
  std::unique_ptr<peers::FakeOrderServer> stalled = std::make_unique<peers::FakeOrderServer>(
      peers::FakeOrderServer::Options{.delay = std::chrono::seconds(60)});
  uint16_t api_port = 0, media_port = 0;
  ApiServerHandle api_handle;
  MediaServerHandle media_handle;
};

TEST_F(LoopbackClientsTest, IdleAndDrippingClientsLeaveTheServersAnswering) {
  struct Case {
    const char* name;
    const char* mode;
    int count;  // on each server
  } cases[] = {
      {"1,100 connections that send one byte each", "idle", 1100},
      {"200 connections that drip their request head", "drip", 200},
  };
  const std::size_t before = support::open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto on_api = clients(api_port, c.count, c.mode);
      auto on_media = clients(media_port, c.count, c.mode);
      ASSERT_EQ(on_api.connected(), static_cast<std::size_t>(c.count));
      ASSERT_EQ(on_media.connected(), static_cast<std::size_t>(c.count));
      expect_served(c.name);
      // Waiting connections cost no CPU.
      const double cpu = support::process_cpu_seconds();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double used = support::process_cpu_seconds() - cpu;
      std::printf("%s: %.3f s of CPU in 2 s, %zu descriptors open\n", c.name, used,
                  support::open_descriptors());
      EXPECT_LT(used, 1.0);
      expect_served(c.name);
    }
    // Gone with their clients.
    EXPECT_TRUE(support::eventually([&] { return support::open_descriptors() <= before; }))
        << support::open_descriptors() << " open, " << before << " before";
  }
}

// An order server that takes connections and never answers; counts the connections made to it.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 512) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("black hole: no listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Bounded: ends when stopped, or after 300 s.
      for (int i = 0; i < 3000 && !stop_; ++i) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        taken_.push_back(fd);
      }
    });
  }
  ~BlackHole() {
    stop_ = true;
    thread_.join();
    for (int fd : taken_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/orders"; }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> taken_;
  std::thread thread_;
};

// Clients that ask for orders from an order server that never answers and leave after a second: their
// calls are cancelled and what still waited is dropped, so a fresh request is answered at once and the
// order server is called for nobody who has gone.
TEST_F(LoopbackClientsTest, WorkOfClientsThatLeftIsDropped) {
  // The program's timer thread (its descriptors are the process's for good) is made before the count.
  rt::system_timers().after(std::chrono::milliseconds(0), [] {});
  const std::size_t before = support::open_descriptors();
  auto hole = std::make_unique<BlackHole>();
  Settings s = load_settings();
  s.coin_settings.order_server_url = hole->url();
  store_settings(s);
  {
    auto leaving = clients(api_port, 256, "leave", "/api/trade/coin/orders");
    ASSERT_EQ(leaving.connected(), 256u);
    expect_served("256 clients that asked for orders and leave");
    EXPECT_EQ(leaving.finish(), 0u);  // all left before an answer (none was closed on them)
  }
  {
    peers::FakeOrderServer quick;
    s.coin_settings.order_server_url = quick.url("/orders");
    store_settings(s);
    auto fresh = request(api_port, "GET", "/api/trade/coin/orders");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(json::parse(fresh.body, nullptr, false).value("success", false), true) << fresh.body;
  }
  // The fresh request came after all of theirs: the order server was called for those that had begun
  // (32 slots) and the few that began before their client's leaving was noticed, not for all 256.
  EXPECT_LT(hole->connections(), 64u);
  expect_served("after they left");
  hole.reset();
  stalled.reset();
  EXPECT_TRUE(support::eventually([&] { return support::open_descriptors() <= before; }))
      << support::open_descriptors() << " open, " << before << " before";
}

}  // namespace
}  // namespace corvane
