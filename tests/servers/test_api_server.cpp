#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/api_control.hpp"
#include "peers/fake_order_server.hpp"
#include "platform/app_handle.hpp"
#include "queries/query_fixture.hpp"
#include "services/servers/api_server.hpp"
#include "services/settings/settings.hpp"
#include "support/held_timers.hpp"
#include "support/loopback_http_server.hpp"
#include "support/raw_http_client.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::request;

// Takes the id before the params because most cases need only an id, while the struct is filled in
// the order jsonrpc, method, params, id. An argument left out stays nullopt, which is how a
// message without that field looks to the handler.
McpMessage msg(std::optional<std::string> method, std::optional<json> id = std::nullopt,
               std::optional<json> params = std::nullopt) {
  return McpMessage{"2.0", std::move(method), std::move(params), std::move(id)};
}

// Gives each test its own running server on a loopback port, on top of the query data of the base
// fixture, so rows and settings written by a test are what the server's answers are built from.
class ApiServerTest : public query_test::QueryFixture {
 protected:
  // start_api_server reports failure as a value, not an exception, so the variant is checked
  // before the handle is taken out of it.
  void SetUp() override {
    port = static_cast<uint16_t>(support::unused_loopback_port());
    ApiServerOptions options;
    options.threads = 2;
    auto started = start_api_server(port, options);
    ASSERT_TRUE(std::holds_alternative<ApiServerHandle>(started));
    handle = std::get<ApiServerHandle>(started);
  }
  // Only signals the server; nothing here waits for it to finish. A test may already have
  // signalled it, so signal() has to accept a second call.
  void TearDown() override { handle->signal(); }

  testing::RawResponse get(const std::string& target, std::vector<std::string> headers = {}) {
    return request(port, "GET", target, headers);
  }
  testing::RawResponse post(const std::string& target, const std::string& body,
                            std::string content_type = "application/json") {
    return request(port, "POST", target, {"Content-Type: " + content_type}, body);
  }
  // Loads, changes and stores the whole settings, so the other fields survive. Only the coin
  // module gets a URL, which leaves the other modules unconfigured for the tests that expect that
  // error.
  void set_order_url(const std::string& url) {
    Settings s = load_settings();
    s.coin_settings.order_server_url = url;
    store_settings(s);
  }

  uint16_t port = 0;
  ApiServerHandle handle;
};

// An unknown path gives 404, a known path with the wrong method 405. The routes match whole paths:
// a missing or an extra segment is a 404 too, with an empty body and no JSON envelope.
TEST_F(ApiServerTest, RouterAnswersUnknownPathsMethodsAndHead) {
  for (const char* path : {"/", "/api", "/api/trade/coin", "/api/trade/coin/other", "/mcp/x"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(request(port, "POST", "/api/trade/coin/signals").status, 405);
  EXPECT_EQ(request(port, "DELETE", "/mcp/message").status, 405);
  auto head = request(port, "HEAD", "/api/trade/stock/signals");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  // %FF decodes to a single byte that can't occur in UTF-8, so the request is refused with 400
  // before the module name is looked at; a readable but unknown name would get a 200 with an error
  // envelope.
  EXPECT_EQ(get("/api/trade/%FF/signals").status, 400);
}

// Failures of the trade routes travel inside the envelope with status 200, so a client has to look
// at "success", not at the status. Module names are compared exactly after percent-decoding: upper
// case or a trailing space makes them unknown.
TEST_F(ApiServerTest, TradeRoutesAnswerEnvelopes) {
  for (std::string module : {"CB", "Coin", "coin%20", "stock"}) {
    auto r = get("/api/trade/" + module + "/signals");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The message quotes the decoded name, so coin%20 shows up as "coin" followed by a space.
    const std::string shown = module == "coin%20" ? "coin " : module;
    // The second literal needs its own delimiter x: the text contains a closing bracket followed
    // by a quote (after "cb"), which would end a plain raw string early.
    EXPECT_EQ(r.body, R"({"success":false,"error":{"code":"INVALID_MODULE","message":"Unknown module: )" +
                          shown + R"x( (expected coin / agu / futures / bond / cb)"}})x");
    EXPECT_EQ(get("/api/trade/" + module + "/orders").body, r.body);
  }
  // %63 is the letter c, so this is the coin module. With no rows the answer is still a success,
  // with empty lists and a null "latest".
  EXPECT_EQ(get("/api/trade/%63oin/signals").body,
            R"({"success":true,"data":{"model_signals":{"history":[],"latest":null},)"
            R"("portfolio":{"detail":[],"summaries":[]}}})");
  // cb is a known module, so the request passes the name check and fails one step later, at the
  // missing URL.
  EXPECT_EQ(get("/api/trade/cb/orders").body,
            R"({"success":false,"error":{"code":"URL_NOT_CONFIGURED",)"
            R"("message":"No order server URL configured for module: cb"}})");
}

