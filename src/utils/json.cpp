/*
 * Reads JSON from two kinds of source behind one pull interface and writes it back as text. A
 * reader asks a Source for the value it expects: TextSource scans the text with a cursor, while
 * ValueSource walks a tree already in memory. Containers go begin, then next_key or next_element
 * until false, then the matching end call, with each member's or element's value read or skipped
 * in between. parse() and parse_sorted() drive a TextSource over one whole document, and the dump
 * functions share a recursive writer. Failures are thrown as Error, with a line and column when
 * they come from text.
 */
#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "utils/json_pull.hpp"
#include "utils/utf8.hpp"

namespace corvane::json {

Error::Error(std::string message, std::size_t line, std::size_t column)
    : message_(line ? message + " at line " + std::to_string(line) + " column " + std::to_string(column)
                    : std::move(message)),
      line_(line),
      column_(column) {}

// The path grows from the inside out, as each enclosing level puts its own part in front. With the
// path "[2].id", the key "items" gives "items[2].id"; with "id", the key "user" gives "user.id".
// No dot is put before a bracket.
void Error::prepend_key(std::string_view key) {
  if (path_.empty())
    path_ = key;
  else
    path_ = std::string(key) + (path_.front() == '[' ? "" : ".") + path_;
}

// Index 2 before "id" gives "[2].id", and index 0 before that gives "[0][2].id".
void Error::prepend_index(std::size_t index) {
  path_ = "[" + std::to_string(index) + "]" + (path_.empty() || path_.front() == '[' ? "" : ".") + path_;
}

// ---- number and value descriptions ---------------------------------------------------------------

namespace {

// Shortest round-trip digits of a finite, non-zero |v|: digits "d1d2…dn" and exponent k such that
// |v| = d1d2…dn × 10^k. Held in place: formatting a number allocates nothing.
struct ShortestDigits {
  // A 64-bit significand has at most 20 decimal digits, so 24 characters hold it. There is no
  // terminating zero: n is the length.
  char digits[24];
  int n = 0;
  int k = 0;

  // Zero must be handled by the caller beforehand, since the loop below would go on dividing it
  // for ever. The sign is dropped here and is the caller's to write.
  explicit ShortestDigits(double v) {
    // fmt's Dragonbox gives the shortest digits that read back as v (the nearest where several do),
    // as std::to_chars does, about three times faster.
    const auto d = fmt::detail::dragonbox::to_decimal(std::fabs(v));
    uint64_t significand = d.significand;
    k = d.exponent;
    // Moves trailing zeros into the exponent: 1200 × 10^-2 becomes 12 × 10^0. After this, k >= 0
    // holds exactly when the value is a whole number, which the formatters use to choose their
    // layout.
    while (significand % 10 == 0) {
      significand /= 10;
      ++k;
    }
    n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, significand).ptr - digits);
  }
  std::string_view view() const { return {digits, static_cast<std::size_t>(n)}; }
};

}  // namespace

// Plain decimal notation for messages, without an exponent however large or small the value is. A
// whole number gets no point, so 5.0 gives "5", and negative zero keeps its sign as "-0".
std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0";
  const ShortestDigits d(v);
  const std::string_view digits = d.view();
  // The place of the decimal point, counted from the first digit. 1234 × 10^-2 has n = 4 and k =
  // -2, so kk = 2 and the result is "12.34". 5 × 10^-3 has kk = -2, so two zeros follow the point:
  // "0.005".
  const int kk = d.n + d.k;
  if (d.k >= 0) {
    out += digits;
    out.append(d.k, '0');
  } else if (kk > 0) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  }
  return out;
}

