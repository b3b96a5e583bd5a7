/*
 * Appends JSON strings and numbers to out_ as text, adding no commas or brackets around them.
 */
#include "utils/json_text.hpp"

#include <charconv>
#include <cmath>

#include "utils/json.hpp"

namespace corvane::json {

// Copies plain runs whole: from marks the first byte not yet written, and a run is flushed when a
// byte needs escaping or the value ends. Bytes of 0x80 and above pass unchanged.
void TextWriter::string(std::string_view value) {
  out_.push_back('"');
  std::size_t from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(value.substr(from, i - from));
    from = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\r':
        out_.append("\\r");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 15]);
      }
    }
  }
  out_.append(value.substr(from));
  out_.push_back('"');
}

void TextWriter::string(const RawString& value) {
  if (!value.escaped) {
    out_.push_back('"');
    out_.append(value.raw);
    out_.push_back('"');
    return;
  }
  scratch_.clear();
  PullReader::unescape(value.raw, scratch_);
  string(scratch_);
}

void TextWriter::number(double value) {
  format_double_to(out_, value);
}

void TextWriter::integer(int64_t value) {
  // The longest value, the smallest int64_t, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace corvane::json
