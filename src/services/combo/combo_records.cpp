/*
 * Takes apart text keys joined by underscores and looks up a module's tables. A key is read from
 * its end, because the strategy name in front may itself contain underscores; the numeric check on
 * the last four parts is what tells a usable key from other text. A key that does not fit gives
 * nothing, while an unknown module throws.
 */
#include "services/combo/combo_records.hpp"

#include <cctype>

#include "services/sync/backtest_db.hpp"
#include "utils/error.hpp"

namespace corvane {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool is_number_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (rest.empty()) return false;
  if (iequals_ascii(rest, "inf") || iequals_ascii(rest, "infinity") || iequals_ascii(rest, "nan"))
    return true;
  std::size_t digits = 0;
  bool point = false;
  // Takes digits with at most one point, on either side of them: "1." and ".5" pass, "." fails for
  // want of a digit.
  while (i < s.size()) {
    if (is_digit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
    ++i;
  }
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t exp_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++exp_digits;
    ++i;
  }
  // Needs an exponent digit and nothing after it, so "1e5" passes while "1e" and "1e5x" fail.
  return exp_digits > 0 && i == s.size();
}

std::optional<std::pair<std::string, std::string>> parse_cache_key(std::string_view key) {
  // Part boundaries: part p spans [starts[p], ends[p]).
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = key.find('_', start);
    if (pos == std::string_view::npos) {
      parts.push_back(key.substr(start));
      break;
    }
    parts.push_back(key.substr(start, pos - start));
    start = pos + 1;
  }
  const std::size_t n = parts.size();
  if (n < 8) return std::nullopt;
  for (std::size_t p = n - 4; p < n; ++p) {
    if (!is_number_text(parts[p])) return std::nullopt;
  }
  // For a_b_c_SYM_d_1_2_3_4 there are 9 parts: the symbol is part 3 and the name runs through part
  // 1, "a_b". Parts n-7 and n-5 are not checked.
  std::string_view symbol = parts[n - 6];
  // The strategy name is everything before the separator that ends part n-8.
  const std::string_view last_name_part = parts[n - 8];
  // The parts are views into `key`, so the pointer difference is the part's offset in it.
  const std::size_t name_end =
      static_cast<std::size_t>(last_name_part.data() - key.data()) + last_name_part.size();
  std::string_view strategy = key.substr(0, name_end);
  if (strategy.empty() || symbol.empty()) return std::nullopt;
  return std::make_pair(std::string(strategy), std::string(symbol));
}

ComboTables combo_tables_for_module(std::string_view module) {
  const MirrorModuleInfo* info = mirror_module_for(module);
  if (!info) throw AppError("INVALID_MODULE", "未知模块: " + std::string(module));
  return {info->trades_table, info->runs_table};
}

}  // namespace corvane