// The form used in written JSON. A whole number keeps ".0", so that it reads back as a
// floating-point number and not as an integer. JSON has no NaN or infinity, hence null for those.
void format_double_to(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Written into a buffer first: at most a sign, 17 digits, a point, 16 zeros and an exponent.
  char buf[48];
  char* p = buf;
  auto put = [&](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  auto zeros = [&](int count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  if (std::signbit(v)) *p++ = '-';
  // Zero is written apart because ShortestDigits doesn't accept it. The sign is already out, so
  // negative zero gives "-0.0".
  if (v == 0) {
    put("0.0");
  } else {
    const ShortestDigits d(v);
    const std::string_view digits = d.view();
    const int n = d.n;
    const int k = d.k;
    const int kk = n + k;
    // Magnitudes from 1e-5 up to but not including 1e16 are written without an exponent. 1e15 has
    // kk = 16 and is written in full, while 1e16 has kk = 17 and falls through to the exponent
    // form.
    if (k >= 0 && kk <= 16) {
      put(digits);
      zeros(k);
      put(".0");
    } else if (kk > 0 && kk <= 16) {
      put(digits.substr(0, kk));
      *p++ = '.';
      put(digits.substr(kk));
    } else if (kk > -5 && kk <= 0) {
      put("0.");
      zeros(-kk);
      put(digits);
    } else {
      *p++ = digits[0];
      // A single digit gets no point: "1e16", not "1.0e16".
      if (n > 1) {
        *p++ = '.';
        put(digits.substr(1));
      }
      *p++ = 'e';
      // One digit stands before the point, so the exponent is one less than kk: 15 × 10^299 has kk
      // = 301 and gives "1.5e300". A positive exponent is written without a plus sign.
      p = std::to_chars(p, buf + sizeof buf, kk - 1).ptr;
    }
  }
  out.append(buf, p);
}

std::string format_double(double v) {
  std::string out;
  format_double_to(out, v);
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::F64: {
      std::string t = display_float(n.f);
      // Restores the ".0" that display_float leaves off, so that 5.0 isn't mistaken for an integer
      // in a message. The finite test keeps "NaN" and "inf" from getting it.
      if (std::isfinite(n.f) && t.find('.') == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
  }
  return {};
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // Unsigned, so that the bytes of UTF-8 sequences (0x80 and up) don't compare as less than 0x20
  // and are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The wording follows the number of names: none, one, two joined by "or", or a comma-separated
// list in the order given.
std::string unknown_variant_text(std::string_view got, const std::vector<std::string_view>& names) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  if (names.empty()) return out + "there are no variants";
  if (names.size() == 1) return out + "expected `" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return out + "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// ---- text source -----------------------------------------------------------------------------------

namespace {

// Scans the text with one cursor, i_, and keeps a Frame for each open container. It holds a view,
// so the text must outlive the source. Two kinds of failure are kept apart: malformed JSON, and
// well-formed JSON of another type than the one asked for (invalid_type).
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, ReadLimits limits = {}) : s_(text), limits_(limits) {}

  std::string read_string(std::string_view expected) override {
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing a value");
    // invalid_type() always throws, so past this point the cursor is on the opening quote.
    if (c != '"') invalid_type(expected);
    ++i_;
    std::string out;
    parse_str(out);
    return out;
  }

  bool read_bool(std::string_view expected) override {
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c == 't') {
      ++i_;
      parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      ++i_;
      parse_ident("alse");
      return false;
    }
    invalid_type(expected);
  }

  Number read_number(std::string_view expected) override {
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    invalid_type(expected);
  }

  // When the answer is false, no more than white space and a pending colon have been consumed, so
  // the caller can go on to read the value as another type. An "n" commits to null: "nul" throws.
  bool read_null() override {
    int c = peek_ws();
    if (c != 'n') return false;
    ++i_;
    parse_ident("ull");
    return true;
  }

  Value read_any() override { return parse_any(); }

  // One value as a tree of J: Value keeps the order of object members, nlohmann::json sorts them; a
  // repeated member keeps its last value either way.
  template <class J>
  J parse_any_as() {
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing a value");
    switch (c) {
      case 'n':
        ++i_;
        parse_ident("ull");
        return J(nullptr);
      case 't':
        ++i_;
        parse_ident("rue");
        return J(true);
      case 'f':
        ++i_;
        parse_ident("alse");
        return J(false);
      case '"': {
        ++i_;
        std::string str;
        parse_str(str);
        return J(std::move(str));
      }
      case '[': {
        ++i_;
        // Counts the depth before going down. This function calls itself for each nested
        // container, so the limit also bounds how much of the call stack a document can use.
        enter();
        stack_.push_back(Frame{Form::Array, true});
        J a = J::array();
        while (next_element()) a.push_back(parse_any_as<J>());
        end_array();
        return a;
      }
      case '{': {
        ++i_;
        enter();
        stack_.push_back(Frame{Form::Object, true});
        J o = J::object();
        std::string key;
        while (next_key(key)) {
          // The value is read in full before it is assigned. The assignment replaces an earlier
          // member of the same name.
          J v = parse_any_as<J>();
          o[key] = std::move(v);
        }
        end_object();
        return o;
      }
      default:
        if (c == '-' || is_digit(c)) {
          Number n = parse_number();
          // The kind of number is carried into the tree, so an unsigned integer above the signed
          // range isn't squeezed into a signed or floating-point one.
          if (n.kind == Number::U64) return J(n.u);
          if (n.kind == Number::I64) return J(n.i);
          return J(n.f);
        }
        throw peek_error("expected value");
    }
  }

  // Reads the value as a tree and drops it, so a skipped value must still be well-formed and stay
  // within the depth limit.
  void skip_value() override {
    parse_colon_if_pending();
    (void)parse_any();
  }

  // Accepts an object or an array and tells the caller which one it was. The caller must then go
  // on with the matching calls: next_key and end_object, or next_element and end_array.
  Form begin_struct(std::string_view expected) override {
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c == '{' || c == '[') {
      ++i_;
      enter();
      stack_.push_back(Frame{c == '{' ? Form::Object : Form::Array, true});
      return stack_.back().form;
    }
    invalid_type(expected);
  }

  void begin_seq(std::string_view expected) override { begin_one('[', Form::Array, expected); }
  void begin_map(std::string_view expected) override { begin_one('{', Form::Object, expected); }

  // Reads the separator and the key, and leaves the colon for the next read. The closing brace is
  // seen but not consumed, as end_object() does that.
  bool next_key(std::string& key) override {
    Frame& f = stack_.back();
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing an object");
    if (c == '}') return false;
    // The first member has no comma before it. For "{,", the comma is therefore refused as
    // something that isn't a key.
    if (f.first) {
      f.first = false;
      if (c != '"') throw peek_error("key must be a string");
    } else if (c == ',') {
      ++i_;
      int d = peek_ws();
      if (d == '}') throw peek_error("trailing comma");
      if (d < 0) throw peek_error("EOF while parsing a value");
      if (d != '"') throw peek_error("key must be a string");
    } else {
      throw peek_error("expected `,` or `}`");
    }
    ++i_;
    // parse_str() appends, and callers reuse the same string from one key to the next.
    key.clear();
    parse_str(key);
    colon_pending_ = true;
    return true;
  }

  // Returns true with the cursor in front of the element, without checking that a value begins
  // there; the read that follows finds that out. The closing bracket is left for end_array().
  bool next_element() override {
    Frame& f = stack_.back();
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing a list");
    if (c == ']') return false;
    if (f.first) {
      f.first = false;
      return true;
    }
    if (c == ',') {
      ++i_;
      int d = peek_ws();
      if (d == ']') throw peek_error("trailing comma");
      if (d < 0) throw peek_error("EOF while parsing a value");
      return true;
    }
    throw peek_error("expected `,` or `]`");
  }

  // Consumes the brace that next_key() left in place. A caller that stops before the last member
  // gets an error here.
  void end_object() override {
    int c = peek_ws();
    if (c == '}') {
      ++i_;
    } else if (c == ',') {
      throw peek_error("trailing comma");
    } else if (c < 0) {
      throw peek_error("EOF while parsing an object");
    } else {
      throw peek_error("trailing characters");
    }
    leave();
  }

  // Also catches an array longer than its reader wanted. When two elements are read from
  // "[1,2,3]", the comma is followed by 3, which is reported as trailing characters; "[1,2,]" is
  // reported as a trailing comma.
  void end_array() override {
    int c = peek_ws();
    if (c == ']') {
      ++i_;
    } else if (c == ',') {
      ++i_;
      int d = peek_ws();
      throw peek_error(d == ']' ? "trailing comma" : "trailing characters");
    } else if (c < 0) {
      throw peek_error("EOF while parsing a list");
    } else {
      throw peek_error("trailing characters");
    }
    leave();
  }

  [[noreturn]] void fail(const std::string& message) override { throw error(message); }

  [[noreturn]] void fail_after_end(const std::string& message, Form form) override {
    // Dropped first, or peek_ws() would look for the colon and could throw its own error in place
    // of this message.
    colon_pending_ = false;
    int c = peek_ws();
    // Steps over the closing bracket if it comes next, so that the reported position is the end of
    // the container.
    if (c == (form == Form::Object ? '}' : ']')) ++i_;
    throw error(message);
  }

  // White space may follow the document, and nothing else.
  void finish() {
    if (peek_ws() >= 0) throw peek_error("trailing characters");
  }

 private:
  // `first` stays true until the first member or element has been met; from then on a comma is
  // required before the next one.
  struct Frame {
    Form form;
    bool first;
  };

  // Converted through unsigned char so that a byte 0xFF gives 255 and isn't taken for the -1 that
  // marks the end of the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Moves past white space and returns the next byte without consuming it. A pending colon is
  // dealt with here, so readers that start with this call work the same for a member's value as
  // anywhere else.
  int peek_ws() {
    parse_colon_if_pending();
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }
  // After a key, the colon is read before the member's value.
  void parse_colon_if_pending() {
    if (!colon_pending_) return;
    colon_pending_ = false;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    if (i_ >= s_.size()) throw peek_error("EOF while parsing an object");
    if (s_[i_] != ':') throw peek_error("expected `:`");
    ++i_;
  }

  Error error_at(const std::string& message, std::size_t index) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    return Error(message, line, index - line_start);
  }
  // Points at the last byte consumed, while peek_error() points at the next one, not yet consumed.
  Error error(const std::string& message) const { return error_at(message, i_); }
  Error peek_error(const std::string& message) const {
    // At the end of the text there is no next byte, so the position stays at the last one.
    return error_at(message, std::min(i_ + 1, s_.size()));
  }

  void enter() {
    // Reported at the bracket that goes too deep (just read).
    if (++depth_ > limits_.max_depth) throw error("recursion limit exceeded");
  }
  // Undoes both enter() and the push of the Frame, which therefore have to be done together.
  void leave() {
    --depth_;
    stack_.pop_back();
  }

  void begin_one(char open, Form form, std::string_view expected) {
    int c = peek_ws();
    if (c < 0) throw peek_error("EOF while parsing a value");
    if (c != open) invalid_type(expected);
    ++i_;
    enter();
    stack_.push_back(Frame{form, true});
  }

  // Expects the cursor on the first byte of the value. A scalar is read through, so that the
  // message can quote it, as in "integer `12`", and the position falls after it; a malformed one
  // reports its own syntax error instead. Arrays and objects are named without being read.
  [[noreturn]] void invalid_type(std::string_view expected) {
    int c = peek();
    std::string got;
    switch (c) {
      case 'n':
        ++i_;
        parse_ident("ull");
        got = "null";
        break;
      case 't':
        ++i_;
        parse_ident("rue");
        got = "boolean `true`";
        break;
      case 'f':
        ++i_;
        parse_ident("alse");
        got = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string str;
        parse_str(str);
        got = describe_string(str);
        break;
      }
      case '[':
        got = "sequence";
        break;
      case '{':
        got = "map";
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          got = describe_number(parse_number());
          break;
        }
        throw peek_error("expected value");
    }
    throw error("invalid type: " + got + ", expected " + std::string(expected));
  }

  // Matches the rest of a word whose first letter was consumed. What follows the word isn't looked
  // at here: in "truex" the "x" is left for the next read to refuse.
  void parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) throw error("EOF while parsing a value");
      char c = s_[i_++];
      if (c != *p) throw error("expected ident");
    }
  }

  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar and finds the extent of the number; the conversion is left to
  // PullReader. A point or an exponent makes it a floating-point number, even for a whole value
  // such as 1e2.
  Number parse_number() {
    std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (i_ >= s_.size()) throw error("EOF while parsing a value");
    char first = s_[i_++];
    bool is_float = false;
    if (first == '0') {
      // A leading zero must stand alone: "0" and "0.5" pass, "01" doesn't.
      if (is_digit(peek())) throw peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      throw error("invalid number");
    }
    if (peek() == '.') {
      is_float = true;
      ++i_;
      // At least one digit must follow the point, so "1." is refused.
      if (!is_digit(peek())) throw peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) throw error("EOF while parsing a value");
      char d = s_[i_++];
      if (!is_digit(d)) throw error("invalid number");
      while (is_digit(peek())) ++i_;
    }
    std::string_view lexeme = s_.substr(start, i_ - start);
    // The value as the pull reader reads it (underflow reads as zero; overflow is refused).
    try {
      const PullReader::RecordNumber r = PullReader::record_number(RawNumber{lexeme, !is_float});
      // The cast relies on the two kind enumerations giving the same numbers to the same kinds.
      // Keep them in step.
      return Number{static_cast<Number::Kind>(r.kind), r.u, r.i, r.f};
    } catch (const Malformed&) {
      throw error("number out of range");
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  uint32_t parse_hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) throw error("EOF while parsing a string");
      int h = hex_value(s_[i_++]);
      if (h < 0) throw error("invalid escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
  }

  // Expects a code point up to 0x10FFFF that isn't a surrogate, which parse_str() ensures. The
  // lead byte holds the top bits and each following byte six more: 0xE9 becomes C3 A9.
  static void append_utf8(std::string& out, uint32_t cp) {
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

  // Reads the rest of a string whose opening quote was consumed.
  void parse_str(std::string& out) {
    // Appends to `out` without clearing it. Escapes are decoded, and other text is copied one
    // whole UTF-8 sequence at a time.
    while (true) {
      if (i_ >= s_.size()) throw error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) throw error("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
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
            uint32_t cp = parse_hex4();
            // The second half of a surrogate pair can't come first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) throw error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) throw error("EOF while parsing a string");
                throw error("unexpected end of hex escape");
              }
              i_ += 2;
              uint32_t low = parse_hex4();
              if (low < 0xDC00 || low > 0xDFFF) throw error("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            throw error("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        // Stepped over before the error is made, so that the position names the offending byte and
        // not the one before it.
        ++i_;
        throw error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // ASCII bytes skip the call. A length of 0 is taken as a byte that starts no valid sequence,
      // so strings read from text hold valid UTF-8.
      std::size_t n = c < 0x80 ? 1 : utf8_sequence_length(s_, i_);
      if (n == 0) {
        ++i_;
        throw error("invalid unicode code point");
      }
      out.append(s_.data() + i_, n);
      i_ += n;
    }
  }

  Value parse_any() { return parse_any_as<Value>(); }

  std::string_view s_;
  ReadLimits limits_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // Set between a key and its value: the colon still has to be read.
  bool colon_pending_ = false;
  std::vector<Frame> stack_;
};

