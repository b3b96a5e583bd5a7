// Reading order-server replies and request arguments, and the forms they are written in.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "peers/fake_order_server.hpp"
#include "services/orders/order_service.hpp"
#include "utils/json.hpp"

namespace corvane {
namespace {

using nlohmann::ordered_json;

// One order with every member, in wire order.
ordered_json full_order() {
  // The members stand in the order the text writer uses and the numbers are already in its form,
  // so dumping this value gives the same bytes as order_data_to_text does for the parsed order.
  // SummaryFormsAndItsOwnReaders compares the two directly, so a reordered member or a 100.50 here
  // would break it.
  return ordered_json::parse(R"({"id":7,"exchange":"okx","investment":"100","inst_id":"BTC-USDT-SWAP",
    "action":1,"direction_label":"long","is_simulated_mode":0,"order_size":0.5,"lever":3,"win_rate":0.625,
    "open_price":100.5,"current_price":101.25,"pnl":-1.5,"pnl_percent":-0.75,"stop_percent":2.5,
    "time_type":"1h","start_time":"s","stop_time":"t","close_time":"c","status":2,"status_label":"closed",
    "user":"u","strategy_description":"d","created_at":"2026-01-01"})");
}

// The summary is left out, which the reader accepts, so a refusal of this reply can only come from
// the order passed in.
ordered_json reply_with(const ordered_json& order) {
  ordered_json r = ordered_json::object();
  r["orders"] = ordered_json::array({order});
  r["updated_at"] = "now";
  return r;
}

// Follows one untidy body through the reader and then through the text writer and the value
// writer.
TEST(OrderList, NormalisesAReplyIntoBothForms) {
  // Unknown members everywhere, optionals left out, a whole order size, members in another order.
  const std::string body = R"( {"extra":{"deep":[1,{"x":null}]},"updated_at":"2026-12-01T00:00:00Z",
    "orders":[{"created_at":"c","ID":9,"id":-5,"exchange":"okx","investment":"1","inst_id":"ETH",
    "action":2,"direction_label":"short","is_simulated_mode":1,"order_size":2,"lever":10,"win_rate":1e20,
    "stop_percent":0.00001,"time_type":"4h","start_time":"a","stop_time":"b","close_time":"",
    "status":1,"status_label":"open","user":"\u00e9\"\\\/\n","note":"dropped"}]}
  )";
  // Names are matched by exact case: "ID":9 comes first in the order but is dropped as unknown,
  // and id is read as -5.
  const OrderResponse r = parse_order_response(body);
  // Stops the test here on a wrong count, because orders[0] below would otherwise read past the
  // end.
  ASSERT_EQ(r.orders.size(), 1u);
  EXPECT_FALSE(r.summary);
  const OrderData& o = r.orders[0];
  EXPECT_EQ(o.id, -5);
  EXPECT_EQ(o.close_time, std::optional<std::string>(""));  // an empty text stays a text
  // A missing strategy_description reads as an empty text, whereas an explicit null is refused, as
  // RefusesRepliesThatBreakTheRules shows.
  EXPECT_EQ(o.strategy_description, "");

  const std::string order_text =
      R"({"id":-5,"exchange":"okx","investment":"1","inst_id":"ETH","action":2,"direction_label":"short",)"
      R"("is_simulated_mode":1,"order_size":2.0,"lever":10,"win_rate":1e20,"open_price":null,)"
      R"("current_price":null,"pnl":null,"pnl_percent":null,"stop_percent":0.00001,"time_type":"4h",)"
      R"("start_time":"a","stop_time":"b","close_time":"","status":1,"status_label":"open",)"
      "\"user\":\"\xC3\xA9\\\"\\\\/\\n\",\"strategy_description\":\"\",\"created_at\":\"c\"}";
  EXPECT_EQ(order_data_to_text(o), order_text);
  EXPECT_EQ(order_response_to_text(r),
            R"({"orders":[)" + order_text + R"(],"summary":null,"updated_at":"2026-12-01T00:00:00Z"})");

  // The value form: the same members and values, in byte order.
  const nlohmann::json v = order_response_to_value(r);
  // nlohmann::json keeps object members in a sorted map, so action comes first here although id
  // leads the text form. Numbers and escapes are the same in both.
  EXPECT_EQ(json::dump(v),
            R"({"orders":[{"action":2,"close_time":"","created_at":"c","current_price":null,)"
            R"("direction_label":"short","exchange":"okx","id":-5,"inst_id":"ETH","investment":"1",)"
            R"("is_simulated_mode":1,"lever":10,"open_price":null,"order_size":2.0,"pnl":null,)"
            R"("pnl_percent":null,"start_time":"a","status":1,"status_label":"open","stop_percent":0.00001,)"
            R"("stop_time":"b","strategy_description":"","time_type":"4h",)"
            "\"user\":\"\xC3\xA9\\\"\\\\/\\n\",\"win_rate\":1e20}],\"summary\":null,"
            R"("updated_at":"2026-12-01T00:00:00Z"})");
  // nlohmann compares 2 and 2.0 as equal, so the comparison of whole values below would not notice
  // a double stored as an integer. The kinds are therefore checked on their own.
  EXPECT_TRUE(v["orders"][0]["order_size"].is_number_float());
  EXPECT_TRUE(v["orders"][0]["id"].is_number_integer());
  EXPECT_EQ(nlohmann::json::parse(order_response_to_text(r)), v);  // same members, same values
}

