// One slow peer never stalls the rest: while many requests of the local API wait for an order server
// that answers late, the media server, the signals route, the program's blocking pool (DOCX export)
// keep answering, and the waits beyond the API's own bound are refused at once with 503.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "commands/file_commands.hpp"
#include "lib/dispatcher.hpp"
#include "peers/fake_order_server.hpp"
#include "queries/query_fixture.hpp"
#include "services/servers/api_server.hpp"
#include "services/servers/media_server.hpp"
#include "services/settings/settings.hpp"
#include "support/command_calls.hpp"
#include "support/held_timers.hpp"
#include "support/loopback_http_server.hpp"
#include "support/picture_media_server.hpp"
#include "support/raw_http_client.hpp"
#include "support/test_support.hpp"
#include "utils/runtime.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::request;

// Requests sent each from a thread of their own, counted as they are answered.
class InFlight {
 public:
  void start(std::function<testing::RawResponse()> send) {
    threads_.emplace_back([this, send = std::move(send)] {
      auto r = send();
      std::lock_guard lk(mu_);
      answers_.push_back(std::move(r));
    });
  }
  std::size_t answered() {
    std::lock_guard lk(mu_);
    return answers_.size();
  }
  std::vector<testing::RawResponse> answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }
  std::vector<testing::RawResponse> join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return answers_;
  }
  ~InFlight() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<testing::RawResponse> answers_;
  std::vector<std::thread> threads_;
};

class SlowPeers : public query_test::QueryFixture {
 protected:
  void start_servers(ApiServerOptions api_options = {}) {
    Settings s = load_settings();
    s.coin_settings.order_server_url = orders->url("/orders");
    store_settings(s);

    api_port = static_cast<uint16_t>(support::unused_loopback_port());
    api_options.threads = 2;
    auto api = start_api_server(api_port, api_options);
    ASSERT_TRUE(std::holds_alternative<ApiServerHandle>(api));
    api_handle = std::get<ApiServerHandle>(api);

    const auto media = support::start_picture_media_server(app_data.app_dir(), 2);
    ASSERT_NE(media.port, 0);
    media_port = media.port;
    media_handle = media.handle;
  }
  void TearDown() override {
    // The late order server goes first: its held answers end at once.
    orders.reset();
    if (api_handle) api_handle->signal();
    if (media_handle) media_handle->signal();
  }

  testing::RawResponse post_mcp(const std::string& session, const json& message) {
    return request(api_port, "POST", "/mcp/message?session=" + session, {"Content-Type: application/json"},
                   message.dump());
  }

  // An order server that takes requests at once and answers after a minute (or when it stops).
  std::unique_ptr<peers::FakeOrderServer> orders = std::make_unique<peers::FakeOrderServer>(
      peers::FakeOrderServer::Options{.delay = std::chrono::seconds(60)});
  uint16_t api_port = 0, media_port = 0;
  ApiServerHandle api_handle;
  MediaServerHandle media_handle;
};

TEST_F(SlowPeers, MediaSignalsAndTheBlockingPoolAnswerWhileOrderRequestsWait) {
  start_servers();
  InFlight waiting;
  for (int i = 0; i < 32; ++i)
    waiting.start([&] { return request(api_port, "GET", "/api/trade/coin/orders"); });

  // Four MCP clients open their streams, never read them, and ask for orders too.
  std::vector<std::unique_ptr<testing::RawConnection>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<testing::RawConnection>(api_port));
    streams.back()->send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api_port) + "\r\n\r\n");
    const std::string head = streams.back()->read_until("\n\n");
    const auto at = head.find("session=");
    ASSERT_NE(at, std::string::npos) << head;
    const std::string session = head.substr(at + 8, 36);
    for (int j = 0; j < 4; ++j)
      waiting.start([this, session, j] {
        return post_mcp(session,
                        {{"jsonrpc", "2.0"},
                         {"id", j},
                         {"method", "tools/call"},
                         {"params", {{"name", "get_trade_orders"}, {"arguments", {{"module", "coin"}}}}}});
      });
  }
  // Every order-server slot of the API is taken (the rest wait in its queue).
  ASSERT_TRUE(support::eventually([&] { return orders->requests().size() >= 32; }))
      << orders->requests().size();

  for (int i = 0; i < 50; ++i) {
    auto media = request(media_port, "GET", support::kPictureUrl, {"Range: bytes=0-0"});
    ASSERT_EQ(media.status, 206);
    ASSERT_EQ(media.body, "x");
    auto signals = request(api_port, "GET", "/api/trade/coin/signals");
    ASSERT_EQ(signals.status, 200);
    ASSERT_TRUE(json::parse(signals.body)["success"]) << signals.body;
  }
  // The rest of the program's blocking work runs too: a DOCX export.
  CommandTable table;
  register_file_commands(table);
  support::TempDir out;
  app.scripted_dialogs().answers.push_back(out.path() / "n.docx");
  auto docx = support::call_command(
      app, table, "save_docx", {{"html", "<p>x</p>"}, {"defaultName", "n.docx"}, {"images", json::object()}});
  EXPECT_TRUE(docx.resolved) << docx.value;
  EXPECT_TRUE(fs::exists(out.path() / "n.docx"));
  EXPECT_EQ(rt::run_blocking([] { return 42; }), 42);

  // All of that was answered while no order request had been.
  EXPECT_EQ(waiting.answered(), 0u);
  orders.reset();
  for (const auto& r : waiting.join()) {
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("error"), std::string::npos) << r.body;
  }
}

