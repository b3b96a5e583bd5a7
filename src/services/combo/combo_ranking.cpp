/*
 * Reduces a set of evaluated candidates to three short lists: best by total profit, best by Sharpe
 * ratio, and recommended. Repeated member lists are dropped first; after that, vectors of
 * positions are filtered, stably sorted and cut while the candidates themselves stay where they
 * are. A position indexes the parallel stats vectors and the member offsets alike, so it holds
 * good only as long as the set is unchanged. Orders are built last, for the chosen positions
 * alone.
 */
#include "services/combo/combo_ranking.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace corvane {

// ---- CandidateSet ------------------------------------------------------------------------------------

std::vector<std::string> CandidateSet::strategies_of(std::size_t i) const {
  std::vector<std::string> out;
  for (uint32_t id : members_of(i)) out.push_back(names[id]);
  return out;
}

// Keeps member_offsets one entry longer than stats: the new end offset is taken after the ids are
// in. `ids` must not view this set's own `members`, as a vector may not insert a range of itself.
void CandidateSet::push_back(std::span<const uint32_t> ids, const ComboStats& all, const ComboStats& recent) {
  members.insert(members.end(), ids.begin(), ids.end());
  member_offsets.push_back(members.size());
  stats.push_back(all);
  stats_recent.push_back(recent);
}

ComboCandidate CandidateSet::candidate(std::size_t i) const {
  return ComboCandidate{strategies_of(i), stats[i], stats_recent[i]};
}

CandidateSet CandidateSet::from_candidates(const std::vector<ComboCandidate>& candidates) {
  CandidateSet set;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<uint32_t> row;
  for (const auto& c : candidates) {
    row.clear();
    for (const auto& name : c.strategies) {
      // The next free id is the current number of names; emplace leaves a known name's id as it
      // was. Candidates {a, b} and {b, c} give names a, b, c and the rows 0 1 and 1 2.
      auto [it, inserted] = ids.emplace(name, static_cast<uint32_t>(set.names.size()));
      if (inserted) set.names.push_back(name);
      row.push_back(it->second);
    }
    set.push_back(row, c.stats, c.stats_recent);
  }
  return set;
}

// ---- duplicates ----------------------------------------------------------------------------------------

uint64_t hash_members(std::span<const uint32_t> ids) {
  // Seeded with the length and mixed id by id, so the value depends on order, just as the equality
  // test in dedup_candidates does. Unsigned overflow wraps and is harmless here.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ ids.size();
  for (uint32_t id : ids) {
    h ^= id + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  }
  // Folds high bits into the low ones, because dedup_candidates picks the slot from the low bits.
  return h ^ (h >> 33);
}

void dedup_candidates(CandidateSet& set) {
  const std::size_t n = set.size();
  if (n < 2) return;
  // Open addressing over positions of kept candidates.
  std::size_t cap = 1;
  while (cap < n * 2) cap <<= 1;
  constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  // The capacity is a power of two, so `& (cap - 1)` acts as a modulo, and it is at least 2n, so
  // the probe below is bound to meet an empty slot. Five candidates get 16 slots.
  std::vector<uint32_t> slots(cap, kEmpty);
  std::vector<uint32_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto ids = set.members_of(i);
    std::size_t s = hash_members(ids) & (cap - 1);
    bool duplicate = false;
    while (slots[s] != kEmpty) {
      auto other = set.members_of(slots[s]);
      // An occupied slot may hold a different list that landed there, so the members decide. On a
      // mismatch the probe steps one slot on, wrapping at the end. {1, 2} and {2, 1} count as
      // different.
      if (std::equal(ids.begin(), ids.end(), other.begin(), other.end())) {
        duplicate = true;
        break;
      }
      s = (s + 1) & (cap - 1);
    }
    if (duplicate) continue;
    slots[s] = static_cast<uint32_t>(i);
    kept.push_back(static_cast<uint32_t>(i));
  }
  if (kept.size() == n) return;
  // Compact in place; kept positions rise, so every write lands at or before its source.
  std::size_t out_members = 0;
  // Built apart from member_offsets, which is still read for the sources. With lists [5 6] [5 6]
  // [7 8], kept is 0 and 2: the last pair moves from index 4 to index 2 and the offsets become 0,
  // 2, 4.
  std::vector<std::size_t> offsets{0};
  offsets.reserve(kept.size() + 1);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const uint32_t i = kept[j];
    const std::size_t b = set.member_offsets[i], e = set.member_offsets[i + 1];
    for (std::size_t m = b; m < e; ++m) set.members[out_members++] = set.members[m];
    offsets.push_back(out_members);
    if (j != i) {
      set.stats[j] = set.stats[i];
      set.stats_recent[j] = set.stats_recent[i];
    }
  }
  set.members.resize(out_members);
  set.member_offsets = std::move(offsets);
  set.stats.resize(kept.size());
  set.stats_recent.resize(kept.size());
}