TEST(OrderList, TextFormMatchesTheJsonWriter) {
  // Generated orders carry non-ASCII text, quotes, whole and fractional doubles and absent optionals.
  nlohmann::ordered_json list = peers::generate_order_list(300, 3);
  // Covers the escaping cases in one text: control characters with and without a short escape, a
  // backslash, quotes and a four-byte UTF-8 character.
  list["orders"][0]["user"] = std::string("ctl\x01\x1f\t tab \\ \"q\" \xF0\x9F\x98\x80");
  // A very small negative number and, below, a very large one make both writers choose an exponent
  // form.
  list["orders"][1]["pnl"] = -1e-7;
  list["orders"][2]["order_size"] = 1e300;
  const OrderResponse r = parse_order_response(list.dump());
  // order_response_to_text must agree byte for byte with json::to_string, so a member added to or
  // moved in one must be changed in the other too.
  EXPECT_EQ(order_response_to_text(r), json::to_string(r));
  // Dereferencing the summary relies on generate_order_list putting one into the list.
  EXPECT_EQ(order_summary_to_text(*r.summary), json::to_string(*r.summary));
  // Reading the written text gives back an equal record, so no double loses precision on the way.
  EXPECT_EQ(parse_order_response(order_response_to_text(r)), r);
  // The value form holds the same members and values, sorted.
  EXPECT_EQ(json::dump(order_response_to_value(r)), json::dump(nlohmann::json(json::to_value(r))));
}

TEST(OrderList, SummaryFormsAndItsOwnReaders) {
  const ordered_json full = full_order();
  // The members come in a different order from the written one and total_pnl is missing. It reads
  // as an empty optional and is written as null, in fourth place.
  const OrderSummary s = parse_order_summary(R"({"win_count":3,"loss_count":1,"total_orders":5,)"
                                             R"("open_orders":1,"closed_orders":4})");
  EXPECT_FALSE(s.total_pnl);
  EXPECT_EQ(
      order_summary_to_text(s),
      R"({"total_orders":5,"open_orders":1,"closed_orders":4,"total_pnl":null,"win_count":3,"loss_count":1})");
  EXPECT_EQ(
      json::dump(order_summary_to_value(s)),
      R"({"closed_orders":4,"loss_count":1,"open_orders":1,"total_orders":5,"total_pnl":null,"win_count":3})");

  // A summary of null reads as one left out; arrays and objects mix freely.
  const OrderResponse a = parse_order_response(R"({"orders":[],"summary":null,"updated_at":"t"})");
  const OrderResponse b = parse_order_response(R"({"orders":[],"updated_at":"t"})");
  // Once read, null and absent cannot be told apart, so both replies are written with
  // "summary":null.
  EXPECT_EQ(a, b);
  EXPECT_EQ(order_response_to_text(a), R"({"orders":[],"summary":null,"updated_at":"t"})");

  std::vector<ordered_json> order_values;
  // Drops the names and keeps the 24 values in wire order. In the array form a value's position
  // alone says which member it is.
  for (const auto& [k, val] : full.items()) order_values.push_back(val);
  ordered_json orders_value = ordered_json::array();
  // push_back adds the list of values as one element, giving [[24 values]]: a list of orders
  // holding one order in array form.
  orders_value.push_back(ordered_json(order_values));
  ordered_json as_array = ordered_json::array();
  as_array.push_back(orders_value);
  // By position this is total_orders 1, open_orders 1, closed_orders 0, total_pnl 2.5, win_count 1
  // and loss_count 0. The whole reply is then [orders, summary, updated_at].
  as_array.push_back(ordered_json::parse("[1,1,0,2.5,1,0]"));
  as_array.push_back("t");
  const OrderResponse c = parse_order_response(as_array.dump());
  ASSERT_EQ(c.orders.size(), 1u);
  EXPECT_EQ(c.orders[0], parse_order_data(full_order().dump()));
  EXPECT_EQ(c.summary->total_pnl, 2.5);
  EXPECT_EQ(order_data_to_text(c.orders[0]), full_order().dump());  // full order: written as it came
}