TEST_F(SlowPeers, WaitsBeyondTheBoundAreRefusedAtOnce) {
  ApiServerOptions options;
  options.peer_threads = 1;
  options.peer_queue = 1;
  start_servers(options);
  // One waits at the order server (its 10 s run out only then); of five more, one finds room in the
  // queue and four are refused at once.
  InFlight sent;
  sent.start([&] { return request(api_port, "GET", "/api/trade/coin/orders"); });
  ASSERT_TRUE(support::eventually([&] { return !orders->requests().empty(); }));
  for (int i = 0; i < 5; ++i) sent.start([&] { return request(api_port, "GET", "/api/trade/coin/orders"); });
  ASSERT_TRUE(support::eventually([&] { return sent.answered() >= 4; }));
  const auto refused = sent.answers();
  ASSERT_EQ(refused.size(), 4u);
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kPeersBusyText);
    // When a slot comes free: at the pace of the calls, within the limit of a request's life.
    const int retry = std::stoi(r.header("Retry-After").value_or("0"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 10);
  }
  // The MCP tool is refused as a JSON-RPC error.
  auto tool = post_mcp("", {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", "get_trade_orders"}, {"arguments", {{"module", "coin"}}}}}});
  EXPECT_EQ(tool.status, 200);
  EXPECT_EQ(tool.body, R"({"error":{"code":-32000,"message":")" + std::string(kPeersBusyText) +
                           R"("},"id":1,"jsonrpc":"2.0"})");
  // What does not wait for an order server is still answered.
  EXPECT_EQ(request(api_port, "GET", "/api/trade/coin/signals").status, 200);
  EXPECT_EQ(post_mcp("", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}).status, 200);
  orders.reset();
  sent.join();
}

// A request that finds no free slot within its limit is refused then (its wait for the slot counts),
// while the call ahead of it goes on.
TEST_F(SlowPeers, AWaitBeyondTheLimitIsRefused) {
  support::HeldTimers timers;
  ApiServerOptions options;
  options.peer_threads = 1;
  options.peer_queue = 4;
  options.timers = &timers;
  start_servers(options);
  InFlight first, second;
  first.start([&] { return request(api_port, "GET", "/api/trade/coin/orders"); });
  ASSERT_TRUE(support::eventually([&] { return !orders->requests().empty(); }));
  second.start([&] { return request(api_port, "GET", "/api/trade/coin/orders"); });
  // The waiting one's limit is on a timer (the call's own bounds the first).
  ASSERT_TRUE(support::eventually([&] { return timers.waits().size() == 1; }));
  EXPECT_EQ(timers.waits()[0], kOrderWaitLimit);
  timers.fire_all();
  ASSERT_TRUE(support::eventually([&] { return second.answered() == 1; }));
  const auto refused = second.answers().at(0);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, kPeersBusyText);
  EXPECT_TRUE(refused.header("Retry-After").has_value());
  EXPECT_EQ(first.answered(), 0u);  // its call bounds it
  EXPECT_EQ(orders->requests().size(), 1u);
  orders.reset();
  first.join();
}

}  // namespace
}  // namespace corvane