// ---- rankings ------------------------------------------------------------------------------------------

namespace {

// -1: a first, 1: b first, 0: equal or incomparable (a NaN on either side).
int compare_desc(double a, double b) {
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

// A missing ratio sorts behind any finite one; two missing ratios tie, leaving total profit to
// decide.
double sharpe_key(const ComboStats& s) {
  return s.sharpe ? *s.sharpe : -std::numeric_limits<double>::infinity();
}

}  // namespace

bool rank_by_total_pnl(const ComboStats& a, const ComboStats& b) {
  // A nonzero result settles the order; 0 passes on to the win rate. Totals 5 and 3 put a first,
  // while 5 and 5 with win rates 0.4 and 0.6 put b first.
  if (int c = compare_desc(a.total_pnl_pct, b.total_pnl_pct)) return c < 0;
  return compare_desc(a.win_rate, b.win_rate) < 0;
}

bool rank_by_sharpe(const ComboStats& a, const ComboStats& b) {
  if (int c = compare_desc(sharpe_key(a), sharpe_key(b))) return c < 0;
  return compare_desc(a.total_pnl_pct, b.total_pnl_pct) < 0;
}

// Recent average profit leads, recent total profit breaks its ties, and the average over all
// orders comes last.
bool rank_for_recommendation(const CandidateSet& set, uint32_t a, uint32_t b) {
  const ComboStats& ra = set.stats_recent[a];
  const ComboStats& rb = set.stats_recent[b];
  if (int c = compare_desc(ra.avg_pnl_pct, rb.avg_pnl_pct)) return c < 0;
  if (int c = compare_desc(ra.total_pnl_pct, rb.total_pnl_pct)) return c < 0;
  return compare_desc(set.stats[a].avg_pnl_pct, set.stats[b].avg_pnl_pct) < 0;
}

std::vector<uint32_t> filter_sharpe_candidates(const CandidateSet& set) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < set.size(); ++i)
    if (set.stats[i].total_orders >= kSharpeMinOrders) out.push_back(static_cast<uint32_t>(i));
  return out;
}

std::vector<uint32_t> top_pnl_positions(const CandidateSet& set) {
  std::vector<uint32_t> pos(set.size());
  std::iota(pos.begin(), pos.end(), 0u);
  // The ordering is not a strict weak order when NaN appears, so only a stable sort may use it.
  std::stable_sort(pos.begin(), pos.end(),
                   [&](uint32_t a, uint32_t b) { return rank_by_total_pnl(set.stats[a], set.stats[b]); });
  if (pos.size() > kTopListSize) pos.resize(kTopListSize);
  return pos;
}

std::vector<uint32_t> top_sharpe_positions(const CandidateSet& set) {
  // Filtering before the sort keeps candidates with few orders from taking places in the cut list.
  // The positions arrive ascending, so full ties stay in candidate order.
  std::vector<uint32_t> pos = filter_sharpe_candidates(set);
  std::stable_sort(pos.begin(), pos.end(),
                   [&](uint32_t a, uint32_t b) { return rank_by_sharpe(set.stats[a], set.stats[b]); });
  if (pos.size() > kTopListSize) pos.resize(kTopListSize);
  return pos;
}

