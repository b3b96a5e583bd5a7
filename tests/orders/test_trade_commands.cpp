// The live-order commands as the front end calls them, against the fake order server on loopback.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/trade_commands.hpp"
#include "lib/dispatcher.hpp"
#include "peers/fake_order_server.hpp"
#include "services/orders/order_service.hpp"
#include "support/command_calls.hpp"
#include "support/loopback_http_server.hpp"
#include "support/recording_app.hpp"
#include "utils/json.hpp"

namespace corvane {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

// All four limits are 200 ms, so that tests which wait on /late or /stall end quickly.
OrderTimeouts short_timeouts() {
  return {milliseconds(200), milliseconds(200), milliseconds(200), milliseconds(200)};
}

// A scripted reply answering `times` requests (-1: all).
peers::ScriptedReply reply(int status, std::string body, int times = -1) {
  // Members of ScriptedReply not set here keep their defaults.
  peers::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.times = times;
  return r;
}

// What a command gave back: the result when ok is true, otherwise the value it was rejected with.
// An ordered_json keeps the members as they were sent, so text() can be used to check their order.
struct Answer {
  bool ok = false;
  ordered_json value;
  std::string text() const { return json::dump(value); }
};

// The optional members are left out of both requests, which the readers accept. The id 42 in
// kClose returns in the fake server's own answer to a close.
const char* const kOpen = R"({"exchange":"okx","is_simulated_mode":1,"time_type":"1h","json_content":"{}"})";
const char* const kClose =
    R"({"exchange":"okx","id":42,"is_simulated_mode":0,"inst_id":"BTC","action":1,"order_size":1.5})";

// googletest builds a new fixture for each test, so the server's list of requests starts empty and
// scripts do not carry over.
class TradeCommands : public ::testing::Test {
 protected:
  // Fills a table of the fixture's own, so that the commands run with the short limits.
  TradeCommands() { register_trade_commands(table_, short_timeouts()); }

  // Without a request the key is left out altogether, not sent as null, because fetch_orders takes
  // only a url.
  Answer call(const std::string& name, const std::string& url, const char* request = nullptr) {
    nlohmann::json args = {{"url", url}};
    if (request) args["request"] = nlohmann::json::parse(request);
    return call_args(name, std::move(args));
  }
  // Sends the arguments as they are, so tests can pass ones that call() could not build, such as a
  // url that is a number.
  Answer call_args(const std::string& name, nlohmann::json args) {
    support::CommandAnswer a = support::call_command(app_, table_, name, std::move(args));
    return {a.resolved, std::move(a.value)};
  }
  // Each command with its path on the fake server and a valid request.
  struct Command {
    const char* name;
    const char* method;
    const char* path;
    const char* request;
  };
  // Tests that loop over this list cover all four commands. Note that close_all_orders is a GET,
  // although it takes a request.
  static std::vector<Command> commands() {
    return {{"fetch_orders", "GET", "/orders", nullptr},
            {"send_open_order", "POST", "/orders/open", kOpen},
            {"send_close_order", "POST", "/orders/close", kClose},
            {"close_all_orders", "GET", "/orders/close_all", R"({"exchange":"okx"})"}};
  }