// ---- value source ----------------------------------------------------------------------------------

template <class J>
class ValueSource final : public Source {
 public:
  // Walks a tree without copying it, so the tree must outlive the source and stay unchanged
  // meanwhile. cur_ is the value that the next read looks at, at first the root; next_key() and
  // next_element() move it.
  explicit ValueSource(const J& v) : cur_(&v) {}

  std::string read_string(std::string_view expected) override {
    const J& v = take();
    if (!v.is_string()) invalid_type(v, expected);
    return v.template get<std::string>();
  }
  bool read_bool(std::string_view expected) override {
    const J& v = take();
    if (!v.is_boolean()) invalid_type(v, expected);
    return v.template get<bool>();
  }
  Number read_number(std::string_view expected) override {
    const J& v = take();
    if (!v.is_number()) invalid_type(v, expected);
    return number_of(v);
  }
  bool read_null() override {
    if (!peek().is_null()) return false;
    take();
    return true;
  }
  Value read_any() override {
    const J& v = take();
    // A tree of the other type is converted by way of JSON text. A number that isn't finite comes
    // out of that as null.
    if constexpr (std::is_same_v<J, Value>)
      return v;
    else
      return Value::parse(v.dump());
  }
  // There is no position to advance: the next call to next_key() or next_element() moves on by
  // itself.
  void skip_value() override { take(); }

