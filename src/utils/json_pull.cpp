/*
 * Walks JSON text with one cursor, i_, which moves only past bytes already accepted; the first
 * fault throws. The peek, begin, next and read calls use skip_ws to find the next byte, and
 * strings and numbers then go to scan_string and scan_number, which check the grammar and return
 * views into the text. unescape, to_double and record_number turn such views into values and rely
 * on that checking. Opening a container raises depth_ and its closing bracket lowers it, so a
 * caller runs each next_key or next_element loop until it returns false before reading on.
 */
#include "utils/json_pull.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves i just past the four digits, so callers can go straight on; "00e9" gives 0xE9.
uint32_t hex4(std::string_view s, std::size_t& i) {
  if (i + 4 > s.size()) throw Malformed{};
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s[i++]);
    if (h < 0) throw Malformed{};
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// Picks one to four bytes by the size of the code point: 0x20AC falls in the three-byte case and
// becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Document ignores the max_depth argument. There a leading 0xEF must begin a whole byte order
// mark; in Record the mark is not skipped, so peek refuses it as no start of a value.
PullReader::PullReader(std::string_view text, Dialect dialect, int max_depth)
    : s_(text), dialect_(dialect), max_depth_(dialect == Dialect::Document ? INT_MAX : max_depth) {
  if (dialect_ == Dialect::Document && !s_.empty() && static_cast<unsigned char>(s_[0]) == 0xEF) {
    if (s_.size() < 3 || static_cast<unsigned char>(s_[1]) != 0xBB ||
        static_cast<unsigned char>(s_[2]) != 0xBF)
      throw Malformed{};
    i_ = 3;
  }
}

// Bytes are returned unsigned so that one of 0x80 or above cannot be mistaken for the -1 of the
// end. At a NUL in Document the cursor stays put, so every later call reports the end again.
int PullReader::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
      continue;
    }
    if (c == '\0' && dialect_ == Dialect::Document) return -1;
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// Consumes only the white space, leaving the cursor on the first byte of the value; skip_value
// counts on this when it steps over a bracket or quote with a bare increment.
PullReader::Kind PullReader::peek() {
  const int c = skip_ws();
  switch (c) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
      return Kind::True;
    case 'f':
      return Kind::False;
    case 'n':
      return Kind::Null;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      throw Malformed{};
  }
}

// The count goes up before the test, so a limit of 128 admits 128 nested containers and the 129th
// throws.
void PullReader::enter() {
  if (++depth_ > max_depth_) throw Malformed{};
}

void PullReader::expect_colon() {
  if (skip_ws() != ':') throw Malformed{};
  ++i_;
}

void PullReader::begin_object() {
  if (skip_ws() != '{') throw Malformed{};
  ++i_;
  enter();
}

// The closing brace is tested before the comma, which lets an empty object end at once. After a
// comma only a quote is accepted, so {"a":1,} is malformed.
bool PullReader::next_key(bool& first, std::string_view& key) {
  int c = skip_ws();
  if (c == '}') {
    ++i_;
    leave();
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') throw Malformed{};
    ++i_;
    c = skip_ws();
  }
  if (c != '"') throw Malformed{};
  ++i_;
  const RawString k = scan_string();
  // A key without escapes is a view of the text itself. An escaped one points into key_, which a
  // nested object's escaped key overwrites too, so a caller that needs it longer must copy it.
  if (k.escaped) {
    key_.clear();
    unescape(k.raw, key_);
    key = key_;
  } else {
    key = k.raw;
  }
  expect_colon();
  return true;
}

void PullReader::begin_array() {
  if (skip_ws() != '[') throw Malformed{};
  ++i_;
  enter();
}