  peers::FakeOrderServer server_;
  CommandTable table_;
  support::RecordingApp app_;
};

TEST_F(TradeCommands, RegisteredAsAsyncCommandsWithTheirKeys) {
  // Looks in the program-wide table, not in the fixture's table_, to show that the commands are
  // registered outside the tests as well.
  const CommandTable& table = command_table();
  for (const auto& c : commands()) {
    const auto* e = table.find(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->kind, CommandTable::Kind::Async);
    // The order of the keys counts too: url first, then request where the command has one.
    const std::vector<std::string> keys =
        c.request ? std::vector<std::string>{"url", "request"} : std::vector<std::string>{"url"};
    EXPECT_EQ(e->keys, keys);
  }
}

TEST_F(TradeCommands, FetchOrdersAnswersTheNormalisedList) {
  const Answer generated = call("fetch_orders", server_.url("/orders"));
  ASSERT_TRUE(generated.ok) << generated.text();
  // The expected text comes from running the server's list through the same reader and writer, so
  // the command must add or reorder nothing.
  EXPECT_EQ(generated.text(), order_response_to_text(parse_order_response(server_.order_list())));
  EXPECT_EQ(generated.value["orders"].size(), 20u);

  // An order in array form with two values, the first a text where an integer belongs. The
  // reader's own message is not passed on; the caller gets the fixed decoding text.
  server_.set_order_list(R"({"orders":[["1","x"]],"updated_at":"t"})");  // invalid order: nothing comes back
  EXPECT_EQ(call("fetch_orders", server_.url("/orders")).value, "error decoding response body");

  // The unknown member is dropped and the rest put in the written order, with orders first.
  server_.set_order_list(R"({"summary":null,"orders":[],"updated_at":"t","more":{"a":[1]}})");
  const Answer small = call("fetch_orders", server_.url("/orders"));
  EXPECT_TRUE(small.ok);
  EXPECT_EQ(small.text(), R"({"orders":[],"summary":null,"updated_at":"t"})");

  const auto reqs = server_.requests();
  // The reply that could not be decoded also counts: three calls, three requests, so a decoding
  // failure is not retried.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/orders");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_FALSE(reqs[0].header("User-Agent"));
  EXPECT_FALSE(reqs[0].header("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(TradeCommands, OpenAndCloseSendTheirBodiesAndAnswerSortedJson) {
  // Sorting reaches all levels, including objects inside arrays, while the array elements
  // themselves keep their places.
  server_.script("POST", "/orders/open", reply(200, R"({"b":1,"a":{"d":2,"c":[{"z":1,"y":2}]}})"));
  const Answer open = call("send_open_order", server_.url("/orders/open"),
                           R"({"exchange":"okx","is_simulated_mode":1,"stop_percent":2,"time_type":"1h",
                               "json_content":"{\"k\":\"v\"}","note":"x"})");
  ASSERT_TRUE(open.ok) << open.text();
  EXPECT_EQ(open.text(), R"({"a":{"c":[{"y":2,"z":1}],"d":2},"b":1})");

  // The query in the given URL must reach the server unchanged, as the target check below shows.
  const Answer close = call("send_close_order", server_.url("/orders/close?x=1"), kClose);
  ASSERT_TRUE(close.ok) << close.text();
  EXPECT_EQ(close.text(), R"({"id":42,"success":true})");

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The same normalised body as in the request tests: note is gone, 2 has become 2.0 and the
  // absent optionals are null.
  EXPECT_EQ(reqs[0].body,
            R"({"exchange":"okx","is_simulated_mode":1,"win_percent":null,"stop_percent":2.0,"lever":null,)"
            R"("time_type":"1h","json_content":"{\"k\":\"v\"}"})");
  EXPECT_EQ(reqs[1].target, "/orders/close?x=1");
  EXPECT_EQ(reqs[1].body,
            R"({"exchange":"okx","id":42,"user":null,"is_simulated_mode":0,"inst_id":"BTC","action":1,)"
            R"("order_size":1.5})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_FALSE(r.header("User-Agent"));
    EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST_F(TradeCommands, ActionsPassAnyJsonValueAndAnySuccessStatus) {
  struct Case {
    int status;
    const char* body;
    const char* expected;
  };
  // A null expected means the call must be rejected. A success status is not enough, since the
  // body must hold exactly one JSON value: the empty 204, the bare OK and the two objects all
  // fail. 1.5e3 is a double and is written as 1500.0.
  const Case cases[] = {{200, " true ", "true"},         {201, "[1,2]", "[1,2]"},  {204, "", nullptr},
                        {202, R"("done")", R"("done")"}, {200, "1.5e3", "1500.0"}, {200, "OK", nullptr},
                        {200, "{} {}", nullptr},         {200, "", nullptr}};
  for (const auto& c : cases) {
    for (const auto& cmd : commands()) {
      // fetch_orders needs an order list, so most of these bodies would fail it for a different
      // reason.
      if (std::string(cmd.name) == "fetch_orders") continue;
      // Scripted for one request, so that the call below uses it up and the next case starts
      // clean.
      server_.script(cmd.method, cmd.path, reply(c.status, c.body, 1));
      const Answer a = call(cmd.name, server_.url(cmd.path), cmd.request);
      if (c.expected) {
        EXPECT_TRUE(a.ok) << cmd.name << " " << c.body;
        EXPECT_EQ(a.text(), c.expected) << cmd.name;
      } else {
        EXPECT_FALSE(a.ok) << cmd.name << " " << c.body;
        EXPECT_EQ(a.value, "error decoding response body") << cmd.name << " " << c.status << " " << c.body;
      }
    }
  }
}

TEST_F(TradeCommands, CloseAllSendsUserAndDirectionAsQueryPairs) {
  // The pairs are added after an existing query with &, and an absent user or direction is sent as
  // an empty value.
  ASSERT_TRUE(call("close_all_orders", server_.url("/orders/close_all?a=1"), R"({"exchange":"okx"})").ok);
  ASSERT_TRUE(
      call("close_all_orders", server_.url("/orders/close_all"), R"(["okx","a b&c","做多 *-._~"])").ok);
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/orders/close_all?a=1&user=&direction=");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].header("Content-Type"));
  // Form encoding: a space becomes +, & becomes %26 and ~ becomes %7E, while * - . _ stay. Each
  // Chinese character turns into three escaped UTF-8 bytes.
  EXPECT_EQ(reqs[1].target, "/orders/close_all?user=a+b%26c&direction=%E5%81%9A%E5%A4%9A+*-._%7E");
  // The exchange is required in the request but is not sent to the server.
  for (const auto& r : reqs) EXPECT_EQ(r.target.find("okx"), std::string::npos);
}

TEST_F(TradeCommands, StatusOutsideTwoHundredsFailsEveryCommand) {
  // A code without a known reason gets a placeholder text, and 304 counts as a failure like the
  // others.
  for (const auto& [status, text] :
       std::vector<std::pair<int, std::string>>{{404, "HTTP error: 404 Not Found"},
                                                {599, "HTTP error: 599 <unknown status code>"},
                                                {500, "HTTP error: 500 Internal Server Error"},
                                                {304, "HTTP error: 304 Not Modified"}}) {
    for (const auto& cmd : commands()) {
      // The body is a valid order list, so only the status can cause the failure.
      server_.script(cmd.method, cmd.path, reply(status, R"({"orders":[],"updated_at":"t"})", 1));
      const Answer a = call(cmd.name, server_.url(cmd.path), cmd.request);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, text) << cmd.name;
    }
  }
}

TEST_F(TradeCommands, ConnectionFailuresNameTheUrl) {
  const int dead = support::unused_loopback_port();
  const std::string base = "127.0.0.1:" + std::to_string(server_.port());
  // A text that is no URL leaves nothing to name, whereas ftp parses and is named. The https case
  // fails because the server speaks plain HTTP. In the last case the connection works but the
  // answer does not come in time, and the message shows the scheme in lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "builder error"},
      {"not a url", "builder error"},
      {"ftp://host/x", "builder error for url (ftp://host/x)"},
      {"http://127.0.0.1:" + std::to_string(dead) + "/orders",
       "error sending request for url (http://127.0.0.1:" + std::to_string(dead) + "/orders)"},
      {"https://" + base + "/orders", "error sending request for url (https://" + base + "/orders)"},
      {"HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/late",
       "error sending request for url (http://" + base + "/late)"},
  };
  for (const auto& [url, text] : cases) {
    for (const auto& cmd : commands()) {
      const Answer a = call(cmd.name, url, cmd.request);
      EXPECT_FALSE(a.ok);
      std::string expected = text;
      // The close-all query is part of the URL the client names.
      if (std::string(cmd.name) == "close_all_orders" && text.ends_with(")"))
        expected.insert(expected.size() - 1, "?user=&direction=");
      EXPECT_EQ(a.value, expected) << cmd.name << " " << url;
    }
  }
  // Nothing reached the server but the late requests, and the server still answers the next call.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/late");
  EXPECT_TRUE(call("fetch_orders", server_.url("/orders")).ok);
}

TEST_F(TradeCommands, StalledBodyAndRedirects) {
  // The failure comes while the body is being read, so the text is the decoding one, without a
  // URL, and not the sending one.
  EXPECT_EQ(call("fetch_orders", server_.url("/stall")).value, "error decoding response body");
  EXPECT_TRUE(call("fetch_orders", server_.url("/hops/10")).ok);
  // Ten redirects are followed and the eleventh is refused. Counting down from /hops/12, ten steps
  // end at /hops/2, which is the URL the message names.
  const Answer looped = call("fetch_orders", server_.url("/hops/12"));
  EXPECT_EQ(looped.value, "error following redirect for url (" + server_.url("/hops/2") + ")");
  EXPECT_TRUE(call("fetch_orders", server_.url("/orders")).ok);
}

TEST_F(TradeCommands, UnreadableArgumentsRejectBeforeAnythingIsSent) {
  const std::string url = server_.url("/orders/open");
  // Covers a missing url, a url or request of the wrong type, and requests that break the reading
  // rules tested in ArgumentReadingRules.
  const std::vector<std::pair<const char*, nlohmann::json>> cases = {
      {"fetch_orders", {{"url", 5}}},
      {"fetch_orders", nlohmann::json::object()},
      {"send_open_order", {{"url", url}}},
      {"send_open_order", {{"url", url}, {"request", "x"}}},
      {"send_open_order", {{"url", nullptr}, {"request", nlohmann::json::parse(kOpen)}}},
      {"send_open_order",
       {{"url", url},
        {"request",
         nlohmann::json::parse(
             R"({"exchange":"e","is_simulated_mode":1,"time_type":"t","json_content":"","lever":2147483648})")}}},
      {"send_open_order",
       {{"url", url},
        {"request", nlohmann::json::parse(
                        R"({"exchange":"e","is_simulated_mode":1.0,"time_type":"t","json_content":""})")}}},
      {"send_open_order", {{"url", url}, {"request", nlohmann::json::parse(R"(["e",1])")}}},
      {"send_close_order",
       {{"url", url},
        {"request",
         nlohmann::json::parse(
             R"({"exchange":"e","id":"12","is_simulated_mode":0,"inst_id":"i","action":1,"order_size":1})")}}},
      {"close_all_orders", {{"url", url}, {"request", nlohmann::json::parse(R"({"Exchange":"e"})")}}},
      {"close_all_orders", {{"url", url}, {"request", nlohmann::json::parse(R"(["e","u","d","x"])")}}},
  };
  for (const auto& [name, args] : cases) {
    const Answer a = call_args(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args.dump();
    // Checked with ASSERT because get<std::string>() below throws when the value is not a text.
    ASSERT_TRUE(a.value.is_string());
    EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `")) << a.value;
  }
  // The arguments are read in full before a connection is used, so a rejected order cannot have
  // reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TradeCommands, FetchRemoteOrdersGivesTheRecordOrTheText) {
  // Calls the function behind no command table: the result is a variant holding either the parsed
  // record or the error text.
  const RemoteOrders ok = fetch_remote_orders(server_.url("/orders"), short_timeouts());
  ASSERT_TRUE(std::holds_alternative<OrderResponse>(ok));
  EXPECT_EQ(std::get<OrderResponse>(ok), parse_order_response(server_.order_list()));

  server_.script("GET", "/orders", reply(404, "", 1));
  const RemoteOrders failed = fetch_remote_orders(server_.url("/orders"), short_timeouts());
  // std::get throws if the variant holds the record instead, which also fails the test.
  EXPECT_EQ(std::get<std::string>(failed), "HTTP error: 404 Not Found");
  EXPECT_EQ(std::get<std::string>(fetch_remote_orders("ftp://h/", short_timeouts())),
            "builder error for url (ftp://h/)");
  EXPECT_EQ(std::get<std::string>(fetch_remote_orders(server_.url("/late"), short_timeouts())),
            "error sending request for url (" + server_.url("/late") + ")");
}

}  // namespace
}  // namespace corvane