  Form begin_struct(std::string_view expected) override {
    const J& v = take();
    if (v.is_object()) {
      push(v, Form::Object);
      return Form::Object;
    }
    if (v.is_array()) {
      push(v, Form::Array);
      return Form::Array;
    }
    invalid_type(v, expected);
  }
  void begin_seq(std::string_view expected) override {
    const J& v = take();
    if (!v.is_array()) invalid_type(v, expected);
    push(v, Form::Array);
  }
  void begin_map(std::string_view expected) override {
    const J& v = take();
    if (!v.is_object()) invalid_type(v, expected);
    push(v, Form::Object);
  }
  bool next_key(std::string& key) override {
    Frame& f = stack_.back();
    if (f.it == f.container->end()) return false;
    key = f.it.key();
    // Taken before the iterator moves, since cur_ must point at the value that belongs to this
    // key.
    cur_ = &f.it.value();
    ++f.it;
    return true;
  }
  bool next_element() override {
    Frame& f = stack_.back();
    if (f.it == f.container->end()) return false;
    cur_ = &*f.it;
    ++f.it;
    return true;
  }
  // Members that weren't asked for are dropped without an error, unlike in TextSource.
  void end_object() override { stack_.pop_back(); }
  void end_array() override {
    Frame& f = stack_.back();
    // Elements left over mean that the array is longer than its reader wanted. The message gives
    // the full length of the array, not how many are left.
    if (f.it != f.container->end())
      throw Error("invalid length " + std::to_string(f.container->size()) +
                  ", expected fewer elements in array");
    stack_.pop_back();
  }
  // A tree has no lines or columns, so these errors carry the message alone.
  [[noreturn]] void fail(const std::string& message) override { throw Error(message); }
  [[noreturn]] void fail_after_end(const std::string& message, Form) override { throw Error(message); }

