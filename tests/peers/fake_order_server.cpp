/*
 * Serves a small order API over loopback HTTP, backed by a generated order list that a test can
 * replace. One handler takes the requests: it logs them if asked to, looks for a scripted reply,
 * waits out the configured delay, and then sends the script's reply or falls through to the
 * built-in routes. The mutex guards the list, scripts, log, id counter and stop flag, and is not
 * held while a reply is delayed. Delays sleep on a condition variable so that the destructor can
 * cut them short.
 */
#include "peers/fake_order_server.hpp"

#include <optional>
#include <random>
#include <utility>

namespace corvane::peers {

namespace {

// generate_order_list indexes these two arrays with the literal bounds 3 and 4, so a change in
// length has to be made there too.
const char* const kExchanges[] = {"binance", "okx", "bybit"};
const char* const kInstruments[] = {"BTC-USDT-SWAP", "ETH-USDT-SWAP", "SOL-USDT-SWAP", "DOGE-USDT-SWAP"};

void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// The same count and seed repeat the same list with a given standard library. Values come from one
// shared generator, so adding, removing or moving a draw changes those that follow it.
nlohmann::ordered_json generate_order_list(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto amount = [&](double lo, double hi) {
    return lo + (hi - lo) * std::uniform_real_distribution<double>(0, 1)(rng);
  };
  nlohmann::ordered_json orders = nlohmann::ordered_json::array();
  int open = 0, wins = 0, losses = 0;
  double total_pnl = 0;
  for (int i = 0; i < count; ++i) {
    const bool is_open = pick(3) == 0;
    const int action = pick(2) + 1;
    // Days run from 1 to 28 and start again: i = 27 gives 28 and i = 28 gives 1. Single digits are
    // padded below, so i = 8 gives "2026-11-09".
    const int day = 1 + i % 28;
    const std::string date = "2026-11-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = 100000 + i;
    o["exchange"] = kExchanges[pick(3)];
    o["investment"] = std::to_string(100 * (1 + pick(50)));
    o["inst_id"] = kInstruments[pick(4)];
    o["action"] = action;
    o["direction_label"] = action == 1 ? "做多" : "做空";
    o["is_simulated_mode"] = pick(2);
    // About a quarter of the sizes are JSON integers and the rest fractions, so a reader has to
    // accept both.
    o["order_size"] =
        pick(4) == 0 ? nlohmann::ordered_json(1 + pick(5)) : nlohmann::ordered_json(amount(0.01, 3));
    o["lever"] = 1 + pick(20);
    o["win_rate"] = amount(0.3, 0.8);
    if (!is_open) {
      const double pnl = amount(-50, 80);
      o["open_price"] = amount(10, 60000);
      o["current_price"] = amount(10, 60000);
      o["pnl"] = pnl;
      o["pnl_percent"] = pnl / 10;
      // A pnl of exactly 0 counts as a win, so wins and losses together equal closed_orders.
      total_pnl += pnl;
      (pnl >= 0 ? wins : losses)++;
    } else {
      ++open;
      // An open order has a null open_price and lacks current_price, pnl, pnl_percent and
      // close_time altogether.
      o["open_price"] = nullptr;
    }
    o["stop_percent"] = amount(0.5, 5);
    o["time_type"] = pick(2) == 0 ? "1h" : "4h";
    o["start_time"] = date + " 08:00:00";
    o["stop_time"] = date + " 20:00:00";
    if (!is_open) o["close_time"] = date + " 19:30:00";
    o["status"] = is_open ? 1 : 2;
    o["status_label"] = is_open ? "持仓中" : "已平仓";
    o["user"] = "user" + std::to_string(1 + pick(3));
    // The field is missing from about a quarter of the orders, and its quotation marks need
    // escaping in JSON.
    if (pick(4) != 0) o["strategy_description"] = "趋势跟随 \"v" + std::to_string(1 + pick(9)) + "\"";
    o["created_at"] = date + "T08:00:00Z";
    orders.push_back(std::move(o));
  }
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  summary["total_orders"] = count;
  summary["open_orders"] = open;
  summary["closed_orders"] = count - open;
  summary["total_pnl"] = total_pnl;
  summary["win_count"] = wins;
  summary["loss_count"] = losses;
  nlohmann::ordered_json list = nlohmann::ordered_json::object();
  list["orders"] = std::move(orders);
  list["summary"] = std::move(summary);
  list["updated_at"] = "2026-12-01T00:00:00Z";
  return list;
}

FakeOrderServer::FakeOrderServer() : FakeOrderServer(Options{}) {}

// The list is built from the parameter rather than options_, so it does not depend on the order in
// which the members are declared.
FakeOrderServer::FakeOrderServer(Options options)
    : options_(options), order_list_(generate_order_list(options.orders, options.seed).dump()) {
  install_routes();
  http_.start();
}

FakeOrderServer::~FakeOrderServer() {
  {
    // Set under the mutex so that a waiter cannot test the old value and then miss the
    // notification. Waking comes before stopping because a /stall reply may otherwise sleep for 60
    // seconds.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  http_.stop();
}

void FakeOrderServer::set_order_list(std::string body) {
  std::lock_guard lk(mu_);
  order_list_ = std::move(body);
}

std::string FakeOrderServer::order_list() const {
  std::lock_guard lk(mu_);
  return order_list_;
}

// The key is method and path without the query string. Scripts with the same key are used in the
// order they were added.
void FakeOrderServer::script(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  scripts_.emplace_back(method + " " + path, std::move(reply));
}

void FakeOrderServer::clear_scripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

std::vector<RecordedRequest> FakeOrderServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeOrderServer::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

bool FakeOrderServer::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // True means the full time has passed; false means the server is stopping and the caller should
  // give up its reply.
  return !cv_.wait_for(lk, limit, [&] { return stopping_; });
}

void FakeOrderServer::install_routes() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  auto& s = http_.server();
  // The pattern matches any path, so handle does the routing itself and a script can answer paths
  // that have no built-in route.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  s.Patch(".*", handler);
}

void FakeOrderServer::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<ScriptedReply> scripted;
  {
    // This lock must end before the replies below, since order_list and wait_for lock the same
    // mutex.
    std::lock_guard lk(mu_);
    if (options_.record_requests)
      requests_.push_back(RecordedRequest{req.method, req.target, req.path, req.headers, req.body});
    const std::string key = req.method + " " + req.path;
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->first != key) continue;
      scripted = it->second;
      // With times 2, the first match lowers it to 1 and the second removes the script. A times of
      // 0 is never lowered, so that script stays until cleared. Erasing invalidates the iterator,
      // hence the break right after.
      if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
      break;
    }
  }
  if (options_.delay.count() > 0 && !wait_for(options_.delay)) return;
  if (scripted) {
    // Runs without the mutex held, so the callback may itself call set_order_list or script.
    if (scripted->before) scripted->before();
    res.status = scripted->status;
    res.set_content(scripted->body, scripted->content_type);
    return;
  }

  const std::string& path = req.path;
  if (req.method == "GET" && path == "/orders") {
    res.set_content(order_list(), "application/json");
  } else if (req.method == "POST" && (path == "/orders/open" || path == "/orders/close")) {
    nlohmann::ordered_json body;
    try {
      body = nlohmann::ordered_json::parse(req.body);
    } catch (const std::exception&) {
      return reply_json(res, 400, {{"success", false}, {"message", "body is not JSON"}});
    }
    if (!body.is_object() || !body.contains("exchange"))
      return reply_json(res, 422, {{"success", false}, {"message", "exchange is required"}});
    // Opening hands out the next id; closing echoes the integer id it was sent, or 0 if there was
    // none.
    int64_t id = 0;
    if (path == "/orders/open") {
      std::lock_guard lk(mu_);
      id = next_id_++;
    } else if (body.contains("id") && body["id"].is_number_integer()) {
      id = body["id"].get<int64_t>();
    }
    reply_json(res, 200, {{"success", true}, {"id", id}});
  } else if (req.method == "GET" && path == "/orders/close_all") {
    reply_json(res, 200, {{"success", true}, {"closed", 0}});
  } else if (path.starts_with("/hops/")) {
    int left = 0;
    try {
      // "/hops/2" redirects to /hops/1, then /hops/0, which sends the list: two redirects in all.
      // Text that is not a number, or one too large for an int, gets the 404.
      left = std::stoi(path.substr(6));
    } catch (const std::exception&) {
      return reply_json(res, 404, {{"message", "bad hop count"}});
    }
    if (left <= 0) return res.set_content(order_list(), "application/json");
    res.set_redirect("/hops/" + std::to_string(left - 1), 302);
  } else if (path == "/late") {
    if (!wait_for(options_.late_delay)) return;
    res.set_content(order_list(), "application/json");
  } else if (path == "/stall") {
    const std::string body = order_list();
    // Announces one byte more than the list has and sends only half: for 1000 bytes, 1001 are
    // promised and 500 arrive. The body is captured by copy because the callback runs after this
    // function returns.
    res.set_content_provider(body.size() + 1, "application/json",
                             [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(body.data(), body.size() / 2);
                               wait_for(std::chrono::seconds(60));  // the rest never comes
                               return false;
                             });
  } else {
    reply_json(res, 404, {{"message", "no such route"}});
  }
}

}  // namespace corvane::peers