TEST(OrderList, RefusesRepliesThatBreakTheRules) {
  using Edit = std::function<void(ordered_json&)>;  // edits the one order of a valid reply
  // Integers are strict: 2.0 is refused for lever although it is whole, while a double member such
  // as order_size does take a plain 2. The range cases sit one past the limit: 2147483648 is the
  // 32-bit maximum plus one, and 9223372036854775808 the 64-bit maximum plus one.
  const std::vector<std::pair<const char*, Edit>> order_edits = {
      {"id as digits", [](ordered_json& o) { o["id"] = "12"; }},
      {"lever 2.0", [](ordered_json& o) { o["lever"] = 2.0; }},
      {"status too big", [](ordered_json& o) { o["status"] = 2147483648LL; }},
      {"id beyond i64", [](ordered_json& o) { o["id"] = 9223372036854775808ULL; }},
      {"is_simulated_mode true", [](ordered_json& o) { o["is_simulated_mode"] = true; }},
      {"order_size as text", [](ordered_json& o) { o["order_size"] = "1.5"; }},
      {"win_rate null", [](ordered_json& o) { o["win_rate"] = nullptr; }},
      {"exchange a number", [](ordered_json& o) { o["exchange"] = 1; }},
      {"strategy_description null", [](ordered_json& o) { o["strategy_description"] = nullptr; }},
      {"no id (only ID)",
       [](ordered_json& o) {
         // With id gone and ID present, a reader that ignored case would accept this order.
         o.erase("id");
         o["ID"] = 1;
       }},
      {"no created_at", [](ordered_json& o) { o.erase("created_at"); }},
  };
  for (const auto& [name, edit] : order_edits) {
    // A fresh copy for each edit, so that one broken member cannot hide whether the next is
    // refused.
    ordered_json o = full_order();
    edit(o);
    EXPECT_THROW(parse_order_response(reply_with(o).dump()), json::Error) << name;
  }

  const std::string order = full_order().dump();
  const ordered_json full = full_order();
  std::vector<ordered_json> values;
  for (const auto& [k, val] : full.items()) values.push_back(val);
  // Leaves 23 of the 24 values, because the array form of an order must have its full length.
  values.pop_back();
  // The repeated member is spliced into the text, since an ordered_json object could not hold the
  // name twice: the closing brace is cut off and a second exchange added. It is refused even
  // though both values are equal. One bad order spoils the whole reply; the good ones before it
  // are not returned.
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"empty", ""},
      {"OK", "OK"},
      {"bare array of orders", "[" + order + "]"},
      {"orders null", R"({"orders":null,"updated_at":"t"})"},
      {"no updated_at", R"({"orders":[]})"},
      {"second value", R"({"orders":[],"updated_at":"t"} {})"},
      {"trailing text", R"({"orders":[],"updated_at":"t"}x)"},
      {"repeated exchange",
       "{\"orders\":[" + order.substr(0, order.size() - 1) + ",\"exchange\":\"okx\"}],\"updated_at\":\"t\"}"},
      {"empty summary", R"({"orders":[],"summary":{},"updated_at":"t"})"},
      {"summary without win_count",
       R"({"orders":[],"summary":{"total_orders":1,"open_orders":1,"closed_orders":0,"loss_count":0},"updated_at":"t"})"},
      {"order of 23 values", R"({"orders":[)" + ordered_json(values).dump() + R"(],"updated_at":"t"})"},
      {"reply of 4 values", R"([[],null,"t",1])"},
      {"one bad order among good ones", "{\"orders\":[" + order + "," + order + ",{}],\"updated_at\":\"t\"}"},
  };
  for (const auto& [name, body] : bodies) EXPECT_THROW(parse_order_response(body), json::Error) << name;

  // Whitespace after the body is fine.
  EXPECT_NO_THROW(parse_order_response("{\"orders\":[],\"updated_at\":\"t\"} \t\r\n"));
}

// ---- requests -----------------------------------------------------------------------------------------