 private:
  struct Frame {
    const J* container;
    typename J::const_iterator it;
  };
  const J& peek() const { return *cur_; }
  // Doesn't advance, so reading twice without a next call between gives the same value again.
  const J& take() { return *cur_; }
  void push(const J& v, Form) { stack_.push_back(Frame{&v, v.begin()}); }

  static Number number_of(const J& v) {
    Number n;
    // Tested first because is_number_integer() is true for unsigned numbers as well.
    if (v.is_number_unsigned()) {
      n.kind = Number::U64;
      n.u = v.template get<uint64_t>();
    } else if (v.is_number_integer()) {
      int64_t i = v.template get<int64_t>();
      // A tree can hold a non-negative number as a signed one. It is given as U64 all the same, so
      // that I64 here means a negative value.
      if (i >= 0) {
        n.kind = Number::U64;
        n.u = static_cast<uint64_t>(i);
      } else {
        n.kind = Number::I64;
        n.i = i;
      }
    } else {
      n.kind = Number::F64;
      n.f = v.template get<double>();
    }
    return n;
  }

  [[noreturn]] static void invalid_type(const J& v, std::string_view expected) {
    std::string got;
    if (v.is_null())
      got = "null";
    else if (v.is_boolean())
      got = v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    else if (v.is_number())
      got = describe_number(number_of(v));
    else if (v.is_string())
      got = describe_string(v.template get_ref<const std::string&>());
    else if (v.is_array())
      got = "sequence";
    else
      got = "map";
    throw Error("invalid type: " + got + ", expected " + std::string(expected));
  }

