#pragma once
// The last stage of the auto combination search: removal of repeated strategy sets, the two ranking
// lists, the recommendation rule and the assembly of the result entries.
//
// Candidates are kept as interned strategy ids (`CandidateSet`) so that a search over hundreds of
// thousands of candidates never copies strategy names; names are attached only to the entries reported.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/combo/combo_records.hpp"

namespace corvane {

// Evaluated candidates: strategy ids into `names`, statistics over all and over recent orders.
struct CandidateSet {
  std::vector<std::string> names;              // strategy names by id
  std::vector<std::size_t> member_offsets{0};  // candidate i owns members[offsets[i], offsets[i+1])
  std::vector<uint32_t> members;               // strategy ids, in the candidate's order
  std::vector<ComboStats> stats;
  std::vector<ComboStats> stats_recent;

  std::size_t size() const { return stats.size(); }
  std::span<const uint32_t> members_of(std::size_t i) const {
    return {members.data() + member_offsets[i], members.data() + member_offsets[i + 1]};
  }
  std::vector<std::string> strategies_of(std::size_t i) const;
  void push_back(std::span<const uint32_t> ids, const ComboStats& all, const ComboStats& recent);
  ComboCandidate candidate(std::size_t i) const;

  // Interns the names of plain candidates (ids in order of first appearance).
  static CandidateSet from_candidates(const std::vector<ComboCandidate>& candidates);
};

// Hash of a member list (strategy ids or pool positions, in order).
uint64_t hash_members(std::span<const uint32_t> ids);

// Removes, in place, every candidate whose member list equals that of an earlier one.
void dedup_candidates(CandidateSet& set);

// Orderings used with stable sorts only: a NaN on either side counts as "not before" in that key.
bool rank_by_total_pnl(const ComboStats& a, const ComboStats& b);
bool rank_by_sharpe(const ComboStats& a, const ComboStats& b);
bool rank_for_recommendation(const CandidateSet& set, uint32_t a, uint32_t b);

// Positions whose overall total_orders is at least 50, ascending.
std::vector<uint32_t> filter_sharpe_candidates(const CandidateSet& set);
// The best 10 positions by total profit / by Sharpe ratio.
std::vector<uint32_t> top_pnl_positions(const CandidateSet& set);
std::vector<uint32_t> top_sharpe_positions(const CandidateSet& set);

// Family label of a strategy name: "alpha101", "cdl", "talib", "qlib", "tv", "tavik" or "other".
std::string_view strategy_family(std::string_view name);
// Positions with at least 60 recent orders and a positive recent average, ascending.
std::vector<uint32_t> filter_recommend_candidates(const CandidateSet& set);
// At most 12 positions, best first, under the per-strategy and per-family caps.
std::vector<uint32_t> pick_recommended_combos(const CandidateSet& set);

inline constexpr std::size_t kTopListSize = 10;
inline constexpr uint64_t kSharpeMinOrders = 50;
inline constexpr uint64_t kRecommendMinRecentOrders = 60;
inline constexpr std::size_t kRecommendMax = 12;

// Orders of one candidate given its member ids.
using CandidateOrdersFn = std::function<std::vector<ComboOrder>(std::span<const uint32_t> members)>;

// Dedup, rankings, recommendation and entries (orders built once per chosen position).
ComboAutoResult rank_combo_candidates(CandidateSet& set, const CandidateOrdersFn& build_orders);

}  // namespace corvane
