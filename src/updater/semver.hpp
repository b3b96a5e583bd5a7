#pragma once
// Strict SemVer 2.0 versions: parsing and precedence.

#include <optional>
#include <string>
#include <string_view>

#include "platform/app_context.hpp"

namespace corvane {

// "1.2.3", "1.2.3-rc.1+build.5"; nothing for any text that is not a SemVer 2.0 version (no "v"
// prefix, no leading zeros, no missing parts, no characters outside the grammar).
std::optional<SemVer> parse_semver(std::string_view text);
std::string semver_text(const SemVer& v);
// Precedence: negative, zero or positive. Build metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace corvane