  const J* cur_;
  std::vector<Frame> stack_;
};

// ---- writer ----------------------------------------------------------------------------------------

void write_string(std::string& out, const std::string& text) {
  static const char* hex = "0123456789abcdef";
  // JSON text is UTF-8: a byte that starts no valid sequence is written as U+FFFD.
  std::string repaired;
  // Valid text is used in place, without a copy. `repaired` is declared outside the expression
  // because `s` refers to it when a repair was needed.
  const std::string& s = is_valid_utf8(text) ? text : (repaired = utf8_lossy(text));
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends `v` and, by calling itself, all that it contains. `level` is the depth of `v`: its
// children are indented one step further, and its closing bracket returns to `level`. Members come
// out in the order in which the tree type iterates them.
template <class J>
void write_value(std::string& out, const J& v, bool pretty, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(lvl) * 2, ' ');
  };
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      break;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case J::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case J::value_t::number_float:
      // Uses the formatter above instead of the library's, which fixes how floating-point numbers
      // look in the output.
      format_double_to(out, v.template get<double>());
      break;
    case J::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(level + 1);
        write_value(out, e, pretty, level + 1);
      }
      // An empty container has no line break inside it, so it stays "[]" or "{}" in pretty output
      // too.
      if (pretty && !v.empty()) newline(level);
      out += ']';
      break;
    }
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(level + 1);
        write_string(out, it.key());
        out += pretty ? ": " : ":";
        write_value(out, it.value(), pretty, level + 1);
      }
      if (pretty && !v.empty()) newline(level);
      out += '}';
      break;
    }
    case J::value_t::binary:
      // JSON has no binary type, so such a value is lost and null stands in its place.
      out += "null";
      break;
  }
}

}  // namespace