TEST(OrderRequests, OpenBodyIsExactWithEveryMember) {
  // The arguments pass through nlohmann::json, which sorts them, so the member order of the body
  // comes from open_order_request_body. An absent lever and a null win_percent are both sent as
  // null, the unknown note is dropped, and json_content stays a text with its inner quotes
  // escaped.
  const auto r = json::from_value<OpenOrderRequest>(nlohmann::json::parse(
      R"({"exchange":"okx","is_simulated_mode":1,"stop_percent":2,"time_type":"1h",
          "json_content":"{\"a\":[1,\"x\"]}","note":"not sent","win_percent":null})"));
  EXPECT_EQ(open_order_request_body(r),
            R"({"exchange":"okx","is_simulated_mode":1,"win_percent":null,"stop_percent":2.0,"lever":null,)"
            R"("time_type":"1h","json_content":"{\"a\":[1,\"x\"]}"})");

  // The id is the smallest 64-bit integer, which must survive without passing through a double.
  // The control character is written as an escape again, but the Chinese character goes out as raw
  // UTF-8.
  const auto c = json::from_value<CloseOrderRequest>(nlohmann::json::parse(
      R"({"exchange":"ok\u0001x","id":-9223372036854775808,"is_simulated_mode":0,"inst_id":"币",
          "action":2,"order_size":3})"));
  EXPECT_EQ(close_order_request_body(c),
            "{\"exchange\":\"ok\\u0001x\",\"id\":-9223372036854775808,\"user\":null,\"is_simulated_mode\":0,"
            "\"inst_id\":\"\xE5\xB8\x81\",\"action\":2,\"order_size\":3.0}");
}

TEST(OrderRequests, ArgumentReadingRules) {
  // The tag serves only to carry the request type into the lambda; its value is not read. Only
  // json::Error counts as a refusal, so another exception would fail the test.
  const auto reads = [](auto tag, const char* text) {
    using T = decltype(tag);
    try {
      json::from_value<T>(nlohmann::json::parse(text));
      return true;
    } catch (const json::Error&) {
      return false;
    }
  };
  struct Case {
    const char* text;
    bool ok;
  };
  // The array form needs all seven values, with null for the optional ones: two or eight are
  // refused. Numbers follow the rules for replies, so 1.0 and "1" are no integers and 2147483648
  // does not fit lever.
  const Case open_cases[] = {
      {R"({"exchange":"e","is_simulated_mode":1,"time_type":"t","json_content":"{}"})", true},
      {R"({"exchange":"e","is_simulated_mode":1,"time_type":"t","json_content":"{}","lever":2147483648})",
       false},
      {R"({"exchange":"e","is_simulated_mode":1.0,"time_type":"t","json_content":"{}"})", false},
      {R"({"exchange":"e","is_simulated_mode":"1","time_type":"t","json_content":"{}"})", false},
      {R"({"Exchange":"e","is_simulated_mode":1,"time_type":"t","json_content":"{}"})", false},
      {R"(["e",1,null,null,null,"t","{}"])", true},
      {R"(["e",1,null,null,null,"t","{}",null])", false},
      {R"(["e",1])", false},
      {R"("e")", false},
      {R"(null)", false},
  };
  for (const auto& c : open_cases) EXPECT_EQ(reads(OpenOrderRequest{}, c.text), c.ok) << c.text;

  // An optional member may be missing, but when present it must have the right type, so a user of
  // 5 is refused.
  const Case close_cases[] = {
      {R"({"exchange":"e","id":1,"is_simulated_mode":0,"inst_id":"i","action":1,"order_size":1})", true},
      {R"({"exchange":"e","id":"12","is_simulated_mode":0,"inst_id":"i","action":1,"order_size":1})", false},
      {R"({"exchange":"e","id":1,"user":5,"is_simulated_mode":0,"inst_id":"i","action":1,"order_size":1})",
       false},
  };
  for (const auto& c : close_cases) EXPECT_EQ(reads(CloseOrderRequest{}, c.text), c.ok) << c.text;

  // Here user and direction come last and are optional, so an array of one, two or three values is
  // accepted. An empty array lacks the required exchange, and a fourth value is one too many.
  const Case all_cases[] = {
      {R"({"exchange":"e"})", true},
      {R"(["e"])", true},
      {R"(["e","u"])", true},
      {R"(["e","u",null])", true},
      {R"(["e","u","d",1])", false},
      {R"({"user":"u"})", false},
      {R"([])", false},
      {R"(7)", false},
  };
  for (const auto& c : all_cases) EXPECT_EQ(reads(CloseAllRequest{}, c.text), c.ok) << c.text;

  const auto a = json::from_value<CloseAllRequest>(nlohmann::json::parse(R"(["e","u"])"));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(a, (CloseAllRequest{"e", "u", std::nullopt}));
}

}  // namespace
}  // namespace corvane
