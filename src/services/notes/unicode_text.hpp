#pragma once
// Unicode helpers of the note workspace: UTF-8 stepping, the White_Space set and full lower-casing.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/utf8.hpp"  // is_valid_utf8, trim_white_space

namespace corvane::notes {

// The code point starting at `pos` and its length in bytes. A byte that does not start a valid UTF-8
// sequence reads as U+FFFD of length 1, so any byte string can be walked.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint decode_utf8_at(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Full Unicode lower-casing (locale-independent); ASCII text takes a fast path.
std::string to_lower_unicode(std::string_view text);

// Splits at runs of Unicode white space and joins the pieces with single spaces (no edge spaces).
std::string collapse_white_space(std::string_view text);

}  // namespace corvane::notes