// The source keeps a view of `text`, which must stay alive until reading is over.
std::unique_ptr<Source> text_source(std::string_view text, ReadLimits limits) {
  return std::make_unique<TextSource>(text, limits);
}
std::unique_ptr<Source> value_source(const Value& v) {
  return std::make_unique<ValueSource<Value>>(v);
}
std::unique_ptr<Source> value_source(const nlohmann::json& v) {
  return std::make_unique<ValueSource<nlohmann::json>>(v);
}

// `s` must come from text_source(). The cast isn't checked, and a source made by value_source()
// would be undefined behaviour.
void finish_text(Source& s) {
  static_cast<TextSource&>(s).finish();
}

// The text must hold exactly one value: without finish(), "1 2" would be read as 1.
Value parse(std::string_view text, ReadLimits limits) {
  TextSource s(text, limits);
  Value v = s.read_any();
  s.finish();
  return v;
}

// Goes through the same parser, with the default limits, but builds a tree that sorts its members
// by name.
nlohmann::json parse_sorted(std::string_view text) {
  TextSource s(text);
  nlohmann::json v = s.parse_any_as<nlohmann::json>();
  s.finish();
  return v;
}

// Appends to `out` and keeps what is already there, so several values can be written into one
// buffer.
void dump_to(std::string& out, const Value& v, bool pretty) {
  write_value(out, v, pretty, 0);
}

std::string dump(const Value& v, bool pretty) {
  std::string out;
  dump_to(out, v, pretty);
  return out;
}

void dump_to(std::string& out, const nlohmann::json& v, bool pretty) {
  write_value(out, v, pretty, 0);
}

std::string dump(const nlohmann::json& v, bool pretty) {
  std::string out;
  dump_to(out, v, pretty);
  return out;
}

}  // namespace corvane::json
