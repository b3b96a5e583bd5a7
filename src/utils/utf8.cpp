/*
 * Checks, repairs and trims UTF-8 by stepping over one sequence at a time. All scanning goes
 * through sequence_at, so the public functions agree on what is malformed. It yields a length to
 * advance by, or 0 with the reason in a Utf8Error, and callers react in their own way: report,
 * replace, stop or skip. decode_at has no checks of its own and runs only on sequences that passed
 * this one. The view returned by trim_white_space points into the caller's bytes.
 */
#include "utils/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

bool is_cont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the sequence that starts at `p[i]` when it is valid, or the error for it.
// Returns 0 and fills `err` when invalid.
std::size_t sequence_at(std::string_view s, std::size_t i, Utf8Error& err) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Needs `i` below the size, since this first read is not checked.
  unsigned char first = p[i];
  if (first < 0x80) return 1;
  auto fail = [&](std::optional<std::size_t> len) {
    err.valid_up_to = i;
    err.error_len = len;
    return std::size_t{0};
  };
  int width;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so they
  // fail like a stray continuation byte.
  if (first >= 0xC2 && first <= 0xDF)
    width = 2;
  else if (first >= 0xE0 && first <= 0xEF)
    width = 3;
  else if (first >= 0xF0 && first <= 0xF4)
    width = 4;
  else
    return fail(1);

  if (i + 1 >= n) return fail(std::nullopt);
  unsigned char second = p[i + 1];
  bool second_ok;
  // The second byte alone decides the special cases: after E0 or F0 a low value is overlong, after
  // ED a value from A0 is a surrogate, after F4 a value from 90 is above U+10FFFF.
  switch (first) {
    case 0xE0:
      second_ok = second >= 0xA0 && second <= 0xBF;
      break;
    case 0xED:
      second_ok = second >= 0x80 && second <= 0x9F;
      break;
    case 0xF0:
      second_ok = second >= 0x90 && second <= 0xBF;
      break;
    case 0xF4:
      second_ok = second >= 0x80 && second <= 0x8F;
      break;
    default:
      second_ok = is_cont(second);
      break;
  }
  if (!second_ok) return fail(1);
  for (int k = 2; k < width; ++k) {
    if (i + k >= n) return fail(std::nullopt);
    // The offending byte is not counted, so scanning can resume at it: E2 82 41 gives length 2 and
    // keeps the 41.
    if (!is_cont(p[i + k])) return fail(static_cast<std::size_t>(k));
  }
  return static_cast<std::size_t>(width);
}

}  // namespace

std::string Utf8Error::to_text() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time (no byte with its high bit set).
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The high bit may sit in a later byte of the word; the ASCII bytes before it then pass
      // through sequence_at one by one.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    Utf8Error err;
    std::size_t len = sequence_at(bytes, i, err);
    if (len == 0) return err;
    i += len;
  }
  return std::nullopt;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  Utf8Error err;
  return sequence_at(bytes, i, err);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Error err;
    std::size_t len = sequence_at(bytes, i, err);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // An input cut off inside a sequence has no error length; its whole rest becomes a single
      // U+FFFD.
      i += err.error_len ? *err.error_len : bytes.size() - i;
    }
  }
  return out;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid sequence of `len` bytes at `p`.
char32_t decode_at(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // Keeps the payload bits of the lead byte. For C2 A0, len 2 gives mask 1F and c = 2, then (2 <<
  // 6) | 20 hex = A0.
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Most texts begin and end with a visible ASCII character: nothing to trim.
  if (!text.empty() && p[0] > 0x20 && p[0] < 0x80 && p[text.size() - 1] > 0x20 && p[text.size() - 1] < 0x80)
    return text;
  // From the front: decode whole sequences.
  std::size_t start = 0;
  while (start < text.size()) {
    Utf8Error err;
    std::size_t len = sequence_at(text, start, err);
    if (len == 0 || !is_white_space(decode_at(p + start, len))) break;
    start += len;
  }
  // From the back: find the start of the last sequence (at most 4 bytes back) and check it.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && is_cont(p[begin])) --begin;
    Utf8Error err;
    std::size_t len = sequence_at(text, begin, err);
    // A stray continuation byte gives a length that differs from the span walked back, which ends
    // the trimming before anything invalid is decoded.
    if (len != end - begin || !is_white_space(decode_at(p + begin, len))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::size_t count_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Error err;
    std::size_t len = sequence_at(text, i, err);
    if (len == 0) {
      ++i;
      continue;
    }
    if (is_white_space(decode_at(p + i, len))) ++count;
    i += len;
  }
  return count;
}

}  // namespace corvane
