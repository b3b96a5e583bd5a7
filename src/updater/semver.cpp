/*
 * Parses version strings into their numeric core, pre-release and build parts, writes them back as
 * text, and orders two versions by semantic-versioning precedence. Parsing peels off the optional
 * suffixes first and then requires exactly three numbers; any malformed piece yields nullopt
 * rather than a partial result. Comparison relies on the identifier rules that parsing enforces,
 * and it ignores build metadata, so 1.0.0+a and 1.0.0+b compare equal although their texts differ.
 */
#include "updater/semver.hpp"

#include <charconv>
#include <vector>

namespace corvane {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" but not "01", and gives nullopt for a value that does not fit in 64 bits.
std::optional<uint64_t> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "1..2" gives three parts and "" gives one; the callers' checks for
// empty parts depend on this. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a pre-release without leading
// zeros.
bool valid_identifiers(std::string_view s, bool pre) {
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata must be cut off before the search for '-', since it may contain hyphens: in
  // "1.2.3+a-b" there is no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = numeric(parts[0]), minor = numeric(parts[1]), patch = numeric(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string semver_text(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0 against 1.0.0-rc gives 1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  const auto xa = split(a.pre, '.'), xb = split(b.pre, '.');
  for (std::size_t i = 0; i < xa.size() && i < xb.size(); ++i) {
    const bool na = is_digits(xa[i]), nb = is_digits(xb[i]);
    // Comparing digits as text avoids overflow, as these identifiers have no length limit.
    if (na && nb) {
      // Equal-length digit strings without leading zeros compare as numbers.
      if (xa[i].size() != xb[i].size()) return xa[i].size() < xb[i].size() ? -1 : 1;
      if (int c = xa[i].compare(xb[i])) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      // Numeric identifiers rank below alphanumeric ones.
      return na ? -1 : 1;
    } else if (int c = xa[i].compare(xb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list wins: alpha comes before alpha.1.
  return cmp(xa.size(), xb.size());
}

}  // namespace corvane