// ---- recommendation ------------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 7> kFamilies = {"alpha101", "cdl",   "talib", "qlib",
                                                       "tv",       "tavik", "other"};

std::size_t family_index(std::string_view name) {
  // The last label is not tested: it is the fallback. Matching is by case-sensitive prefix, so
  // "cdl_x" gives 1 and "CDL_x" gives 6.
  for (std::size_t f = 0; f + 1 < kFamilies.size(); ++f)
    if (name.starts_with(kFamilies[f])) return f;
  return kFamilies.size() - 1;
}

}  // namespace

std::string_view strategy_family(std::string_view name) {
  return kFamilies[family_index(name)];
}

std::vector<uint32_t> filter_recommend_candidates(const CandidateSet& set) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const ComboStats& r = set.stats_recent[i];
    if (r.total_orders >= kRecommendMinRecentOrders && r.avg_pnl_pct > 0.0)
      out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

std::vector<uint32_t> pick_recommended_combos(const CandidateSet& set) {
  std::vector<uint32_t> ranked = filter_recommend_candidates(set);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](uint32_t a, uint32_t b) { return rank_for_recommendation(set, a, b); });
  std::vector<uint32_t> strategy_tally(set.names.size(), 0);
  std::vector<int8_t> family_of(set.names.size(), -1);  // computed for visited strategies only
  std::array<uint64_t, kFamilies.size()> family_tally{};
  std::vector<uint32_t> accepted;
  std::vector<std::size_t> member_families;
  // Greedy pass from the best down. A rejected candidate leaves the tallies untouched, so a
  // lower-ranked one may still get in.
  for (uint32_t pos : ranked) {
    if (accepted.size() >= kRecommendMax) break;
    auto ids = set.members_of(pos);
    member_families.clear();
    for (uint32_t id : ids) {
      if (family_of[id] < 0) family_of[id] = static_cast<int8_t>(family_index(set.names[id]));
      member_families.push_back(static_cast<std::size_t>(family_of[id]));
    }
    bool rejected = false;
    for (uint32_t id : ids)
      if (strategy_tally[id] >= 2) rejected = true;
    // The tally is read before this candidate's own members are added. A family at 3 still admits
    // a candidate with two members of it and then stands at 5, which blocks later ones.
    for (std::size_t f : member_families)
      if (family_tally[f] > 3) rejected = true;
    if (rejected) continue;
    accepted.push_back(pos);
    for (uint32_t id : ids) ++strategy_tally[id];
    for (std::size_t f : member_families) ++family_tally[f];
  }
  return accepted;
}

// ---- assembly ------------------------------------------------------------------------------------------

ComboAutoResult rank_combo_candidates(CandidateSet& set, const CandidateOrdersFn& build_orders) {
  // Must precede the rankings: it shifts candidates to lower positions, which would make positions
  // already picked point at the wrong ones.
  dedup_candidates(set);
  const std::vector<uint32_t> top_pnl = top_pnl_positions(set);
  const std::vector<uint32_t> top_sharpe = top_sharpe_positions(set);
  const std::vector<uint32_t> recommended = pick_recommended_combos(set);

  // Keyed by position, so a candidate found in several lists has its orders built once and copied
  // into its entries. All three lists are covered, so the lookup with at() below finds each
  // position.
  std::unordered_map<uint32_t, std::vector<ComboOrder>> orders;
  for (const auto* list : {&top_pnl, &top_sharpe, &recommended})
    for (uint32_t pos : *list)
      if (!orders.count(pos)) orders.emplace(pos, build_orders(set.members_of(pos)));

  auto entries = [&](const std::vector<uint32_t>& positions) {
    std::vector<ComboAutoEntry> out;
    out.reserve(positions.size());
    for (uint32_t pos : positions)
      out.push_back(
          ComboAutoEntry{set.strategies_of(pos), set.stats[pos], set.stats_recent[pos], orders.at(pos)});
    return out;
  };
  return ComboAutoResult{entries(top_pnl), entries(top_sharpe), entries(recommended)};
}

}  // namespace corvane