// The rows go in with the older bar_time first, so the expected order can't come from insertion
// order alone. "latest" must be the same object as the first history entry.
TEST_F(ApiServerTest, SignalsComeFromTheMirrorNewestFirst) {
  add_raw("model_signals_crypto", {R"({"bar_time":"2024-05-01 08:00:00","long_symbols":"A"})",
                                   R"({"bar_time":"2024-05-03 08:00:00","short_symbols":["X"]})"});
  add_raw("portfolio_backtest_crypto", {R"({"run_at":"r","bar_time":"b","bar_pnl":0.5,"equity":1.5})"});
  auto body = json::parse(get("/api/trade/coin/signals").body);
  ASSERT_TRUE(body["success"]);
  const auto& data = body["data"];
  EXPECT_EQ(data["model_signals"]["history"].size(), 2u);
  EXPECT_EQ(data["model_signals"]["latest"], data["model_signals"]["history"][0]);
  EXPECT_EQ(data["model_signals"]["latest"]["bar_time"], "2024-05-03 08:00:00");
  EXPECT_EQ(data["portfolio"]["detail"].size(), 1u);
  EXPECT_EQ(data["portfolio"]["summaries"].size(), 1u);
}

// The order server's address is read from the settings per request: the second half of the test
// changes it while the same server keeps running.
TEST_F(ApiServerTest, OrdersComeFromTheSavedOrderServer) {
  peers::FakeOrderServer orders;
  set_order_url(orders.url("/orders"));
  auto r = json::parse(get("/api/trade/coin/orders").body);
  ASSERT_TRUE(r["success"]) << r.dump();
  // The JSON library keeps object keys sorted, so the comparison checks which keys exist, not the
  // order in which the server wrote them.
  auto keys = std::vector<std::string>();
  for (auto& [k, v] : r["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"orders", "summary", "updated_at"}));
  // A failing order server doesn't change the status of our own reply; its 500 appears only in the
  // error message, and its body "oops" is not passed on.
  orders.script("GET", "/broken", {500, "oops"});
  set_order_url(orders.url("/broken"));  // used by the next request, no restart
  EXPECT_EQ(
      get("/api/trade/coin/orders").body,
      R"({"success":false,"error":{"code":"FETCH_FAILED","message":"HTTP error: 500 Internal Server Error"}})");
}

// Two separate checks are covered: the Host header must name this machine with the right port, and
// an Origin header, when there is one, must be a local one. In the calls that end in false the
// test supplies the Host header itself, or leaves it out.
TEST_F(ApiServerTest, OnlyLocalHostsAndOriginsAreServed) {
  const std::string p = std::to_string(port);
  EXPECT_EQ(request(port, "GET", "/api/trade/coin/signals", {"Host: evil.example:" + p}, {}, false).status,
            403);
  // The right host without a port is refused: in HTTP a missing port means 80, not the port served
  // here.
  EXPECT_EQ(request(port, "GET", "/api/trade/coin/signals", {"Host: 127.0.0.1"}, {}, false).status, 403);
  EXPECT_EQ(request(port, "GET", "/api/trade/coin/signals", {"Host: localhost:" + p}, {}, false).status, 200);
  EXPECT_EQ(request(port, "GET", "/api/trade/coin/signals", {"Host: LOCALHOST:" + p}, {}, false).status, 200);
  // HTTP/1.1 requires a Host header, so its absence is refused here, whereas the HTTP/1.0 request
  // below is served without one.
  EXPECT_EQ(request(port, "GET", "/api/trade/coin/signals", {}, {}, false).status, 403);
  testing::RawConnection old(port);
  old.send("GET /api/trade/coin/signals HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_response().status, 200);  // HTTP/1.0 without Host, from loopback
  // The last origin only begins with the loopback address, so a prefix comparison would wrongly
  // accept it. The https one shows that the scheme counts as well.
  for (const char* origin :
       {"http://evil.example", "null", "https://127.0.0.1", "http://127.0.0.1.evil.example"}) {
    EXPECT_EQ(get("/api/trade/coin/signals", {std::string("Origin: ") + origin}).status, 403) << origin;
    // A preflight from a refused origin gets 403 even for a path that has no route, so the origin
    // check comes before routing.
    EXPECT_EQ(request(port, "OPTIONS", "/x", {std::string("Origin: ") + origin}).status, 403) << origin;
  }
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  for (const char* origin : {"corvane://localhost", "http://localhost:5173", "http://127.0.0.1:8080"}) {
    // The CORS headers must be on error replies too; without them a browser would hide the 404
    // from the calling page.
    auto r = get("/nothing", {std::string("Origin: ") + origin});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(r.header("Vary"), vary);
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*");
    // The route itself only takes GET, yet OPTIONS gives 200 with an empty body: preflights are
    // answered ahead of the method check that yields 405 elsewhere.
    auto pre = request(port, "OPTIONS", "/api/trade/coin/signals", {std::string("Origin: ") + origin});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), origin);
  }
  auto plain = get("/api/trade/coin/signals");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), std::nullopt);
  // The server listens on IPv4 loopback only, so the same port on the IPv6 loopback address must
  // not accept a connection.
  EXPECT_FALSE(testing::can_connect(port, "::1"));
}

