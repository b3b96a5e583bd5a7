/*
 * Replays a list of orders as timed events to get an equity curve, the stake of each order and the
 * win and loss counts; it also parses bar times and converts accounts to and from JSON. Both
 * simulate_equity overloads hand an accessor to one shared template, so values and pointers follow
 * the same rules. Within one timestamp the order of the passes decides which equity a stake is
 * based on.
 */
#include "services/paper/paper_account.hpp"

#include <algorithm>

#include "utils/error.hpp"
#include "utils/rfc3339.hpp"

namespace corvane {

// ---- records --------------------------------------------------------------------------------------

std::string serialize_paper_account(const PaperAccount& account) {
  return json::to_string(account);
}

PaperAccount deserialize_paper_account(std::string_view text) {
  return json::from_str<PaperAccount>(text);
}

// ---- equity simulation ----------------------------------------------------------------------------

namespace {

// `order(i)` gives the i-th of `n` orders.
template <class Get>
EquitySimulation simulate(std::size_t n, const Get& order, bool compound) {
  struct Event {
    SimEventKind kind;
    std::size_t index;
  };
  // Events are grouped by timestamp; inside a group they keep the order of the input list.
  std::unordered_map<int64_t, std::vector<Event>> buckets;
  buckets.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const SimOrder& o = order(i);
    if (o.status == "closed") {
      // A closed model order is settled in one step at its entry time, and its exit time is not
      // used. Other closed orders give up to two events, and a missing time simply leaves out its
      // event.
      if (o.source == "model") {
        if (o.entry_ts) buckets[*o.entry_ts].push_back({SimEventKind::ModelBar, i});
      } else {
        if (o.entry_ts) buckets[*o.entry_ts].push_back({SimEventKind::Open, i});
        if (o.exit_ts) buckets[*o.exit_ts].push_back({SimEventKind::Close, i});
      }
    } else if (o.entry_ts) {
      // An order that is not closed gets no closing event, so its pnl_pct never touches equity or
      // the counts.
      buckets[*o.entry_ts].push_back({SimEventKind::Open, i});
    }
  }

  std::vector<int64_t> times;
  times.reserve(buckets.size());
  for (const auto& [ts, _] : buckets) times.push_back(ts);
  // The hash map has no useful order, and the replay must run forward in time because each stake
  // depends on earlier results.
  std::sort(times.begin(), times.end());

  EquitySimulation sim;
  sim.points.reserve(times.size());
  sim.stakes.reserve(n);
  auto count = [&](double pnl) {
    if (pnl > 0)
      ++sim.win_count;
    else if (pnl < 0)
      ++sim.loss_count;
  };
  for (int64_t ts : times) {
    const std::vector<Event>& bucket = buckets[ts];
    // Closes come first, so their profit or loss is already in the equity when stakes are set for
    // the same timestamp.
    for (const Event& e : bucket) {
      if (e.kind != SimEventKind::Close) continue;
      const SimOrder& o = order(e.index);
      auto it = sim.stakes.find(o.id);
      // Without a stake recorded so far, for instance when the order has no entry time, the fixed
      // stake applies.
      const double stake = it != sim.stakes.end() ? it->second : kPaperStake;
      if (o.pnl_pct) {
        // pnl_pct acts as a fraction: a stake of 200 with 0.05 adds 10. A result of exactly 0
        // counts as neither win nor loss.
        sim.equity += stake * *o.pnl_pct;
        count(*o.pnl_pct);
      }
    }
    for (const Event& e : bucket) {
      if (e.kind != SimEventKind::ModelBar) continue;
      const SimOrder& o = order(e.index);
      // Compounding model bars at one timestamp build on each other: from 1000, two gains of 0.10
      // give 1100 and then 1210.
      const double stake = compound ? sim.equity : kPaperStake;
      sim.stakes[o.id] = stake;
      if (o.pnl_pct) {
        sim.equity += stake * *o.pnl_pct;
        count(*o.pnl_pct);
      }
    }
    // The opens are counted before stakes are set because equity is shared equally among them:
    // 1000 over 4 opens gives 250 each.
    std::size_t opens = 0;
    for (const Event& e : bucket)
      if (e.kind == SimEventKind::Open) ++opens;
    if (opens > 0) {
      const double stake = compound ? sim.equity / static_cast<double>(opens) : kPaperStake;
      for (const Event& e : bucket)
        if (e.kind == SimEventKind::Open) sim.stakes[order(e.index).id] = stake;
    }
    // One point per distinct timestamp, taken after its events; if there were only opens, it
    // repeats the previous equity.
    sim.points.push_back({ts, sim.equity});
  }
  return sim;
}

}  // namespace

EquitySimulation simulate_equity(const std::vector<SimOrder>& orders, bool compound) {
  return simulate(
      orders.size(), [&](std::size_t i) -> const SimOrder& { return orders[i]; }, compound);
}

// The pointers are dereferenced unchecked, so none may be null.
EquitySimulation simulate_equity(const std::vector<const SimOrder*>& orders, bool compound) {
  return simulate(
      orders.size(), [&](std::size_t i) -> const SimOrder& { return *orders[i]; }, compound);
}

// ---- bar times ------------------------------------------------------------------------------------

namespace {

// The length cap also keeps `value` small; four digits reach 9999 at most. After a failure `pos`
// may already have moved, so the caller must give up.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t min_len,
                               std::size_t max_len) {
  std::size_t start = pos;
  int value = 0;
  while (pos < text.size() && pos - start < max_len && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos - start < min_len) return std::nullopt;
  return value;
}

bool read_char(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::optional<int64_t> parse_bar_time_ms(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_digits(text, pos, 4, 4);
  if (!year || !read_char(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 1, 2);
  if (!month || !read_char(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 1, 2);
  if (!day || !read_char(text, pos, ' ')) return std::nullopt;
  auto hour = read_digits(text, pos, 1, 2);
  if (!hour || !read_char(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 1, 2);
  if (!minute || !read_char(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 1, 2);
  // Trailing text, such as a fraction or a zone, makes the whole time invalid.
  if (!second || pos != text.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This check must precede the table lookup, which uses the month as an index.
  if (*month < 1 || *month > 12) return std::nullopt;
  // February gains a day in leap years: 2000 and 2024 have 29 days, 1900 has 28.
  const int max_day = kDays[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0);
  if (*day < 1 || *day > max_day) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // No zone offset is applied. With days = 1 and a time of 00:00:01 the result is 86,401,000; the
  // 64-bit day count keeps the products from overflowing int.
  return ((days * 24 + *hour) * 60 + *minute) * 60000 + int64_t{*second} * 1000;
}

}  // namespace corvane