// A comma is consumed without looking at what follows, so the caller must read a value after each
// true; for [1,] that read meets the bracket and throws.
bool PullReader::next_element(bool& first) {
  const int c = skip_ws();
  if (c == ']') {
    ++i_;
    leave();
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') throw Malformed{};
  ++i_;
  return true;
}

RawString PullReader::read_string() {
  if (skip_ws() != '"') throw Malformed{};
  ++i_;
  return scan_string();
}

// Works on a local index and moves i_ only once the closing quote is found. The block loops skip
// ahead to, or close to, the next special byte; the code after them handles one byte or one escape
// and loops back.
RawString PullReader::scan_string() {
  const std::size_t start = i_;
  std::size_t i = i_;
  const std::size_t n = s_.size();
  bool escaped = false;
  while (true) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, up to the first quote, backslash or control character among them.
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      // A byte below 0x20: the greater of it and 0x1F is 0x1F.
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      // Bit k of the mask stands for byte k of the block, so the count of trailing zeros is the
      // distance to the first special byte: a mask of 0b1000 moves i by 3.
      const unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
      if (mask) {
        i += static_cast<std::size_t>(__builtin_ctz(mask));
        break;
      }
      i += 16;
    }
#endif
    // Eight plain bytes at a time: none a quote, a backslash or a control character.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s_.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      // Each term sets a byte's high bit when that byte is a quote, a backslash or below 0x20. A
      // borrow may also flag a byte above a real match, which is harmless: only whether any bit is
      // set matters, and the code below then looks byte by byte.
      const uint64_t special =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      if (special & kHigh) break;
      i += 8;
    }
    if (i >= n) throw Malformed{};
    const auto c = static_cast<unsigned char>(s_[i]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (++i >= n) throw Malformed{};
      switch (s_[i++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          // A low surrogate may not come first, and a high one must be followed at once by an
          // escaped low one. unescape combines pairs without checking them again, so it depends on
          // these tests.
          const uint32_t cp = hex4(s_, i);
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw Malformed{};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= n || s_[i] != '\\' || s_[i + 1] != 'u') throw Malformed{};
            i += 2;
            const uint32_t low = hex4(s_, i);
            if (low < 0xDC00 || low > 0xDFFF) throw Malformed{};
          }
          break;
        }
        default:
          throw Malformed{};
      }
      continue;
    }
    if (c < 0x20) throw Malformed{};
    ++i;
  }
  // The cursor goes past the closing quote, while the view leaves both quotes out.
  i_ = i + 1;
  return RawString{s_.substr(start, i - start), escaped};
}

RawNumber PullReader::read_number() {
  const int c = skip_ws();
  if (c != '-' && !is_digit(c)) throw Malformed{};
  return scan_number();
}

// The lambda gives -1 past the end, so no step needs its own bounds check. After a leading zero no
// more digits are taken: "012" yields "0" and leaves "12" for the next step to refuse.
RawNumber PullReader::scan_number() {
  const std::size_t start = i_;
  const std::size_t n = s_.size();
  auto at = [&](std::size_t k) { return k < n ? static_cast<unsigned char>(s_[k]) : -1; };
  std::size_t i = i_;
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (is_digit(at(i))) {
    while (is_digit(at(i))) ++i;
  } else {
    throw Malformed{};
  }
  bool integer = true;
  bool exponent = false;
  if (at(i) == '.') {
    integer = false;
    ++i;
    if (!is_digit(at(i))) throw Malformed{};
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    integer = false;
    exponent = true;
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!is_digit(at(i))) throw Malformed{};
    while (is_digit(at(i))) ++i;
  }
  i_ = i;
  RawNumber out{s_.substr(start, i - start), integer};
  // Without an exponent only a text of hundreds of digits can leave the range of a double.
  if (exponent || out.text.size() >= 300) check_number(out);
  return out;
}

// The value is thrown away; the call is made for the Malformed it raises on overflow, so that
// skipped numbers are checked as well.
void PullReader::check_number(const RawNumber& n) const {
  if (dialect_ == Dialect::Record)
    (void)record_number(n);
  else
    (void)to_double(n, Dialect::Document);
}

// substr stops at the end of the text, so a cut-off "tru" compares unequal rather than being read
// past its end.
void PullReader::literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) throw Malformed{};
  i_ += word.size();
}

void PullReader::read_literal() {
  switch (peek()) {
    case Kind::True:
      literal("true");
      break;
    case Kind::False:
      literal("false");
      break;
    case Kind::Null:
      literal("null");
      break;
    default:
      throw Malformed{};
  }
}