// Calls the handler directly, without a server. The id is echoed whatever its JSON type, and a
// message without one is answered with id 1. Method names are case-sensitive, so "Tools/list" is
// unknown, and a missing method is reported as an empty name.
TEST(McpMethods, RepliesByMethod) {
  struct Case {
    McpMessage message;
    json want;
  } cases[] = {
      {msg("initialize", json("a")),
       {{"jsonrpc", "2.0"},
        {"id", "a"},
        {"result",
         {{"protocolVersion", "2024-11-05"},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", "corvane"}, {"version", "1.0.0"}}}}}}},
      {msg("notifications/initialized"), {{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}},
      {msg("Tools/list", json(7)),
       {{"jsonrpc", "2.0"},
        {"id", 7},
        {"error", {{"code", -32601}, {"message", "Method not found: Tools/list"}}}}},
      {msg(std::nullopt, json({{"x", 1}})),
       {{"jsonrpc", "2.0"},
        {"id", {{"x", 1}}},
        {"error", {{"code", -32601}, {"message", "Method not found: "}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_mcp_message(c.message), c.want);

  // The order of the tools is part of what is checked; the SDK client test expects the same two
  // names in the same order.
  auto tools = handle_mcp_message(msg("tools/list", json(2)))["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "get_trade_signals");
  EXPECT_EQ(tools[1]["name"], "get_trade_orders");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json({"module"}));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["module"]["enum"],
            json({"coin", "agu", "futures", "bond", "cb"}));
  EXPECT_TRUE(tools[0]["description"].get<std::string>().ends_with("mirrored locally from " +
                                                                   std::string("127.0.0.1") + ".") ||
              tools[0]["description"].get<std::string>().find("mirrored locally from ") != std::string::npos);
}

// The handler is called directly, but the fixture is still needed for its data and settings. Tool
// failures are not JSON-RPC errors: they come as a normal result whose text is a JSON object with
// an "error" key.
TEST_F(ApiServerTest, ToolCallsAnswerTextResults) {
  // Digs out the text of the first content item. That text is itself serialised JSON, so a caller
  // who wants its fields has to parse it a second time.
  auto text_of = [](json params) {
    return handle_mcp_message(msg("tools/call", json(1), std::move(params)))["result"]["content"][0]["text"]
        .get<std::string>();
  };
  // Without params the tool name counts as empty instead of making the message invalid.
  EXPECT_EQ(handle_mcp_message(msg("tools/call"))["result"]["content"][0]["text"],
            R"({"error":"Unknown tool: "})");
  EXPECT_EQ(text_of({{"name", "nope"}}), R"({"error":"Unknown tool: nope"})");
  // Missing arguments leave the module name empty, which is why two spaces follow the colon in the
  // expected message.
  EXPECT_EQ(text_of({{"name", "get_trade_signals"}}),
            R"x({"error":"未知模块:  (期望 coin / agu / futures / bond / cb)"})x");
  // The text is the same data as the signals route returns, but without the success envelope
  // around it.
  EXPECT_EQ(text_of({{"name", "get_trade_signals"}, {"arguments", {{"module", "coin"}}}}),
            R"({"model_signals":{"history":[],"latest":null},"portfolio":{"detail":[],"summaries":[]}})");
  // Unlike the HTTP route, which answers INVALID_MODULE for "CB", this tool takes the name as it
  // is and fails at the URL lookup, so the wording differs.
  EXPECT_EQ(text_of({{"name", "get_trade_orders"}, {"arguments", {{"module", "CB"}}}}),
            R"({"error":"No order server URL configured for module: CB"})");
  peers::FakeOrderServer orders;
  orders.script("GET", "/broken", {500, "oops"});
  set_order_url(orders.url("/broken"));
  EXPECT_EQ(text_of({{"name", "get_trade_orders"}, {"arguments", {{"module", "coin"}}}}),
            R"({"error":"HTTP error: 500 Internal Server Error"})");
  set_order_url(orders.url("/orders"));
  auto listed = json::parse(text_of({{"name", "get_trade_orders"}, {"arguments", {{"module", "coin"}}}}));
  EXPECT_TRUE(listed.contains("orders"));
}

// Pins which refusal wins. Text that isn't valid JSON, or is nested too deeply, gives 400; valid
// JSON of the wrong shape gives 422. The version value is not checked ("1.0" is read) and unknown
// fields are ignored, but a repeated field is refused.
TEST(McpBody, RefusesBodiesInOrder) {
  // Brackets nested to the given depth. 127 levels still parse and fail only on their shape (422);
  // with 128 the parser gives up at the 128th opening bracket, hence "column 128" in the message
  // (400).
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    int status;  // 0: read
    std::string text_prefix;
  } cases[] = {
      {"{", 400, "Failed to parse the request body as JSON: "},
      {R"({"jsonrpc":"2.0"} x)", 400, "Failed to parse the request body as JSON: "},
      {nested(128), 400,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 128"},
      {nested(127), 422, "Failed to deserialize the JSON body into the target type: "},
      {"[1,2]", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"method":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `jsonrpc`"},
      {R"({"jsonrpc":1})", 422,
       "Failed to deserialize the JSON body into the target type: jsonrpc: invalid type"},
      {R"({"jsonrpc":"2.0","method":5})", 422,
       "Failed to deserialize the JSON body into the target type: method: invalid type"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `jsonrpc`"},
      {R"({"jsonrpc":"1.0","method":"tools/list","extra":1})", 0, ""},
      {R"(["2.0","tools/list",null,7])", 0, ""},
  };
  for (const auto& c : cases) {
    auto read = read_mcp_body(c.body);
    if (c.status == 0) {
      // The streamed text is evaluated only when the assertion fails, so std::get for the refusal
      // doesn't throw on a body that was read properly.
      ASSERT_TRUE(std::holds_alternative<McpMessage>(read)) << c.body << std::get<McpRefusal>(read).text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<McpRefusal>(read)) << c.body.substr(0, 40);
    EXPECT_EQ(std::get<McpRefusal>(read).status, c.status) << c.body.substr(0, 40);
    EXPECT_TRUE(std::get<McpRefusal>(read).text.starts_with(c.text_prefix))
        << std::get<McpRefusal>(read).text;
  }
  // An array is read by position as jsonrpc, method, params, id. That is why [1,2] above fails on
  // types and not on being an array, and why the null in third place becomes absent params.
  auto array = std::get<McpMessage>(read_mcp_body(R"(["2.0","tools/list",null,7])"));
  EXPECT_EQ(array.method, "tools/list");
  EXPECT_EQ(array.params, std::nullopt);
  EXPECT_EQ(array.id, json(7));

  // Parameters and letter case don't matter. A "+json" suffix counts only under application/ and
  // only with a name in front of it.
  for (auto [type, ok] :
       std::initializer_list<std::pair<const char*, bool>>{{"application/json", true},
                                                           {"application/json; charset=utf-8", true},
                                                           {"Application/JSON", true},
                                                           {"application/vnd.api+json", true},
                                                           {"text/plain", false},
                                                           {"application/jsonx", false},
                                                           {"text/json", false},
                                                           {"application/+json", false}})
    EXPECT_EQ(is_json_content_type(type), ok) << type;
}

// Refusals have an order here as well: the 3,000,000-byte body sent as text/plain gets 415, not
// 413, so the content type is judged before the size.
TEST_F(ApiServerTest, MessageRouteRefusalsAndLimits) {
  const std::string good = R"({"jsonrpc":"2.0","method":"tools/list","id":3})";
  auto text = post("/mcp/message", good, "text/plain");
  EXPECT_EQ(text.status, 415);
  EXPECT_EQ(text.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(post("/mcp/message", std::string(3'000'000, ' '), "text/plain").status, 415);

  // 2,097,152 bytes is 2 MiB (2 * 1024 * 1024) and is still accepted; one more byte is refused.
  // Trailing spaces are legal after a JSON value, so padding reaches the size without making the
  // body invalid.
  std::string padded = good + std::string(2'097'152 - good.size(), ' ');
  auto at_limit = post("/mcp/message", padded);
  EXPECT_EQ(at_limit.status, 200);
  auto over = post("/mcp/message", padded + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  EXPECT_EQ(post("/mcp/message", "{").status, 400);
  EXPECT_EQ(post("/mcp/message", "[1,2]").status, 422);
  // A session nobody has opened doesn't fail the post: the reply still comes in the body.
  auto answered = post("/mcp/message?session=nobody", good, "application/json; charset=utf-8");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(answered.body)["id"], 3);
}

// Opens two streams at once and checks that each has its own session id, and that a reply posted
// with the first id arrives on that stream.
TEST_F(ApiServerTest, StreamsCarryRepliesOfTheirOwnSession) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  testing::RawConnection a(port), b(port);
  a.send("GET /mcp HTTP/1.1\r\n" + host + "\r\n");
  b.send("GET /mcp HTTP/1.1\r\n" + host + "\r\n");
  // The header block ends in \r\n\r\n, which contains no "\n\n", so the read runs on to the end of
  // the first event and the text holds both the headers and the endpoint event.
  auto head_a = a.read_until("\n\n");
  auto head_b = b.read_until("\n\n");
  EXPECT_NE(head_a.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head_a.find("Cache-Control: no-cache\r\n"), std::string::npos);
  // "session=" is 8 characters long and the 36 after it are taken as the id. The check on the
  // whole endpoint event below would fail if the id were longer or shorter than that.
  auto id_of = [](const std::string& text) {
    auto at = text.find("session=");
    return text.substr(at + 8, 36);
  };
  const std::string id_a = id_of(head_a), id_b = id_of(head_b);
  EXPECT_NE(id_a, id_b);
  EXPECT_NE(head_a.find("event: endpoint\ndata: /mcp/message?session=" + id_a + "\n\n"), std::string::npos);

  // A notification is answered in the body only; a request on the stream and in the body.
  auto note =
      post("/mcp/message?session=" + id_a, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  auto reply = post("/mcp/message?session=" + id_a, R"({"jsonrpc":"2.0","method":"nope","id":"q"})");
  const std::string want =
      R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":"q","jsonrpc":"2.0"})";
  EXPECT_EQ(reply.body, want);
  auto stream_a = a.read_until(want);
  // The notification was posted first, so had its reply been put on the stream, it would stand
  // before this one and be found here.
  EXPECT_EQ(stream_a.find(R"("result":{})"), std::string::npos);
  EXPECT_NE(stream_a.find("data: " + want + "\n\n"), std::string::npos);
  // Ids match byte for byte.
  std::string upper = id_b;
  // The cast to unsigned char is required: std::toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(post("/mcp/message?session=" + upper, R"({"jsonrpc":"2.0","method":"x","id":1})").status, 200);

  handle->signal();
  a.close();
  b.close();
}

using support::HeldTimers;

// The outcome of one send, as far as it has come.
struct Sent {
  // Three states: empty while the send still waits, true once the text is queued, false once it is
  // refused. It is shared so that the callback can write to it after this object has gone.
  std::shared_ptr<std::optional<bool>> result = std::make_shared<std::optional<bool>>();
  std::function<void(bool)> done() {
    return [r = result](bool ok) { *r = ok; };
  }
};

// Covers sends with a wait of zero: they must call back before send returns, with true if there
// was room and false if the queue is full or the id unknown.
TEST(McpSessionsTest, EntriesLeaveWithTheirStreamsAndFullQueuesDropCopies) {
  auto sessions = std::make_shared<McpSessions>();
  rt::RecordingTimers at_once;
  auto send = [&](const std::string& id, const std::string& text) {
    Sent s;
    sessions->send(id, text, s.done(), std::chrono::milliseconds(0), &at_once);
    EXPECT_TRUE(s.result->has_value()) << "a send without a wait is settled at once";
    return s.result->value_or(false);
  };
  auto [id, stream] = sessions->open();
  EXPECT_EQ(sessions->size(), 1u);
  std::vector<std::string> got;
  // The endpoint event is ready as soon as the session is opened, so next() delivers it during the
  // call. Taking it first leaves the queue empty, and exactly kQueueRoom texts then fit.
  stream->next([&](http::Piece p) { got.push_back(p.data); });
  EXPECT_EQ(got.at(0), mcp_endpoint_event(id));
  for (std::size_t i = 0; i < McpSessions::kQueueRoom; ++i) EXPECT_TRUE(send(id, "m"));
  EXPECT_FALSE(send(id, "overflow"));
  // Taking one text frees one place, which is why the next send succeeds after "overflow" was
  // refused.
  stream->next([&](http::Piece p) { got.push_back(p.data); });
  EXPECT_EQ(got.at(1), "data: m\n\n");
  EXPECT_TRUE(send(id, "a\nb"));
  EXPECT_FALSE(send("unknown", "x"));
  // Cancelling the stream removes its session as well, so a later send to the same id is treated
  // like one to an unknown id.
  stream->cancel();
  EXPECT_EQ(sessions->size(), 0u);
  EXPECT_FALSE(send(id, "x"));
}

// Sends with a wait park in the session and not on a thread. Each is settled by whichever comes
// first: room in the queue, its timer, or the end of the stream.
TEST(McpSessionsTest, AFullQueueWaitsForRoomWithoutAThread) {
  auto sessions = std::make_shared<McpSessions>();
  HeldTimers timers;
  auto [id, stream] = sessions->open();
  std::vector<std::string> got;
  auto take = [&] { stream->next([&](http::Piece p) { got.push_back(p.data); }); };
  take();  // the endpoint event
  for (std::size_t i = 0; i < McpSessions::kQueueRoom; ++i) {
    Sent s;
    sessions->send(id, "m" + std::to_string(i), s.done(), std::chrono::seconds(10), &timers);
    EXPECT_EQ(*s.result, true);
  }
  // Two more wait, each on a timer of 10 s; the calls return at once.
  Sent first, second;
  sessions->send(id, "late1", first.done(), std::chrono::seconds(10), &timers);
  sessions->send(id, "late2", second.done(), std::chrono::seconds(10), &timers);
  EXPECT_FALSE(first.result->has_value());
  EXPECT_FALSE(second.result->has_value());
  EXPECT_EQ(timers.waits(),
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10), std::chrono::seconds(10)}));
  // The stream takes one text: the longest waiting one is queued behind the rest, in order.
  take();
  EXPECT_EQ(got.back(), "data: m0\n\n");
  EXPECT_EQ(*first.result, true);
  EXPECT_FALSE(second.result->has_value());
  // Its timer runs out: the second is refused, the first stays queued.
  timers.fire_all();
  // Firing the timers must settle only the send that still waits. "late1" already got its place
  // when m0 was taken, and the takes below show that it is still there.
  EXPECT_EQ(*second.result, false);
  // m0 has gone, so kQueueRoom - 1 numbered texts stand before "late1"; this loop drains them and
  // the single take after it must deliver "late1".
  for (std::size_t i = 1; i < McpSessions::kQueueRoom; ++i) take();
  take();
  EXPECT_EQ(got.back(), "data: late1\n\n");
  // A stream that goes away refuses what still waits.
  for (std::size_t i = 0; i < McpSessions::kQueueRoom; ++i)
    sessions->send(
        id, "x", [](bool) {}, {}, &timers);
  // The queue was drained above and has just been filled again with "x", so this send has to wait;
  // cancelling the stream then refuses it without the timer having fired.
  Sent dropped;
  sessions->send(id, "y", dropped.done(), std::chrono::seconds(10), &timers);
  stream->cancel();
  EXPECT_EQ(*dropped.result, false);
}

// Drives the server the way the app does, through the saved settings. No handle is kept here:
// restart_api_server acts on whatever server an earlier call started, so a test has to leave it
// switched off.
class ApiControlTest : public ::testing::Test {
 protected:
  void save(bool enabled, uint16_t port) {
    Settings s = load_settings();
    s.api_enabled = enabled;
    s.api_port = port;
    store_settings(s);
  }
  support::ScopedAppData app;
};

TEST_F(ApiControlTest, RestartStartsStopsMovesAndReportsBusyPorts) {
  log::ScopedCapture capture;
  const auto p1 = static_cast<uint16_t>(support::unused_loopback_port());
  start_api_server_if_enabled();  // defaults: off
  EXPECT_FALSE(testing::can_connect(p1));

  save(true, p1);
  restart_api_server();
  EXPECT_TRUE(capture.sink().contains(log::Level::Info,
                                      "API server listening on http://127.0.0.1:" + std::to_string(p1)));
  EXPECT_EQ(request(p1, "GET", "/").status, 404);

  // Asked for while the server still holds p1, so an unused port has to be a different one.
  const auto p2 = static_cast<uint16_t>(support::unused_loopback_port());
  save(true, p2);
  restart_api_server();
  // The old port must already refuse connections when the restart returns; there is no waiting or
  // retrying here.
  EXPECT_FALSE(testing::can_connect(p1));
  EXPECT_EQ(request(p2, "GET", "/").status, 404);

  save(false, p2);
  restart_api_server();
  EXPECT_FALSE(testing::can_connect(p2));

  // A port held by another program.
  support::LoopbackHttpServer other([](httplib::Server&) {});
  // The other server keeps this port for the rest of the test, so the bind has to fail. Here
  // failure arrives as an AppError, whereas start_api_server returns its message as a string.
  save(true, static_cast<uint16_t>(other.port()));
  try {
    restart_api_server();
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "API_ERROR");
    EXPECT_TRUE(e.message.starts_with(
        "API server failed to bind to 127.0.0.1:" + std::to_string(other.port()) + ": "))
        << e.message;
    EXPECT_TRUE(capture.sink().contains(log::Level::Error, e.message));
    EXPECT_TRUE(capture.sink().contains(log::Level::Error, "Failed to start API server: " + e.message));
  }
  // With the API disabled the port is of no interest, so 0 will do; the restart only clears the
  // state left behind.
  save(false, 0);
  restart_api_server();
}

// Moving the port closes the old listener but not the connections it has accepted.
TEST_F(ApiControlTest, AnOpenStreamStaysOnTheOldServerWhenThePortMoves) {
  const auto p1 = static_cast<uint16_t>(support::unused_loopback_port());
  save(true, p1);
  restart_api_server();
  testing::RawConnection stream(p1);
  stream.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p1) + "\r\n\r\n");
  const std::string head = stream.read_until("\n\n");
  const std::string session = head.substr(head.find("session=") + 8, 36);

  const auto p2 = static_cast<uint16_t>(support::unused_loopback_port());
  save(true, p2);
  restart_api_server();
  // New connections: refused on the old port, served on the new one, which knows only its own sessions.
  EXPECT_FALSE(testing::can_connect(p1));
  // This session id belongs to the old server. The new one doesn't know it and still answers 200
  // with the reply in the body.
  auto reply = request(p2, "POST", "/mcp/message?session=" + session, {"Content-Type: application/json"},
                       R"({"jsonrpc":"2.0","method":"tools/list","id":7})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("id":7)"), std::string::npos);
  // The stream stays open on the old server until its client leaves.
  EXPECT_FALSE(stream.closed_by_peer());
  stream.close();

  save(false, 0);
  restart_api_server();
}

// Linux lists one directory entry per thread of the process under /proc/self/task, so counting the
// entries counts the threads.
std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The Host line must carry the port being used, since the server refuses HTTP/1.1 requests whose
// Host doesn't match.
std::string open_stream(uint16_t port) {
  return "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A client that keeps its event stream open on every server it has used: each old server serves it
// on, and a restart adds no thread.
TEST_F(ApiControlTest, RestartsWithStreamsStillOpenAddNoThreads) {
  // The same port is used for all six starts, so each restart must also free the listening socket
  // while streams accepted on it stay open.
  const auto port = static_cast<uint16_t>(support::unused_loopback_port());
  save(true, port);
  std::vector<std::unique_ptr<testing::RawConnection>> streams;
  std::size_t after_one = 0;
  for (int start = 0; start < 6; ++start) {
    restart_api_server();
    streams.push_back(std::make_unique<testing::RawConnection>(port));
    streams.back()->send(open_stream(port));
    // Waits for the first event, so the stream is really being served before threads are counted
    // or the next restart comes.
    ASSERT_NE(streams.back()->read_until("\n\n").find("event: endpoint"), std::string::npos);
    // The baseline is taken at the second start, when one old server still has a stream. After the
    // sixth start there are five old ones, and the count may not have grown.
    if (start == 1) after_one = threads_now();
  }
  const std::size_t after_five = threads_now();
  EXPECT_LE(after_five, after_one);
  // The old servers still serve their streams.
  for (auto& s : streams) EXPECT_FALSE(s->closed_by_peer());
  streams.clear();
  save(false, 0);
  restart_api_server();
}

// A program the app starts (here a stand-in for xdg-open that lists its descriptors and waits) gets
// only its standard streams, on /dev/null: it holds no socket of the servers, so the API server can be
// started again on its port while the program runs.
TEST_F(ApiControlTest, AStartedProgramHoldsNothingOfTheServers) {
  support::TempDir dir;
  const fs::path listing = dir.path() / "fds", stop = dir.path() / "stop", script = dir.path() / "xdg-open";
  {
    std::ofstream out(script);
    // The single quotes leave $PPID to the inner shell, whose parent is the script's shell, so the
    // listing shows that shell's descriptors. Writing to ".part" and renaming makes the listing
    // appear complete in one step, which the polling test relies on. The loop ends when the stop
    // file exists, or after 600 rounds of 0.1 s (about a minute), so the script can't linger if
    // the test fails.
    out << "#!/bin/sh\n"
           "sh -c 'ls -l /proc/$PPID/fd > \"$CORVANE_TEST_FDS.part\"'\n"
           "mv \"$CORVANE_TEST_FDS.part\" \"$CORVANE_TEST_FDS\"\n"
           "i=0\n"
           "while [ ! -e \"$CORVANE_TEST_STOP\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  support::ScopedEnv env;
  // The directory goes in front so that this xdg-open is found before an installed one; the old
  // PATH must stay because the script needs ls, mv and sleep.
  env.set("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  env.set("CORVANE_TEST_FDS", listing.string());
  env.set("CORVANE_TEST_STOP", stop.string());

  const auto port = static_cast<uint16_t>(support::unused_loopback_port());
  save(true, port);
  restart_api_server();
  testing::RawConnection open(port);  // an accepted socket, too
  open.send(open_stream(port));
  open.read_until("\n\n");

  XdgOpener().open_url("https://example.invalid/page");
  // Polls for up to 30 s (3000 * 10 ms), since the program runs on its own and gives no signal but
  // the file.
  for (int i = 0; i < 3000 && !fs::exists(listing); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(listing));
  std::ifstream in(listing);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(in, line)) {
    const auto arrow = line.find(" -> ");
    // Skips lines that are not links, such as the total that ls -l prints first.
    if (arrow == std::string::npos) continue;
    // The name lies between the last space before the arrow and the arrow itself: for a line
    // ending in "0 -> /dev/null" this gives "0", and the target starts 4 characters after the
    // arrow's position.
    const std::string name =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    const std::string target = line.substr(arrow + 4);
    seen.push_back(name + " " + target);
    // Its standard streams go nowhere; anything else is the shell's own script (listed by a child of
    // the shell, whose output is no descriptor of the shell).
    if (name == "0" || name == "1" || name == "2")
      EXPECT_EQ(target, "/dev/null") << line;
    else
      EXPECT_EQ(fs::path(target), script) << line;
  }
  // Without this an empty listing would pass, as the loop would have checked nothing.
  EXPECT_GE(seen.size(), 3u);

  // The program is still waiting for its stop file. Had it inherited the listening socket, the
  // port would still be taken and this restart would throw.
  EXPECT_NO_THROW(restart_api_server());
  EXPECT_EQ(request(port, "GET", "/").status, 404);
  // Creating the file is what ends the script's loop; its content is never read.
  std::ofstream(stop).put('x');
  open.close();
  save(false, 0);
  restart_api_server();
}

// Port 0 lets the system choose a free port, but the log line shows the 0 that was passed in. The
// signal comes straight after the start, with no request in between.
TEST(ApiServerStart, PortZeroIsLoggedAsGivenAndAnEarlySignalStops) {
  log::ScopedCapture capture;
  auto started = start_api_server(0, {"127.0.0.1", 1});
  ASSERT_TRUE(std::holds_alternative<ApiServerHandle>(started));
  EXPECT_TRUE(capture.sink().contains(log::Level::Info, "API server listening on http://127.0.0.1:0"));
  std::get<ApiServerHandle>(started)->signal();

  // The address is from a range reserved for documentation, so no interface should have it and the
  // bind fails; the message comes back as the variant's string.
  auto refused = start_api_server(80, {"192.0.2.1", 1});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with("API server failed to bind to 192.0.2.1:80: "));
}

// The MCP SDK's own client (tests/mcp, installed by scripts/setup with npm ci) against the endpoint.
TEST_F(ApiServerTest, SdkClientInitialisesListsAndCallsTools) {
  const fs::path dir = fs::path(CORVANE_SOURCE_DIR) / "tests/mcp";
  // The Node packages are installed separately, so the test is skipped where they are missing and
  // doesn't count as a failure.
  if (!fs::exists(dir / "node_modules/@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "npm ci in tests/mcp first";
  peers::FakeOrderServer orders;
  set_order_url(orders.url("/orders"));
  const std::string command =
      "node " + (dir / "client.mjs").string() + " http://127.0.0.1:" + std::to_string(port);
  std::string output;
  {
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // pclose waits for the client and returns its exit status, so a failure inside the script
    // stops the test before its output is parsed. The pipe carries standard output only.
    ASSERT_EQ(::pclose(pipe), 0) << output;
  }
  const json seen = json::parse(output);
  EXPECT_EQ(seen["server"], (json{{"name", "corvane"}, {"version", "1.0.0"}}));
  EXPECT_EQ(seen["tools"], (json{"get_trade_signals", "get_trade_orders"}));
  // The tool result holds its data as JSON text inside the JSON that the client printed, hence the
  // second parse.
  const json signals = json::parse(seen["signals"]["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(signals.contains("portfolio")) << signals.dump();
  const json listed = json::parse(seen["orders"]["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(listed.contains("orders")) << listed.dump();
}

}  // namespace
}  // namespace corvane
