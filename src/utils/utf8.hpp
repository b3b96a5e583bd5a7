#pragma once
// UTF-8 validation with the position and length of the first bad sequence, and lossy decoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Utf8Error {
  // Bytes before the bad sequence that form valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3), or nothing when the input ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_text() const;
};

// Nothing when `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return !check_utf8(bytes).has_value();
}

// The length (1 to 4) of the valid sequence that starts at byte `i` of `bytes`, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without the characters of the Unicode White_Space property at both ends (tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Invalid sequences are not white space.
std::string_view trim_white_space(std::string_view text);

// How many characters of `text` have the White_Space property, each counted on its own.
std::size_t count_white_space(std::string_view text);

}  // namespace corvane