// Uses stack_ in place of recursion, so deep nesting in Document does not use up the call stack.
// For {"a":[1,2]} it pushes the brace after reading the key, pushes the bracket, passes 1, the
// comma and 2, then pops both at their closers and returns.
void PullReader::skip_value() {
  const std::size_t base = stack_.size();
  while (true) {
    // One value starts here.
    switch (peek()) {
      case Kind::Object: {
        ++i_;
        enter();
        int c = skip_ws();
        // Empty containers are closed here and never pushed, since the loop below expects a value
        // to have just ended.
        if (c == '}') {
          ++i_;
          leave();
          break;
        }
        if (c != '"') throw Malformed{};
        ++i_;
        (void)scan_string();
        expect_colon();
        // Pushed once the first key and colon are consumed, so the next round's peek lands on the
        // member's value.
        stack_.push_back('{');
        continue;
      }
      case Kind::Array: {
        ++i_;
        enter();
        if (skip_ws() == ']') {
          ++i_;
          leave();
          break;
        }
        stack_.push_back('[');
        continue;
      }
      case Kind::String:
        ++i_;
        (void)scan_string();
        break;
      case Kind::Number:
        (void)scan_number();
        break;
      default:
        read_literal();
        break;
    }
    // After a value: close what ends here, then go on with the next member or element.
    while (true) {
      // Tested before any white space is skipped, so position() stays right behind the value.
      if (stack_.size() == base) return;
      const char open = stack_.back();
      const int c = skip_ws();
      if (c == ',') {
        ++i_;
        if (open == '{') {
          if (skip_ws() != '"') throw Malformed{};
          ++i_;
          (void)scan_string();
          expect_colon();
        }
        break;
      }
      // The closer must match the innermost open bracket, so [1} is refused.
      if (c != (open == '{' ? '}' : ']')) throw Malformed{};
      ++i_;
      stack_.pop_back();
      leave();
    }
  }
}

void PullReader::finish() {
  if (skip_ws() != -1) throw Malformed{};
}

// Appends to out without clearing it. There are no bounds checks on the byte after a backslash, so
// raw must come from a successful scan_string.
void PullReader::unescape(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t slash = raw.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, slash - i));
    i = slash + 1;
    const char e = raw[i++];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(raw, i);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          i += 2;
          const uint32_t low = hex4(raw, i);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
    }
  }
}

double PullReader::to_double(const RawNumber& n, Dialect dialect) {
  if (dialect == Dialect::Record) {
    const RecordNumber r = record_number(n);
    return r.kind == RecordNumber::U64   ? static_cast<double>(r.u)
           : r.kind == RecordNumber::I64 ? static_cast<double>(r.i)
                                         : r.f;
  }
  const std::string_view t = n.text;
  if (n.integer) {
    // As a 64-bit integer when it fits (then converted), as nlohmann keeps it.
    const bool negative = t.front() == '-';
    const std::string_view digits = negative ? t.substr(1) : t;
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc()) {
      if (!negative) return static_cast<double>(u);
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<double>(-static_cast<int64_t>(u));  // "-0" gives 0.0
      // The magnitude 2^63 does not fit int64_t, so it cannot be cast and negated like the smaller
      // ones.
      if (u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
        return static_cast<double>(std::numeric_limits<int64_t>::min());
    }
  }
  // Reached by fractions, exponents and integers too large for 64 bits, such as
  // 18446744073709551616.
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc()) {
    // Out of range: the C library's reading decides, as nlohmann's does (tiny values become zero).
    const std::string copy(t);
    d = std::strtod(copy.c_str(), nullptr);
  }
  // On overflow strtod returns an infinity, which is turned into Malformed here.
  if (!std::isfinite(d)) throw Malformed{};
  return d;
}

PullReader::RecordNumber PullReader::record_number(const RawNumber& n) {
  const std::string_view t = n.text;
  const bool negative = t.front() == '-';
  RecordNumber out;
  if (n.integer) {
    const std::string_view digits = negative ? t.substr(1) : t;
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc()) {
      if (!negative) {
        out.kind = RecordNumber::U64;
        out.u = u;
        return out;
      }
      // Zero is left out so that "-0" goes on to the double path and keeps its sign as -0.0,
      // unlike in to_double's Document rules.
      if (u != 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        out.kind = RecordNumber::I64;
        // Unsigned subtraction wraps, so 5 becomes 2^64 - 5 and reads back as -5; 2^63 gives the
        // smallest int64_t with no special case.
        out.i = static_cast<int64_t>(0 - u);
        return out;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars uses this one code for values too large and too small, so the exponent's sign
  // decides: 1e-400 becomes zero, 1e400 throws. Reading t[e + 1] stays in range because the
  // grammar demands a digit after the e.
  if (r.ec == std::errc::result_out_of_range) {
    const std::size_t e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && t[e + 1] == '-';
    if (!tiny) throw Malformed{};
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    throw Malformed{};
  }
  if (!std::isfinite(d)) throw Malformed{};
  out.kind = RecordNumber::F64;
  out.f = d;
  return out;
}

}  // namespace corvane::json
