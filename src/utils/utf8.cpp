#include "utils/utf8.hpp"

#include <cstdint>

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
  unsigned char first = p[i];
  if (first < 0x80) return 1;
  auto fail = [&](std::optional<std::size_t> len) {
    err.valid_up_to = i;
    err.error_len = len;
    return std::size_t{0};
  };
  int width;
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
    Utf8Error err;
    std::size_t len = sequence_at(bytes, i, err);
    if (len == 0) return err;
    i += len;
  }
  return std::nullopt;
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
      i += err.error_len ? *err.error_len : bytes.size() - i;
    }
  }
  return out;
}

}  // namespace corvane
